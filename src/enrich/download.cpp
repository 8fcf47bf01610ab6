// downloadFile over libcurl: TLS verification on, redirects followed (never
// from HTTPS down to plain HTTP), connect time-out, low-speed abort, a limit
// on the whole transfer's time and on the body's size.
#include "enrich/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "sys/fd_io.hpp"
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

Status downloadFile(std::string_view url, const std::string& path, const DownloadLimits& limits) {
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return fail(sys::callFailure("open", path, errno));
  if (auto st = initCurl(); !st) return st;

  // Declared before the handle: curl_easy_cleanup may still reach both.
  const std::string urlText(url);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Sink sink;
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
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(h);
  if (sink.refusedStatus != 0) return fail(statusError(urlText, sink.refusedStatus));
  if (sink.writeErrno != 0) return fail(sys::callFailure("write", path, sink.writeErrno));
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail("GET " + urlText + ": response body larger than " +
                std::to_string(limits.maxBytes) + " bytes");
  }
  if (sink.failed) return fail("GET " + urlText + ": failed to store the response body");
  if (rc != CURLE_OK) {
    std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    return fail("GET " + urlText + ": " + text);
  }
  // A response without a body (or a 3xx left unfollowed) never reached onBody.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (!isSuccess(status)) return fail(statusError(urlText, status));
  return {};
}

}  // namespace ipsnare::enrich
