// Fuzzes the log's quoting rule: the written value stays on one line and
// decodes back to exactly the original bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace {

// The bytes allowed in a value written without quotes. A blank, a quote, a backslash, "=", a
// control byte or a byte from 0x80 up is not among them, so decode refuses a bare value that holds
// one.
bool isBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads exactly `count` digits and gives nothing when fewer are left: "1f" is 1 * 16 + 15 = 31.
// Callers ask for 8 at most, which just fits 32 bits.
std::optional<std::uint32_t> hexDigits(std::string_view s, size_t at, size_t count) {
  if (at + count > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (size_t i = at; i < at + count; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;  // lower-case hex only
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// The reader's side of the quoting rule.
std::optional<std::string> decode(std::string_view q) {
  if (q.empty() || q.front() != '"') {
    for (unsigned char c : q)
      if (!isBare(c)) return std::nullopt;
    return std::string(q);
  }
  // A lone quote is both front and back; without the size test, size() - 2 would wrap round and it
  // would pass as an empty value.
  if (q.size() < 2 || q.back() != '"') return std::nullopt;
  std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return std::nullopt;  // a bare quote inside would end the value
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (body[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'x': {
        // One raw byte, not a code point, so bytes that are not UTF-8 can come back too. The index
        // stops on the last digit, as the loop steps past it.
        auto v = hexDigits(body, i + 1, 2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        i += 2;
        break;
      }
      case 'u': {
        auto v = hexDigits(body, i + 1, 4);
        if (!v) return std::nullopt;
        appendUtf8(out, *v);
        i += 4;
        break;
      }
      case 'U': {
        auto v = hexDigits(body, i + 1, 8);
        if (!v || *v > 0x10FFFF) return std::nullopt;
        appendUtf8(out, *v);
        i += 8;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string quoted = ipsnare::log::quoteValue(value);
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and count as
  // control bytes.
  for (unsigned char c : quoted)
    if (c < 0x20 || c == 0x7f) std::abort();  // a record is always one line
  auto back = decode(quoted);
  if (!back || *back != value) std::abort();
  return 0;
}
