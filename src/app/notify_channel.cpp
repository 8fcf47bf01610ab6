// Non-blocking datagrams to NOTIFY_SOCKET, the service manager's notify
// protocol's transport: libsystemd's sd_notify cannot be told not to wait.
#include "app/notify_channel.hpp"

#include <cstddef>
#include <cstring>

namespace ipsnare::app {

NotifyChannel::NotifyChannel(std::string_view address) {
  const bool abstract = address.starts_with('@');
  if (address.size() < 2 || (!abstract && !address.starts_with('/'))) return;
  // A path must leave room for its terminating NUL; an abstract name is
  // counted by the length alone.
  if (address.size() + (abstract ? 0 : 1) > sizeof address_.sun_path) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, address.data(), address.size());
  if (abstract) address_.sun_path[0] = '\0';
  length_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool NotifyChannel::send(std::string_view message) const {
  if (!fd_) return false;
  return ::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address_),
                  length_) == static_cast<ssize_t>(message.size());
}

}  // namespace ipsnare::app
