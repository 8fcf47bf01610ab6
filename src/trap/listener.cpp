// The accept loop of the trap.
#include "trap/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "log/log.hpp"
#include "net/endpoint_text.hpp"
#include "net/ip_address.hpp"
#include "net/listen_address.hpp"
#include "net/private_ip.hpp"
#include "sys/os_error.hpp"
#include "trap/queue.hpp"

namespace ipsnare::trap {
namespace {

using log::LogLevel;

using sys::lowerErrorText;

std::span<const std::uint8_t> peerBytes(const sockaddr* peer) {
  if (peer->sa_family == AF_INET)
    return {reinterpret_cast<const std::uint8_t*>(
                &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr),
            4};
  if (peer->sa_family == AF_INET6)
    return {reinterpret_cast<const std::uint8_t*>(
                &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr),
            16};
  return {};
}

std::string localText(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  return net::endpointText(reinterpret_cast<const sockaddr*>(&local), len);
}

}  // namespace

Result<sys::UniqueFd> openListener(std::string_view address) {
  auto target = net::resolveListenAddress(address);
  if (!target) return fail("listen tcp: " + target.error());

  int family = target->addr.ss_family;
  sys::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd && target->dualStack && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: all local addresses means all IPv4 ones.
    const std::uint16_t port = reinterpret_cast<const sockaddr_in6*>(&target->addr)->sin6_port;
    target->addr = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&target->addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = port;
    target->length = sizeof(sockaddr_in);
    family = AF_INET;
    fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  const std::string where = "listen tcp " + net::listenTargetText(*target) + ": ";
  if (!fd) return fail(where + "socket: " + lowerErrorText(errno));

  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail(where + "setsockopt: " + lowerErrorText(errno));
  if (family == AF_INET6) {
    int off = 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
      return fail(where + "setsockopt: " + lowerErrorText(errno));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&target->addr), target->length) != 0)
    return fail(where + "bind: " + lowerErrorText(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(where + "listen: " + lowerErrorText(errno));
  return fd;
}

void handleConnection(sys::UniqueFd connection, const sockaddr* peer, socklen_t peerLength,
                      const std::string& server, PendingQueue& queue) {
  const std::string remote = net::endpointText(peer, peerLength);

  if (net::isPrivateIP(peerBytes(peer))) {
    log::logFormatted(LogLevel::Warning, "Got request from private IP %s, ignoring request",
                      remote);
    return;  // the connection closes as it goes out of scope, after the warning
  }

  // Cut at the last colon and parse what is left: an IPv6 peer keeps its
  // brackets and so never parses. Only IPv4 peers reach the queue.
  std::string_view host = remote;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  auto ip = net::IpAddress::parse(host);
  if (!ip) {
    log::logFormatted(LogLevel::Warning, "Got request from non-IP %s, ignoring request", remote);
    return;
  }

  // A queued peer is closed before its line is written.
  connection.reset();
  // The host cut from our own remote text is already the address's
  // canonical text form: no second formatting on the hot path.
  log::logWithFields({{"ip", std::string(host)}, {"remote", remote}, {"server", server}},
                     LogLevel::Info, "Got request from %s, blacklisting", remote);
  auto now = std::chrono::system_clock::now();
  queue.enqueueAddr(QueueAddr{*ip, now, server});
}

void serveListener(int listenFd, const std::string& server, PendingQueue& queue) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      // A peer that gave up before the accept, or a signal, is not a failure
      // of the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int err = errno;
      log::logFatal("accept tcp " + localText(listenFd) + ": accept4: " + lowerErrorText(err));
    }
    handleConnection(sys::UniqueFd(c), reinterpret_cast<const sockaddr*>(&peer), len, server,
                     queue);
  }
}

Listener listen(std::string address) {
  log::logFormatted(LogLevel::Info, "Listening on addr %s", address);
  auto fd = openListener(address);
  if (!fd) log::logFatal(fd.error());
  return Listener{std::move(address), std::move(fd).value()};
}

void runListener(const Listener& listener, PendingQueue& queue) noexcept {
  // A failure nobody expected (an allocation while handling a peer) still
  // ends the process the way a listener failure does, not by an abort.
  try {
    serveListener(listener.socket.get(), listener.address, queue);
  } catch (const std::exception& error) {
    log::logFatal(error.what());
  } catch (...) {
    log::logFatal("listener: unknown failure");
  }
}

}  // namespace ipsnare::trap
