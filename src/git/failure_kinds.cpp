// The table of git's lines. Each row was taken from a real run of git 2.39.5
// against the test suite's smart-HTTP server (refused and missing logins, a
// missing repository and branch, closed ports, unknown hosts, a stopped
// server, untrusted and mismatched certificates, an https remote redirecting
// to http, moved branches and declining hooks).
#include "git/failure_kinds.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace ipsnare::git {

namespace {

using Kind = FailureKind;

// A line that starts with `head` and ends with `tail` (with anything
// between them), or, when `exact`, is `head` itself.
struct LineShape {
  std::string_view head;
  std::string_view tail;
  Kind kind;
  bool exact = false;
};

constexpr LineShape kLines[] = {
    {"fatal: Authentication failed for '", "'", Kind::AuthenticationRefused},
    {"fatal: could not read Username for '", "", Kind::NoCredentials},
    {"fatal: could not read Password for '", "", Kind::NoCredentials},
    {"fatal: repository '", "' not found", Kind::RepositoryNotFound},
    {"fatal: repository '", "' does not exist", Kind::RepositoryNotFound},
    {"fatal: '", "' does not appear to be a git repository", Kind::RepositoryNotFound},
    {"fatal: couldn't find remote ref ", "", Kind::BranchNotFound},
    {"fatal: Remote branch ", " not found in upstream origin", Kind::BranchNotFound},
    {"git: 'remote-", "' is not a git command. See 'git --help'.", Kind::UnsupportedUrl},
    {"fatal: unable to find remote helper for '", "'", Kind::UnsupportedUrl},
    {"fatal: transport '", "' not allowed", Kind::UnsupportedUrl},
    {"fatal: the remote end hung up unexpectedly", "", Kind::Unreachable, true},
    {"fatal: early EOF", "", Kind::Unreachable, true},
    // A push's status line without --porcelain.
    {" ! [rejected] ", " (fetch first)", Kind::NonFastForward},
    {" ! [rejected] ", " (non-fast-forward)", Kind::NonFastForward},
};

// libcurl's texts, after "fatal: unable to access '<url>': " or inside
// "error: RPC failed; curl <code> ". GnuTLS's where Debian's git uses it,
// OpenSSL's beside them.
struct CurlShape {
  std::string_view head;
  Kind kind;
};

constexpr std::string_view kStalled = "Operation too slow. ";
constexpr std::string_view kPlainHttpRefused =
    "Protocol \"http\" not supported or disabled in libcurl";

constexpr CurlShape kCurl[] = {
    {"Could not resolve host: ", Kind::Unreachable},
    {"Could not resolve proxy: ", Kind::Unreachable},
    {"Failed to connect to ", Kind::Unreachable},
    {"Couldn't connect to server", Kind::Unreachable},
    {"Connection timed out after ", Kind::Unreachable},
    {"Operation timed out after ", Kind::Unreachable},
    {kStalled, Kind::Unreachable},
    {"Recv failure: ", Kind::Unreachable},
    {"Send failure: ", Kind::Unreachable},
    {"Empty reply from server", Kind::Unreachable},
    {"transfer closed with ", Kind::Unreachable},
    {"server certificate verification failed. ", Kind::CertificateUntrusted},
    {"SSL certificate problem: ", Kind::CertificateUntrusted},
    {"SSL: certificate subject name ", Kind::HostNameMismatch},
    {"SSL: no alternative certificate subject name matches target host name ",
     Kind::HostNameMismatch},
    {"Protocol \"", Kind::UnsupportedUrl},
    {"The requested URL returned error: 403", Kind::AuthenticationRefused},
    {"The requested URL returned error: 5", Kind::ServerError},
};

bool startsWith(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

bool fits(std::string_view line, const LineShape& shape) {
  if (shape.exact) return line == shape.head;
  return line.size() >= shape.head.size() + shape.tail.size() && startsWith(line, shape.head) &&
         line.substr(line.size() - shape.tail.size()) == shape.tail;
}

std::optional<GitReading> readCurl(std::string_view text) {
  for (const CurlShape& shape : kCurl) {
    if (!startsWith(text, shape.head)) continue;
    return GitReading{shape.kind, startsWith(text, kStalled), text == kPlainHttpRefused};
  }
  return std::nullopt;
}

std::optional<GitReading> readLine(std::string_view line) {
  constexpr std::string_view unableToAccess = "fatal: unable to access '";
  constexpr std::string_view rpcHttp = "error: RPC failed; HTTP ";
  constexpr std::string_view rpcCurl = "error: RPC failed; curl ";
  if (startsWith(line, unableToAccess)) {
    // The URL ends at the first "': "; what follows is libcurl's.
    const auto end = line.find("': ", unableToAccess.size());
    if (end == std::string_view::npos) return std::nullopt;
    return readCurl(line.substr(end + 3));
  }
  if (startsWith(line, rpcHttp)) {
    // "HTTP <status> curl <code> <text>": the remote answered a request of
    // the transfer with an error.
    const std::string_view status = line.substr(rpcHttp.size(), 3);
    if (status == "401" || status == "403") return GitReading{Kind::AuthenticationRefused};
    return GitReading{Kind::ServerError};
  }
  if (startsWith(line, rpcCurl)) {
    // "curl <code> <text>": the transfer broke.
    std::string_view rest = line.substr(rpcCurl.size());
    const auto space = rest.find(' ');
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (auto reading = readCurl(rest)) return reading;
    return GitReading{Kind::Unreachable};
  }
  for (const LineShape& shape : kLines)
    if (fits(line, shape)) return GitReading{shape.kind};
  return std::nullopt;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

GitReading readFailure(std::string_view err) {
  for (const std::string_view line : linesOf(err))
    if (auto reading = readLine(line)) return *reading;
  return {};
}

FailureKind pushRefusalKind(std::string_view summary) {
  if (summary == "[rejected] (fetch first)" || summary == "[rejected] (non-fast-forward)" ||
      summary == "[rejected] (stale info)")
    return Kind::NonFastForward;
  if (summary == "[remote rejected] (pre-receive hook declined)" ||
      summary == "[remote rejected] (hook declined)")
    return Kind::HookDeclined;
  return Kind::Other;
}

std::string reasonOf(std::string_view err) {
  const auto lines = linesOf(err);
  std::string reason;
  for (const std::string_view line : lines) {
    for (const std::string_view prefix : {"fatal: ", "error: "}) {
      if (startsWith(line, prefix)) {
        if (!reason.empty()) reason += "; ";
        reason += line.substr(prefix.size());
      }
    }
  }
  if (reason.empty() && !lines.empty()) reason = lines.back();
  return reason;
}

Error classify(const std::string& step, std::string_view err, int status, const Secrets& secrets) {
  // The helper's own line says the request was for another host: the
  // credentials stayed where they belong.
  for (const std::string_view line : linesOf(err)) {
    if (startsWith(line, kCredentialsNotOffered))
      return {Kind::NoCredentials, "authentication required by a host the credentials are not for"};
  }
  std::string reason = reasonOf(err);
  if (reason.empty()) reason = "git exited with status " + std::to_string(status);
  return {readFailure(err).kind, secrets.redact(step + ": " + reason)};
}

}  // namespace ipsnare::git
