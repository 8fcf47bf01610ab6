// The metrics endpoint over libmicrohttpd: the listening socket is made here
// (so its errors read like a listener's), the daemon serves it.
#include "metrics/endpoint.hpp"

#include <fcntl.h>
#include <microhttpd.h>
#include <sys/socket.h>

#include <cerrno>

#include "log/log.hpp"
#include "metrics/exposition.hpp"
#include "net/listen_address.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::metrics {
namespace {

Result<sys::UniqueFd> openSocket(std::string_view address) {
  auto target = net::resolveListenAddress(address);
  if (!target) return fail("listen tcp: " + target.error());
  auto failure = [address](const char* call, int err) {
    return fail("listen tcp " + std::string(address) + ": " + call + ": " +
                sys::lowerErrorText(err));
  };
  const sockaddr* bindTo = target->address.get();
  sys::UniqueFd fd(::socket(bindTo->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure("socket", errno);
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return failure("setsockopt", errno);
  if (bindTo->sa_family == AF_INET6) {
    int off = 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
      return failure("setsockopt", errno);
  }
  if (::bind(fd.get(), bindTo, target->address.length) != 0) return failure("bind", errno);
  if (::listen(fd.get(), 16) != 0) return failure("listen", errno);
  return fd;
}

MHD_Result queue(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* contentType, const char* allow = nullptr) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result answer(void* scrape, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, std::size_t*, void**) {
  // Every request is answered at its first call, before any body is read.
  try {
    const std::string_view path = url;
    const std::string_view verb = method;
    if (path != "/metrics")
      return queue(connection, MHD_HTTP_NOT_FOUND, "Not found\n", "text/plain");
    if (verb != MHD_HTTP_METHOD_GET)
      return queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", "text/plain",
                   MHD_HTTP_METHOD_GET);
    return queue(connection, MHD_HTTP_OK, (*static_cast<Scrape*>(scrape))(),
                 kExpositionContentType);
  } catch (...) {
    // An allocation failure: the connection closes without an answer.
    return MHD_NO;
  }
}

}  // namespace

Result<std::unique_ptr<Endpoint>> Endpoint::start(std::string_view address, Scrape scrape,
                                                  const EndpointLimits& limits) {
  auto fd = openSocket(address);
  if (!fd) return fail(fd.error());
  // The daemon takes the descriptor, and whether it closes it when it fails
  // to start is not said: a copy kept here shuts the socket down in that
  // case, so no listening socket is left with nobody to accept (its clients
  // would wait in the backlog for ever).
  sys::UniqueFd spare(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!spare)
    return fail("listen tcp " + std::string(address) + ": dup: " + sys::lowerErrorText(errno));
  std::unique_ptr<Endpoint> endpoint(new Endpoint(std::move(scrape)));
  // No MHD_USE_ERROR_LOG: the library writes nothing to standard error,
  // which carries the log. epoll: the descriptors of a busy trap may be
  // past what select() takes.
  endpoint->daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &answer, &endpoint->scrape_,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd->get()), MHD_OPTION_CONNECTION_LIMIT,
      limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, MHD_OPTION_END);
  // From here the daemon owns its descriptor (it closes it when it stops);
  // should it fail to start, that descriptor is left alone rather than risk
  // closing it twice.
  (void)fd->release();
  if (endpoint->daemon_ == nullptr) {
    ::shutdown(spare.get(), SHUT_RDWR);
    return fail("listen tcp " + std::string(address) + ": the HTTP server did not start");
  }
  return endpoint;
}

Endpoint::~Endpoint() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

std::unique_ptr<Endpoint> startEndpoint(std::string_view setting, Scrape scrape) {
  if (setting.empty()) return nullptr;
  auto endpoint = Endpoint::start(setting, std::move(scrape));
  if (!endpoint) {
    log::logFormatted(log::LogLevel::Warning, "Metrics endpoint not started: %s", endpoint.error());
    return nullptr;
  }
  log::logFormatted(log::LogLevel::Info, "Serving metrics on addr %s", std::string(setting));
  return std::move(endpoint).value();
}

}  // namespace ipsnare::metrics
