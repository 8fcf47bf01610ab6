// The quoting rule of log values: bare when every byte is in a small safe
// set, otherwise double-quoted with Go-style escapes. utf8proc decides which
// characters are printable; invalid UTF-8 is written byte by byte as \xNN.
//
// Every record goes through here, so the common shapes are cheap: a bare
// value is one scan and one append, and inside quotes each run of printable
// ASCII is appended whole rather than byte by byte.
#include <utf8proc.h>

#include <array>

#include "log/log.hpp"

namespace ipsnare::log {
namespace {

enum ByteClass : unsigned char {
  kPlain = 1,  // printable ASCII written unchanged inside quotes
  kBare = 2,   // allowed in a bare value
};

constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0x20; c < 0x7f; ++c) table[c] = kPlain;
  table['"'] = table['\\'] = 0;
  for (int c = 'a'; c <= 'z'; ++c) table[c] |= kBare;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kBare;
  for (int c = '0'; c <= '9'; ++c) table[c] |= kBare;
  for (unsigned char c : {'-', '.', '_', '/', '@', '^', '+'}) table[c] |= kBare;
  return table;
}();

// Letters, marks, numbers, punctuation, symbols (categories Lu..So) and the
// ASCII space; not the other spaces, controls, formats or unassigned points.
bool isPrintable(utf8proc_int32_t cp) {
  if (cp == 0x20) return true;
  auto cat = utf8proc_category(cp);
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

// A backslash, the letter, and `digits` lower-case hex digits of v.
void appendHexEscape(std::string& out, char letter, unsigned long v, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  char buf[10];
  buf[0] = '\\';
  buf[1] = letter;
  for (int i = digits - 1; i >= 0; --i, v >>= 4) buf[2 + i] = kHex[v & 0xf];
  out.append(buf, static_cast<size_t>(digits + 2));
}

// One character that is not plain ASCII, starting at p; answers its length.
size_t appendEscapedCharacter(std::string& out, const unsigned char* p, size_t left) {
  utf8proc_int32_t cp = -1;
  const utf8proc_ssize_t len = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
  if (len <= 0 || cp < 0) {  // invalid byte: escape it alone, go on at the next
    appendHexEscape(out, 'x', *p, 2);
    return 1;
  }
  switch (cp) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\v': out += "\\v"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      if (cp < 0x20 || cp == 0x7f) {
        appendHexEscape(out, 'x', static_cast<unsigned long>(cp), 2);
      } else if (isPrintable(cp)) {
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      } else if (cp < 0x10000) {
        appendHexEscape(out, 'u', static_cast<unsigned long>(cp), 4);
      } else {
        appendHexEscape(out, 'U', static_cast<unsigned long>(cp), 8);
      }
  }
  return static_cast<size_t>(len);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const auto* const end = p + value.size();
  const auto* q = p;
  while (q != end && (kByteClass[*q] & kBare)) ++q;
  if (q == end) {
    out.append(value);
    return;
  }

  out.reserve(out.size() + value.size() + 2);
  out.push_back('"');
  // The bare prefix already scanned is plain too.
  while (p != end) {
    while (q != end && (kByteClass[*q] & kPlain)) ++q;
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
    if (q == end) break;
    q += appendEscapedCharacter(out, q, static_cast<size_t>(end - q));
    p = q;
  }
  out.push_back('"');
}

std::string quoteValue(std::string_view value) {
  std::string out;
  appendQuoted(out, value);
  return out;
}

}  // namespace ipsnare::log
