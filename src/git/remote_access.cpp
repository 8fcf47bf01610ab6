// URL handling for the remote through libcurl's URL parser, so that the
// host a credential callback is asked for is compared the way the URL was
// read, percent-encoding and default ports included.
#include "git/remote_access.hpp"

#include <curl/curl.h>

#include <memory>

namespace ipsnare::git {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

Url parse(std::string_view text) {
  Url url(curl_url());
  if (!url) return nullptr;
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

// One part of a parsed URL; empty when the URL has none.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<UrlEndpoint> urlEndpoint(std::string_view text) {
  const Url url = parse(text);
  if (!url) return std::nullopt;
  UrlEndpoint endpoint{part(url.get(), CURLUPART_SCHEME), part(url.get(), CURLUPART_HOST),
                       part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  for (char& c : endpoint.scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : endpoint.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (endpoint.host.empty()) return std::nullopt;
  return endpoint;
}

std::optional<UrlUserInfo> parsedUserInfo(std::string_view text) {
  const Url url = parse(text);
  if (!url) return std::nullopt;
  UrlUserInfo info;
  char* value = nullptr;
  if (curl_url_get(url.get(), CURLUPART_USER, &value, 0) == CURLUE_OK && value) info.user = value;
  curl_free(value);
  value = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PASSWORD, &value, 0) == CURLUE_OK && value)
    info.password = value;
  curl_free(value);
  return info;
}

std::optional<CredentialTarget> credentialTarget(std::string_view text) {
  const Url url = parse(text);
  if (!url) return std::nullopt;
  CredentialTarget target{part(url.get(), CURLUPART_SCHEME), part(url.get(), CURLUPART_HOST)};
  if (target.protocol.empty() || target.host.empty()) return std::nullopt;
  // Without CURLU_DEFAULT_PORT only a port the URL names, as git adds it.
  if (const std::string port = part(url.get(), CURLUPART_PORT); !port.empty())
    target.host += ":" + port;
  return target;
}

bool RemoteAccess::credentialsInClear() const {
  return credentials.present() && credentials.endpoint && credentials.endpoint->scheme == "http";
}

RemoteAccess remoteAccess(const std::string& gitRepo, const std::string& user,
                          const std::string& password) {
  RemoteAccess access{gitRepo, {user, password, urlEndpoint(gitRepo)}, {}};
  const Url url = parse(gitRepo);
  if (!url) return access;
  const std::string urlPassword = part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  char* raw = nullptr;
  const bool hasPassword = curl_url_get(url.get(), CURLUPART_PASSWORD, &raw, 0) == CURLUE_OK;
  curl_free(raw);
  if (!hasPassword) return access;
  access.credentials.user = part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  access.credentials.password = urlPassword;
  // NULL, not "", removes the part: "user:@" would stay otherwise.
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  access.url = part(url.get(), CURLUPART_URL);
  return access;
}

}  // namespace ipsnare::git
