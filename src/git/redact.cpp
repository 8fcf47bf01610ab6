// Secret masking for everything the update task prints.
#include "git/redact.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

namespace ipsnare::git {

namespace {

constexpr std::string_view kMask = "xxxxx";

// Where a URL's user-info may hide a password: the text between the
// scheme's "//" and an "@".
struct UserInfoSpan {
  std::size_t start = 0;     // just after "://"
  std::size_t end = 0;       // the "@" that ends the masked part
  std::size_t password = 0;  // first byte masked
};

// The part of `url` (one URL, nothing around it) to mask, or nothing when
// it holds no password. The URL parser says whether there is a password
// and what it is; the span is where that password stands in the text, when
// the text leaves no doubt: every "@" lies inside the authority, which ends
// at the first "/", "?" or "#", and the parser's user and password are the
// text's before and after the first ":" up to the last "@". Otherwise (a
// password holding "/", "?", "#" puts an "@" after that point, and the
// parser then reads a host and port out of the password) everything from
// the "//" to the last "@" is masked, the user too: no reading of the text
// can then show a byte of the password.
std::optional<UserInfoSpan> passwordSpan(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  const auto lastAt = url.rfind('@');
  if (lastAt == std::string_view::npos || lastAt < start) return std::nullopt;
  const UserInfoSpan whole{start, lastAt, start};

  const auto authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  const auto parsed = parsedUserInfo(url);
  if (lastAt > authorityEnd || !parsed) return whole;
  const std::string_view userInfo = url.substr(start, lastAt - start);
  const auto colon = userInfo.find(':');
  if (colon == std::string_view::npos) {
    if (!parsed->password || parsed->password->empty()) return std::nullopt;  // a user alone
    return whole;
  }
  if (parsed->password != userInfo.substr(colon + 1) ||
      parsed->user.value_or("") != userInfo.substr(0, colon))
    return whole;
  return UserInfoSpan{start, lastAt, start + colon + 1};
}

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

// Base64 with its padding left off, as it starts an HTTP Basic header's
// value however it is padded. Written here because none of the stack's
// libraries offers an encoder in its interface (libcurl's is internal).
std::string base64Core(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (unsigned{static_cast<unsigned char>(bytes[i])} << 16U) |
                       (unsigned{static_cast<unsigned char>(bytes[i + 1])} << 8U) |
                       unsigned{static_cast<unsigned char>(bytes[i + 2])};
    for (int shift : {18, 12, 6, 0}) out += kDigits[(n >> shift) & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned n = unsigned{static_cast<unsigned char>(bytes[i])} << 16U;
    if (left == 2) n |= unsigned{static_cast<unsigned char>(bytes[i + 1])} << 8U;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    if (left == 2) out += kDigits[(n >> 6) & 63];
  }
  return out;
}

// Shorter base64 texts turn up in other text by chance.
constexpr std::size_t kMinBase64Form = 8;

// The text percent-encoded as a URL encodes it (every byte but the
// unreserved ones), with upper-case and with lower-case hex digits.
std::vector<std::string> percentEncodings(std::string_view text) {
  std::vector<std::string> out;
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return out;
  std::string upper(escaped);
  curl_free(escaped);
  std::string lower = upper;
  for (std::size_t i = 0; i + 2 < lower.size(); ++i) {
    if (lower[i] != '%') continue;
    for (std::size_t k = i + 1; k <= i + 2; ++k)
      lower[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[k])));
  }
  out.push_back(std::move(upper));
  if (lower != out.front()) out.push_back(std::move(lower));
  return out;
}

// Every start of `needle` in `text`, overlapping ones too.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> at;
  if (needle.empty()) return at;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + 1))
    at.push_back(pos);
  return at;
}

}  // namespace

bool urlUserInfoIsAmbiguous(std::string_view url) {
  const auto span = passwordSpan(url);
  return span && span->password == span->start;
}

