// The way to the service manager's notify socket: one datagram per message,
// sent without waiting. A service manager that stops reading lets the
// socket's queue fill; a blocking send (as sd_notify makes) would then hold
// the update task inside "alive" for as long as it is stalled. A message
// that cannot go at once is dropped instead: the next one follows within
// the watchdog's half-period.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "sys/unique_fd.hpp"

namespace ipsnare::app {

class NotifyChannel {
 public:
  // `address` as NOTIFY_SOCKET gives it: an absolute path, or "@name" for
  // an abstract socket. Empty, or anything else: no channel, every send is
  // a no-op.
  explicit NotifyChannel(std::string_view address);

  bool open() const { return static_cast<bool>(fd_); }
  // Answers whether the message went; never blocks.
  bool send(std::string_view message) const;

 private:
  sys::UniqueFd fd_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

}  // namespace ipsnare::app
