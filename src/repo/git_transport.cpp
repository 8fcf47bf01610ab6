// A git_stream over a plain TCP socket: a connect that gives up after the
// connect limit, and reads and writes that give up after the stall limit
// without progress (SO_RCVTIMEO/SO_SNDTIMEO). Written by hand because
// libgit2 offers no time-outs and no other library plugs into its streams.
#include "repo/git_transport.hpp"

#include <git2.h>
#include <git2/sys/stream.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::repo::git {
namespace {

// Supplies libgit2 with plain TCP streams whose waits are bounded. useLimitedSockets stores the
// limits and registers streamInit, which builds a stream and fills in the callbacks that libgit2
// then drives: connect, reads and writes, close, free. The limits and the progress hook are
// process-wide atomics shared by all streams, while host, port and descriptor belong to one
// stream. Failures leave their text in libgit2's error state and return -1, and no exception may
// leave a callback.
std::atomic<long long> connectLimitMs{30'000};
std::atomic<long long> stallLimitMs{120'000};
std::atomic<void (*)(void*)> progressHook{nullptr};
std::atomic<void*> progressContext{nullptr};

// Loads the hook before the context, the reverse of the order in which onNetworkProgress stores
// them. A null hook means nobody is listening.
void reportProgress() noexcept {
  if (auto* hook = progressHook.load()) hook(progressContext.load());
}

// Allocated by streamInit and deleted by streamFree; the descriptor is closed with it if
// streamClose has not done so already.
struct LimitedStream {
  git_stream parent;  // first, as libgit2 requires
  std::string host;
  std::string port;
  sys::UniqueFd socket;
};

// Valid because libgit2 hands back the address of `parent`, which is also the address of the whole
// object.
LimitedStream* self(git_stream* stream) { return reinterpret_cast<LimitedStream*>(stream); }

int failWith(const std::string& text) noexcept {
  git_error_set_str(GIT_ERROR_NET, text.c_str());
  return -1;
}

// Splits whole seconds from the rest: 1,500 ms becomes 1 s and 500,000 µs. Zero gives a zero
// timeval, which the socket options take as no time-out at all.
timeval toTimeval(long long ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// One address: a non-blocking connect bounded by the connect limit, then a
// blocking socket whose reads and writes are bounded by the stall limit.
// Answers 0 or the errno of the failure (ETIMEDOUT for the limit).
int connectOne(const addrinfo* ai, sys::UniqueFd& out) {
  sys::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            ai->ai_protocol));
  if (!fd) return errno;
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(connectLimitMs.load()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    // Writability only says that the connect attempt has ended; SO_ERROR tells whether it
    // succeeded, for example 0 or ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    if (error != 0) return error;
  }
  // Only O_NONBLOCK is cleared, the other flags stay. Left non-blocking, the socket would answer
  // EAGAIN at once when idle, and stallFailure would report that as a stall.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  const timeval stall = toTimeval(stallLimitMs.load());
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall) != 0)
    return errno;
  // Handed over only once fully set up; on every earlier return `fd` closes the socket and `out`
  // is untouched.
  out = std::move(fd);
  return 0;
}

int streamConnect(git_stream* stream) noexcept {
  try {
    LimitedStream* s = self(stream);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(s->host.c_str(), s->port.c_str(), &hints, &found);
    if (rc != 0) return failWith("failed to resolve address for " + s->host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    int lastError = 0;
    // Tries the addresses in the resolver's order until one connects. Each has its own connect
    // limit, so three silent addresses at 30 s take about 90 s; only the last failure is reported.
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
      lastError = connectOne(ai, s->socket);
      if (lastError == 0) return 0;
    }
    if (lastError == ETIMEDOUT)
      return failWith("failed to connect to " + s->host + ": no answer within " +
                      std::to_string(connectLimitMs.load() / 1000) + " s");
    return failWith("failed to connect to " + s->host + ": " + sys::errorText(lastError));
  } catch (...) {
    return failWith("failed to connect: out of memory");
  }
}

int streamCertificate(git_cert**, git_stream*) noexcept {
  return failWith("a plain socket has no certificate");
}

int streamSetProxy(git_stream*, const git_proxy_options*) noexcept {
  return failWith("proxies are not supported");
}

// A time-out shows as EAGAIN/EWOULDBLOCK on a blocking socket with
// SO_RCVTIMEO/SO_SNDTIMEO.
int stallFailure(const LimitedStream* s, const char* what, int error) noexcept {
  try {
    if (error == EAGAIN || error == EWOULDBLOCK)
      return failWith(std::string(what) + " " + s->host + ": no progress for " +
                      std::to_string(stallLimitMs.load() / 1000) + " s, giving up");
    return failWith(std::string(what) + " " + s->host + ": " + sys::errorText(error));
  } catch (...) {
    // Reached when building the message itself ran out of memory, so no further string is built
    // here.
    git_error_set_oom();
    return -1;
  }
}

ssize_t streamRead(git_stream* stream, void* data, size_t length) noexcept {
  LimitedStream* s = self(stream);
  for (;;) {
    const ssize_t n = ::recv(s->socket.get(), data, length, 0);
    if (n > 0) reportProgress();
    // Zero means the peer closed the connection; it goes back to the caller as it is and does not
    // count as progress.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return stallFailure(s, "read from", errno);
  }
}

ssize_t streamWrite(git_stream* stream, const char* data, size_t length, int) noexcept {
  LimitedStream* s = self(stream);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
    // end the process by default. Fewer bytes than `length` may be taken; the count returned tells
    // the caller.
    const ssize_t n = ::send(s->socket.get(), data, length, MSG_NOSIGNAL);
    if (n > 0) reportProgress();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return stallFailure(s, "write to", errno);
  }
}

// Gives up the descriptor but keeps the object, which stays valid until streamFree.
int streamClose(git_stream* stream) noexcept {
  self(stream)->socket.reset();
  return 0;
}

void streamFree(git_stream* stream) noexcept { delete self(stream); }

int streamInit(git_stream** out, const char* host, const char* port) noexcept {
  auto* s = new (std::nothrow) LimitedStream{};
  if (s == nullptr) {
    git_error_set_oom();
    return -1;
  }
  try {
    s->host = host;
    s->port = port;
  } catch (...) {
    delete s;
    git_error_set_oom();
    return -1;
  }
  s->parent.version = GIT_STREAM_VERSION;
  s->parent.encrypted = 0;
  s->parent.proxy_support = 0;
  s->parent.connect = streamConnect;
  s->parent.certificate = streamCertificate;
  s->parent.set_proxy = streamSetProxy;
  s->parent.read = streamRead;
  s->parent.write = streamWrite;
  s->parent.close = streamClose;
  s->parent.free = streamFree;
  *out = &s->parent;
  return 0;
}

}  // namespace

Status useLimitedSockets(const NetworkLimits& limits) {
  // Stored before registering, so the first stream already sees them. The stall limit is copied
  // into a socket when it connects: a later call leaves open connections with their old time-outs.
  connectLimitMs.store(limits.connect.count());
  stallLimitMs.store(limits.stall.count());
  static git_stream_registration registration{GIT_STREAM_VERSION, streamInit, nullptr};
  if (git_stream_register(GIT_STREAM_STANDARD, &registration) < 0) {
    const git_error* error = git_error_last();
    return fail(error && error->message ? error->message : "cannot register the git sockets");
  }
  return {};
}

void onNetworkProgress(void (*hook)(void* context), void* context) {
  // The context goes in first, so that a stream that sees the first hook installed also finds its
  // context.
  progressContext.store(context);
  progressHook.store(hook);
}

}  // namespace ipsnare::repo::git
