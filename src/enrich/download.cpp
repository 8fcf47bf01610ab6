// downloadFile over libcurl: TLS verification on, redirects followed (never
// from HTTPS down to plain HTTP), connect time-out, low-speed abort, a limit
// on the whole transfer's time and on the body's size, and the cycle's
// deadline over all of it. The transfer runs on a multi handle so that the
// wait between its steps is ours: it wakes often enough to say "alive".
#include "enrich/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "sys/fd_io.hpp"
#include "sys/open_regular.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::enrich {

using sys::UniqueFd;
namespace {

Status initCurl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return {};
}

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// The cycle's side of a transfer: "alive" from its waits, and whether the
// cycle's deadline ended it.
struct CycleWatch {
  budget::CycleBudget& budget;
  bool stoppedAtDeadline = false;

  // False once the deadline has passed.
  bool keepGoing() {
    budget.alive();
    if (!budget.expired()) return true;
    stoppedAtDeadline = true;
    return false;
  }
};

// libcurl calls this from inside its waits too (a connect or a TLS
// handshake that never completes), not only when bytes move.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* watch = static_cast<CycleWatch*>(arg);
  try {
    return watch->keepGoing() ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

// Drives one transfer to its end on a multi handle. Each wait is bounded by
// the budget (the next alive and the cycle's deadline, which ends the
// transfer even before libcurl's own time-out fires).
CURLcode runTransfer(CURL* easy, CycleWatch& watch) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // The easy handle leaves the multi handle before either is cleaned up.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy};

  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (!watch.keepGoing()) return CURLE_OPERATION_TIMEDOUT;
    // libcurl's own timers shorten the wait further when they must.
    if (curl_multi_poll(multi.get(), nullptr, 0, watch.budget.pollTimeout(), nullptr) != CURLM_OK)
      return CURLE_FAILED_INIT;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  return CURLE_FAILED_INIT;
}

// What the body callback saw; read by downloadFile after the transfer.
struct Sink {
  CURL* easy = nullptr;
  int fd = -1;
  std::int64_t maxBytes = 0;
  std::int64_t received = 0;
  long refusedStatus = 0;  // set when a non-2xx body was refused
  int writeErrno = 0;
  bool tooLarge = false;
  bool failed = false;  // the callback itself went wrong
};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

size_t onBody(char* data, size_t size, size_t count, void* arg) noexcept {
  auto* sink = static_cast<Sink*>(arg);
  try {
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    // An error page must never end up as the archive.
    if (!isSuccess(status)) {
      sink->refusedStatus = status;
      return 0;
    }
    const size_t bytes = size * count;
    // CURLOPT_MAXFILESIZE only sees a Content-Length; a chunked body or one
    // ended by closing the connection is counted here.
    if (static_cast<std::int64_t>(bytes) > sink->maxBytes - sink->received) {
      sink->tooLarge = true;
      return 0;
    }
    if (int err = sys::writeAll(sink->fd, std::string_view(data, bytes)); err != 0) {
      sink->writeErrno = err;
      return 0;
    }
    sink->received += static_cast<std::int64_t>(bytes);
    return bytes;
  } catch (...) {
    sink->failed = true;
    return 0;
  }
}

std::string statusError(std::string_view url, long status) {
  return "unexpected HTTP status " + std::to_string(status) + " from " + std::string(url);
}

bool isHttps(const std::string& url) { return ::strncasecmp(url.c_str(), "https://", 8) == 0; }

}  // namespace

Status downloadFile(std::string_view url, const std::string& path, const DownloadLimits& limits,
                    budget::CycleBudget& budget) {
  if (budget.expired()) {
    return fail("GET " + std::string(url) +
                ": the update cycle ran out of time before the request");
  }
  // A link, FIFO or folder left at the path is refused: never a hang, never
  // a write somewhere else.
  sys::RegularFile opened = sys::openRegularFile(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!opened) return fail("open " + path + ": " + opened.errorText());
  UniqueFd file = std::move(opened.fd);
  if (auto st = initCurl(); !st) return st;

  // Declared before the handle: curl_easy_cleanup may still reach both.
  const std::string urlText(url);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Sink sink;
  CycleWatch watch{budget};
  sink.fd = file.get();
  sink.maxBytes = limits.maxBytes;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot create an HTTP client handle");
  CURL* h = easy.get();
  sink.easy = h;

  // The scheme is case-insensitive: "HTTPS://" must not allow a redirect
  // down to plain HTTP either.
  const bool https = isHttps(urlText);
  curl_easy_setopt(h, CURLOPT_URL, urlText.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl keeps the download's own limits; the cycle's deadline, when it
  // comes first, is kept by runTransfer and the progress callback, so a
  // transfer ends by budget.deadlineWithin(totalTimeoutMs) either way and
  // the error says which of the two ended it.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = runTransfer(h, watch);
  if (sink.refusedStatus != 0) return fail(statusError(urlText, sink.refusedStatus));
  if (sink.writeErrno != 0) return fail(sys::callFailure("write", path, sink.writeErrno));
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail("GET " + urlText + ": response body larger than " +
                std::to_string(limits.maxBytes) + " bytes");
  }
  if (sink.failed) return fail("GET " + urlText + ": failed to store the response body");
  if (rc != CURLE_OK) {
    std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    if (watch.stoppedAtDeadline)
      return fail("GET " + urlText + ": the update cycle ran out of time");
    return fail("GET " + urlText + ": " + text);
  }
  // A response without a body (or a 3xx left unfollowed) never reached onBody.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (!isSuccess(status)) return fail(statusError(urlText, status));
  return {};
}

}  // namespace ipsnare::enrich
