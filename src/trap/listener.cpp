// The accept loop of the trap.
#include "trap/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "log/log.hpp"
#include "net/endpoint_text.hpp"
#include "net/host_range.hpp"
#include "net/ip_address.hpp"
#include "net/listen_address.hpp"
#include "net/private_ip.hpp"
#include "net/socket_address.hpp"
#include "sys/os_error.hpp"
#include "trap/queue.hpp"

namespace ipsnare::trap {
namespace {

using log::LogLevel;
using sys::lowerErrorText;
using namespace std::chrono_literals;

std::string localText(int fd) {
  net::SocketAddress local;
  local.length = sizeof local.storage;
  if (getsockname(fd, local.get(), &local.length) != 0) return "";
  return net::endpointText(local.get(), local.length);
}

// Errors of accept that say nothing about the listening socket: the process
// or the system is out of descriptors or memory for the moment, or the
// pending connection met a network error. A server waits and accepts again.
bool isTransientAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

constexpr auto kTransientPause = 100ms;
constexpr auto kTransientWarningGap = 1s;

// The transient failures of one listener: a warning at most once a second,
// counting the failures since the previous one.
class TransientAccepts {
 public:
  void failed(int listenFd, int err) {
    ++sinceWarning_;
    const auto now = std::chrono::steady_clock::now();
    if (warned_ && now - lastWarning_ < kTransientWarningGap) return;
    log::logFormatted(LogLevel::Warning, "Retrying accept after %d failures: %s", sinceWarning_,
                      "accept tcp " + localText(listenFd) + ": accept4: " + lowerErrorText(err));
    warned_ = true;
    lastWarning_ = now;
    sinceWarning_ = 0;
  }

