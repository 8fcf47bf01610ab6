// How the update task reaches its remote: the URL it clones (never holding a
// password, so none is written to the working copy's config) and the
// credentials, which are offered only to the scheme, host and port of that
// URL, whatever a redirect or a changed remote asks for.
#pragma once

#include <map>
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

// The user-info of a URL as the URL parser reads it, still
// percent-encoded; nothing when the text does not parse as a URL.
struct UrlUserInfo {
  std::optional<std::string> user;      // nothing: the URL has none
  std::optional<std::string> password;  // nothing: the URL has none
};
std::optional<UrlUserInfo> parsedUserInfo(std::string_view url);

// The scheme and the host (with the port where the URL names one) the way
// git names them when it asks a credential helper for a URL.
struct CredentialTarget {
  std::string protocol;
  std::string host;
};
std::optional<CredentialTarget> credentialTarget(std::string_view url);

// HTTP basic credentials, bound to one endpoint. Offered only when user and
// password are both non-empty, and only to that endpoint.
struct BoundCredentials {
  std::string user;
  std::string password;
  std::optional<UrlEndpoint> endpoint;  // nothing: offered nowhere
  bool present() const { return !user.empty() && !password.empty(); }
};

struct RemoteAccess {
  std::string url;  // GIT_REPO without the password of its user-info
  BoundCredentials credentials;
  // The trap's proxy and certificate variables that are set (name, value):
  // git goes where the database download goes. Read with the other
  // settings; the runner never reads the environment itself.
  std::map<std::string, std::string> connection;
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
