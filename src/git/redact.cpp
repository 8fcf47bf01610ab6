// Secret redaction for everything the update task prints.
#include "git/redact.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "git/remote_access.hpp"

namespace ipsnare::git {

namespace {

constexpr std::string_view kMask = "xxxxx";

void replaceAll(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), kMask);
    pos += kMask.size();
  }
}

// Where a URL's user-info may hide a password: the text between the
// scheme's "//" and an "@".
struct UserInfoSpan {
  std::size_t start = 0;     // just after "://"
  std::size_t end = 0;       // the "@" that ends the masked part
  std::size_t password = 0;  // first byte masked
};

// The part of `url` (one URL, nothing around it) to mask, or nothing when
// it holds no password. Read as RFC 3986 reads it when that is sure: every
// "@" lies inside the authority, which ends at the first "/", "?" or "#",
// and the URL parser of the credentials, when it reads the URL, finds the
// same password. Otherwise (a password holding "/", "?", "#" puts an "@"
// after that point, and the parser then reads a host and port out of the
// password) everything from the "//" to the last "@" is masked, the user
// too: no reading of the text can then show a byte of the password.
std::optional<UserInfoSpan> passwordSpan(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  const auto lastAt = url.rfind('@');
  if (lastAt == std::string_view::npos || lastAt < start) return std::nullopt;
  const UserInfoSpan whole{start, lastAt, start};

  const auto authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  const auto parsed = parsedUrlPassword(url);
  if (lastAt > authorityEnd || !parsed) return whole;
  const std::string_view userInfo = url.substr(start, lastAt - start);
  const auto colon = userInfo.find(':');
  if (colon == std::string_view::npos) {
    if (parsed->empty()) return std::nullopt;  // a user alone
    return whole;
  }
  if (*parsed != userInfo.substr(colon + 1)) return whole;
  return UserInfoSpan{start, lastAt, start + colon + 1};
}

}  // namespace

bool urlUserInfoIsAmbiguous(std::string_view url) {
  const auto span = passwordSpan(url);
  return span && span->password == span->start;
}

namespace {

std::string maskUrl(std::string_view url) {
  const auto span = passwordSpan(url);
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->password));
  out += kMask;
  out += url.substr(span->end);
  return out;
}

// A URL inside running text ends at a blank, a quote, an angle bracket or a
// control character.
bool endsUrl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '\'' || c == '"' || c == '`' || c == '<' || c == '>';
}

// Masks the password of every URL of the text (see passwordSpan).
void maskUrlPasswords(std::string& text) {
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    std::size_t begin = pos;
    while (begin > 0 && !endsUrl(text[begin - 1])) --begin;
    std::size_t end = pos + 3;
    while (end < text.size() && !endsUrl(text[end])) ++end;
    const std::string masked = maskUrl(std::string_view(text).substr(begin, end - begin));
    text.replace(begin, end - begin, masked);
    pos = begin + masked.size();
  }
}

}  // namespace

std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string urlPassword(std::string_view url) {
  const auto span = passwordSpan(url);
  if (!span) return {};
  return std::string(url.substr(span->password, span->end - span->password));
}

std::string redactUrlPassword(std::string_view url) { return maskUrl(url); }

void Secrets::add(std::string secret) {
  if (secret.empty()) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.push_back(std::move(secret));
  // Longest first, so a secret that contains another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void Secrets::addRemote(const std::string& password, const std::string& url) {
  add(password);
  add(urlPassword(url));
  add(percentDecode(urlPassword(url)));
}

std::string Secrets::redact(std::string_view text) const {
  std::string out(text);
  maskUrlPasswords(out);
  for (const auto& secret : secrets_) replaceAll(out, secret);
  return out;
}

std::string redactUrlPasswords(std::string_view text) {
  std::string out(text);
  maskUrlPasswords(out);
  return out;
}

}  // namespace ipsnare::git
