// How the update task reaches its remote: the URL it clones (never holding a
// password, so none is written to the working copy's config) and the
// credentials, which are offered only to the scheme, host and port of that
// URL, whatever a redirect or a changed remote asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ipsnare::git {

// Scheme, host and port of a URL; the port is the scheme's default when the
// URL names none. Nothing for a text that is no URL (a local path).
struct UrlEndpoint {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const UrlEndpoint&, const UrlEndpoint&) = default;
};
std::optional<UrlEndpoint> urlEndpoint(std::string_view url);

// The password of the URL's user-info as the URL parser reads it, still
// percent-encoded, empty when it has none; nothing when the text does not
// parse as a URL.
std::optional<std::string> parsedUrlPassword(std::string_view url);

// HTTP basic credentials, bound to one endpoint. Offered only when user and
// password are both non-empty, and only to that endpoint.
struct BoundCredentials {
  std::string user;
  std::string password;
  std::optional<UrlEndpoint> endpoint;  // nothing: offered nowhere
  bool present() const { return !user.empty() && !password.empty(); }
  bool offeredTo(std::string_view url) const;
};

struct RemoteAccess {
  std::string url;  // GIT_REPO without the password of its user-info
  BoundCredentials credentials;
  // Credentials would travel over plain HTTP, unencrypted.
  bool credentialsInClear() const;
};

// From GIT_REPO, GIT_USER and GIT_PASS as read. A password in the URL's
// user-info is moved out of the URL into the credentials (with the URL's
// user), as a URL's own password is the one git offers first; otherwise GIT_USER and
// GIT_PASS are the credentials.
RemoteAccess remoteAccess(const std::string& gitRepo, const std::string& user,
                          const std::string& password);

}  // namespace ipsnare::git
