// The listener task: accepts connections on one listen address for ever and
// closes each at once, queueing public IPv4 peers for the blacklist.
#pragma once

#include <sys/socket.h>

#include <stop_token>
#include <string>
#include <string_view>

#include "metrics/counters.hpp"
#include "result/result.hpp"
#include "sys/unique_fd.hpp"
#include "trap/queue.hpp"

namespace ipsnare::trap {

// One listen address with its listening socket.
struct Listener {
  std::string address;  // the LISTEN element, as configured
  sys::UniqueFd socket;
  metrics::ConnectionCounts* counts = nullptr;  // what became of its peers; none: not counted
};

// Start-up for one LISTEN element: logs "Listening on addr %s", then listens.
// When it cannot, the process ends through logFatal (exit status 1). With
// counters, its peers are counted under the address.
Listener listen(std::string address, metrics::Counters* counters = nullptr);

// The task body of a listener: serves until `stop` is requested (in the
// product, never). Any failure leaves through logFatal (exit status 1),
// also an unexpected exception.
void runListener(const Listener& listener, PendingQueue& queue, std::stop_token stop = {}) noexcept;

// Resolves the address and returns a listening socket (SO_REUSEADDR, backlog
// SOMAXCONN; an empty host gives one dual-stack socket). Errors name the
// address as given: "listen tcp 0.0.0.0:80: bind: address already in use";
// an address that does not parse or resolve reads "listen tcp: <why>".
Result<sys::UniqueFd> openListener(std::string_view address);

// The accept loop. Transient accept errors (descriptors or buffers running
// out, network errors of the pending connection) are warned about at most
// once a second and retried after a short pause; any other ends the process
// through logFatal. It returns only when `stop` is requested, which shuts
// the socket down; a listener task never asks for that.
void serveListener(const Listener& listener, PendingQueue& queue, std::stop_token stop = {});

// One accepted connection, handled to the end: classify, log, close, queue.
// No byte is ever read or written.
void handleConnection(sys::UniqueFd connection, const sockaddr* peer, socklen_t peerLength,
                      const std::string& server, PendingQueue& queue,
                      metrics::ConnectionCounts* counts = nullptr);

}  // namespace ipsnare::trap