std::string urlPassword(std::string_view url) {
  const auto span = passwordSpan(url);
  if (!span) return {};
  return std::string(url.substr(span->password, span->end - span->password));
}

std::string redactUrlPassword(std::string_view url) { return maskUrl(url); }

std::string redactUrlPasswords(std::string_view text) {
  std::string out(text);
  maskUrlPasswords(out);
  return out;
}

void Secrets::addForm(std::string before, std::string secret, std::string after) {
  if (secret.empty()) return;
  Form form{std::move(before), std::move(secret), std::move(after)};
  const std::string whole = form.whole();
  if (std::any_of(forms_.begin(), forms_.end(), [&](const Form& f) { return f.whole() == whole; }))
    return;
  forms_.push_back(std::move(form));
  // Longest first, so a form that contains another is masked whole.
  std::stable_sort(forms_.begin(), forms_.end(), [](const Form& a, const Form& b) {
    return a.whole().size() > b.whole().size();
  });
}

void Secrets::addRemote(const RemoteAccess& remote, const std::string& url) {
  const std::string& user = remote.credentials.user;
  const std::string& password = remote.credentials.password;
  if (!password.empty()) {
    std::vector<std::string> spellings = {password};
    for (auto& encoded : percentEncodings(password))
      if (encoded != password) spellings.push_back(std::move(encoded));
    for (const std::string& spelled : spellings) {
      // "user:password" as the remote may echo a login back, and as it
      // stands in a URL's user-info.
      if (!user.empty()) addForm(user + ":", spelled, "");
      addForm(":", spelled, "@");
      // git's credential lines, and a prompt's echo.
      for (const char* key : {"password=", "password: ", "Password: "}) addForm(key, spelled, "");
    }
    // An HTTP Basic header's value, and the password encoded alone.
    for (const std::string& plain :
         {user.empty() ? std::string() : user + ":" + password, password}) {
      if (plain.empty()) continue;
      if (std::string core = base64Core(plain); core.size() >= kMinBase64Form)
        addForm("", std::move(core), "");
    }
  }
  // GIT_REPO's user-info as spelled: encoded, or unreadable for sure (then
  // all of it from "//" to the last "@").
  if (std::string spelled = urlPassword(url); !spelled.empty()) {
    if (urlUserInfoIsAmbiguous(url))
      addForm("//", std::move(spelled), "@");
    else
      addForm(":", std::move(spelled), "@");
  }
}

std::string Secrets::redact(std::string_view text) const {
  std::string out(text);
  maskUrlPasswords(out);
  for (const Form& form : forms_) {
    const std::string whole = form.whole();
    std::string masked;
    std::size_t from = 0;
    for (std::size_t pos = out.find(whole); pos != std::string::npos; pos = out.find(whole, from)) {
      masked.append(out, from, pos - from);
      masked += form.before;
      masked += kMask;
      masked += form.after;
      from = pos + whole.size();
    }
    if (from == 0) continue;
    masked.append(out, from, std::string::npos);
    out = std::move(masked);
  }
  return out;
}

std::string Secrets::redactFront(std::string& text) const {
  std::size_t longest = 0;
  for (const Form& form : forms_) longest = std::max(longest, form.whole().size());
  // A form that could still be completed starts within the last
  // longest - 1 bytes; one that is complete there but reaches past the
  // cut moves the cut to its end.
  std::size_t cut = text.size() - std::min(text.size(), longest > 0 ? longest - 1 : 0);
  for (bool moved = true; moved;) {
    moved = false;
    for (const Form& form : forms_) {
      const std::string whole = form.whole();
      for (const std::size_t at : occurrences(text, whole)) {
        if (at < cut && at + whole.size() > cut) {
          cut = at + whole.size();
          moved = true;
        }
      }
    }
  }
  std::string front = redact(std::string_view(text).substr(0, cut));
  text.erase(0, cut);
  return front;
}

}  // namespace ipsnare::git
