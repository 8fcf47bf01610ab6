// The listener task: accepts connections on one listen address for ever and
// closes each at once, queueing public IPv4 peers for the blacklist.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "sys/unique_fd.hpp"
#include "result/result.hpp"
#include "trap/queue.hpp"

namespace ipsnare::trap {

// One listen address with its listening socket.
struct Listener {
  std::string address;  // the LISTEN element, as configured
  sys::UniqueFd socket;
};

// Start-up for one LISTEN element: logs "Listening on addr %s", then listens.
// When it cannot, the process ends through logFatal (exit status 1).
Listener listen(std::string address);

// The task body of a listener: serves for ever. Leaves only through logFatal
// (exit status 1), also for an unexpected exception.
[[noreturn]] void runListener(const Listener& listener, PendingQueue& queue) noexcept;

// Resolves the address and returns a listening socket (SO_REUSEADDR, backlog
// SOMAXCONN; an empty host gives one dual-stack socket). Errors read like
// "listen tcp 127.0.0.1:80: bind: address already in use".
Result<sys::UniqueFd> openListener(std::string_view address);

// The accept loop on an already listening socket; `server` is the listen
// address text recorded with every queued peer.
[[noreturn]] void serveListener(int listenFd, const std::string& server, PendingQueue& queue);

// One accepted connection, handled to the end: classify, log, close, queue.
// No byte is ever read or written.
void handleConnection(sys::UniqueFd connection, const sockaddr* peer, socklen_t peerLength,
                      const std::string& server, PendingQueue& queue);

}  // namespace ipsnare::trap