 private:
  bool warned_ = false;
  std::chrono::steady_clock::time_point lastWarning_;
  std::uint64_t sinceWarning_ = 0;
};

// The wildcard of the other family, for a host without IPv6.
net::SocketAddress anyIpv4(const net::ListenTarget& target) {
  const auto wildcard = net::endpointOf(target.address.get(), target.address.length);
  return net::socketAddressOf(
      net::Endpoint{net::IpAddress::fromV4(0), wildcard ? wildcard->port : std::uint16_t{0}, 0});
}

}  // namespace

Result<sys::UniqueFd> openListener(std::string_view address) {
  auto target = net::resolveListenAddress(address);
  if (!target) return fail("listen tcp: " + target.error());
  // Failures name the element as it was configured, not what it resolved to.
  auto failure = [address](const char* call, int err) {
    return fail("listen tcp " + std::string(address) + ": " + call + ": " + lowerErrorText(err));
  };

  net::SocketAddress bindTo = target->address;
  sys::UniqueFd fd(::socket(bindTo.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  int err = fd ? 0 : errno;
  if (!fd && target->dualStack && err == EAFNOSUPPORT) {
    // No IPv6 on this host: all local addresses means all IPv4 ones.
    bindTo = anyIpv4(*target);
    fd.reset(::socket(bindTo.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    err = fd ? 0 : errno;
  }
  if (!fd) return failure("socket", err);

  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return failure("setsockopt", errno);
  if (bindTo.family() == AF_INET6) {
    int off = 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
      return failure("setsockopt", errno);
  }
  if (::bind(fd.get(), bindTo.get(), bindTo.length) != 0) return failure("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return failure("listen", errno);
  return fd;
}

void handleConnection(sys::UniqueFd connection, const sockaddr* peer, socklen_t peerLength,
                      const std::string& server, PendingQueue& queue,
                      metrics::ConnectionCounts* counts) {
  // The peer's address straight from the socket address; its text is made
  // once and serves the message and both fields.
  const auto endpoint = net::endpointOf(peer, peerLength);
  const net::EndpointText remote = endpoint ? net::EndpointText(*endpoint) : net::EndpointText();

  if (endpoint && net::isPrivateIP(endpoint->ip.bytes())) {
    log::logFormatted(LogLevel::Warning, "Got request from private IP %s, ignoring request",
                      remote.text());
    if (counts) metrics::bump(counts->privatePeer);
    return;  // the connection closes as it goes out of scope, after the warning
  }

  // Only IPv4 peers, plain or IPv4-mapped, are queued: the text of any other
  // peer stands in brackets and is not an address.
  if (!endpoint || !endpoint->ip.isV4()) {
    log::logFormatted(LogLevel::Warning, "Got request from non-IP %s, ignoring request",
                      remote.text());
    if (counts) metrics::bump(counts->notAddress);
    return;
  }

  // This host or its own link (a knock from localhost, a metadata service):
  // never an attacker another host can meet, and never to be listed.
  if (const net::HostRange range = net::hostRangeOf(endpoint->ip); range != net::HostRange::None) {
    log::logFormatted(LogLevel::Warning, "Got request from %s IP %s, ignoring request",
                      net::hostRangeName(range), remote.text());
    if (counts) metrics::bump(counts->privatePeer);
    return;
  }

  // A queued peer is closed before its line is written.
  connection.reset();
  log::logWithFields({{"ip", remote.address()}, {"remote", remote.text()}, {"server", server}},
                     LogLevel::Info, "Got request from %s, blacklisting", remote.text());
  const bool kept =
      queue.enqueueAddr(QueueAddr{endpoint->ip, std::chrono::system_clock::now(), server});
  if (counts) metrics::bump(kept ? counts->queued : counts->refused);
}

void serveListener(const Listener& listener, PendingQueue& queue, std::stop_token stop) {
  const int listenFd = listener.socket.get();
  // Shutting a listening socket down wakes a blocked accept with EINVAL.
  std::stop_callback wake(stop, [listenFd] { ::shutdown(listenFd, SHUT_RD); });
  TransientAccepts transient;
  for (;;) {
    net::SocketAddress peer;
    peer.length = sizeof peer.storage;
    const int c = ::accept4(listenFd, peer.get(), &peer.length, SOCK_CLOEXEC);
    if (c < 0) {
      const int err = errno;
      if (stop.stop_requested()) return;
      // A peer that gave up before the accept, or a signal, is not a failure
      // of the listener.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (isTransientAcceptError(err)) {
        transient.failed(listenFd, err);
        std::this_thread::sleep_for(kTransientPause);
        continue;
      }
      log::logFatal("accept tcp " + localText(listenFd) + ": accept4: " + lowerErrorText(err));
    }
    handleConnection(sys::UniqueFd(c), peer.get(), peer.length, listener.address, queue,
                     listener.counts);
  }
}

Listener listen(std::string address, metrics::Counters* counters) {
  log::logFormatted(LogLevel::Info, "Listening on addr %s", address);
  auto fd = openListener(address);
  if (!fd) log::logFatal(fd.error());
  if (const auto parsed = net::parseListenAddress(address);
      parsed && parsed->port == 0 && parsed->service.empty())
    log::logFormatted(LogLevel::Info, "Port chosen by the system for addr %s: %s", address,
                      localText(fd->get()));
  metrics::ConnectionCounts* counts = counters ? &counters->connections(address) : nullptr;
  return Listener{std::move(address), std::move(fd).value(), counts};
}

void runListener(const Listener& listener, PendingQueue& queue, std::stop_token stop) noexcept {
  // A failure nobody expected (an allocation while handling a peer) still
  // ends the process the way a listener failure does, not by an abort.
  try {
    serveListener(listener, queue, stop);
  } catch (const std::exception& error) {
    log::logFatal(error.what());
  } catch (...) {
    log::logFatal("listener: unknown failure");
  }
  // The loop leaves only for a stop; should that ever change, a listener
  // that ends unasked still takes the process with it.
  if (!stop.stop_requested()) log::logFatal("listener stopped accepting");
}

}  // namespace ipsnare::trap
