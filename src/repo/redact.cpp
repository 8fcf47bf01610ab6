// Secret redaction for everything the update task prints.
#include "repo/redact.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace ipsnare::repo {

namespace {

// One fixed text whatever the length of what it replaces, so the output does not show how long a
// password is.
constexpr std::string_view kMask = "xxxxx";

// Guards the list that secrets() returns: addSecret, redactSecrets and clearSecrets each hold it
// for as long as they use the reference.
std::mutex secretsMutex;
std::vector<std::string>& secrets() {
  static std::vector<std::string> list;
  return list;
}

void replaceAll(std::string& text, std::string_view needle) {
  // An empty needle is found at every position, so the loop below would never end.
  if (needle.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), kMask);
    // Steps over the mask just written: a needle such as "x" occurs in the mask itself and would
    // otherwise be replaced again without end.
    pos += kMask.size();
  }
}

// Masks "://user:password@" in every URL of the text. The user-info ends at
// the last "@" before the next "/", so a password may itself hold "@".
void maskUrlPasswords(std::string& text) {
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    const std::size_t start = pos + 3;
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\'' &&
           text[end] != '"' && text[end] != '\n' && text[end] != '?' && text[end] != '#')
      ++end;
    const std::string_view authority(text.data() + start, end - start);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      // The first colon ends the user name, so a password may hold further colons. User-info
      // without a colon has no password and stays as it is.
      const auto colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) {
        // For "://bob:pw@host", start is 3, colon 3 and at 6, so two characters from index 7 are
        // replaced. The view into the text may dangle after this, so only the offsets are used
        // from here on.
        text.replace(start + colon + 1, at - colon - 1, kMask);
        end = start + colon + 1 + kMask.size() + 1;
      }
    }
    pos = end;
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
    // A "%" without two hex digits after it is copied as it stands: "%41" gives "A", while "%4"
    // and "%zz" stay unchanged.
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
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto start = scheme + 3;
  const auto slash = url.find('/', start);
  const auto authority =
      url.substr(start, slash == std::string_view::npos ? url.npos : slash - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(authority.substr(colon + 1, at - colon - 1));
}

std::string redactUrlPassword(std::string_view url) {
  std::string text(url);
  maskUrlPasswords(text);
  return text;
}

void addSecret(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(secretsMutex);
  auto& list = secrets();
  if (std::find(list.begin(), list.end(), secret) != list.end()) return;
  list.push_back(std::move(secret));
  // Longest first, so a secret that contains another is masked whole.
  std::sort(list.begin(), list.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string redactSecrets(std::string_view text) {
  std::string out(text);
  // Catches passwords in URLs even when nobody registered them. It works on the local copy alone,
  // so the lock is taken only afterwards.
  maskUrlPasswords(out);
  std::lock_guard lock(secretsMutex);
  for (const auto& secret : secrets()) replaceAll(out, secret);
  return out;
}

namespace testing {
void clearSecrets() {
  std::lock_guard lock(secretsMutex);
  secrets().clear();
}
}  // namespace testing

}  // namespace ipsnare::repo
