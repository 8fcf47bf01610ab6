// The quoting rule of log values: bare when every byte is in a small safe
// set, otherwise double-quoted with Go-style escapes. utf8proc decides which
// characters are printable; invalid UTF-8 is written byte by byte as \xNN.
//
// Every record goes through here, so the common shapes are cheap: the value
// is written straight into room the caller made for the worst case, a bare
// value is one scan and one copy, and inside quotes each run of printable
// ASCII is found eight bytes at a time and copied whole.
#include "log/quote.hpp"

#include <utf8proc.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "log/log.hpp"

namespace ipsnare::log {
namespace {

enum ByteClass : unsigned char {
  kPlain = 1,  // printable ASCII written unchanged inside quotes
  kBare = 2,   // allowed in a bare value
};

constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (std::size_t c = 0x20; c < 0x7f; ++c) table[c] = kPlain;
  table['"'] = table['\\'] = 0;
  for (std::size_t c = 'a'; c <= 'z'; ++c) table[c] |= kBare;
  for (std::size_t c = 'A'; c <= 'Z'; ++c) table[c] |= kBare;
  for (std::size_t c = '0'; c <= '9'; ++c) table[c] |= kBare;
  for (const char c : {'-', '.', '_', '/', '@', '^', '+'})
    table[static_cast<unsigned char>(c)] |= kBare;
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
char* putHexEscape(char* out, char letter, unsigned long v, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  *out++ = letter;
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = kHex[v & 0xf];
  return out + digits;
}

char* putTwo(char* out, char a, char b) {
  out[0] = a;
  out[1] = b;
  return out + 2;
}

// One character that is not plain ASCII, starting at *p (left bytes from
// there); writes it and moves *p past it. At most four bytes out for each
// byte in.
char* putEscapedCharacter(char* out, const unsigned char*& p, std::size_t left) {
  utf8proc_int32_t cp = -1;
  const utf8proc_ssize_t len = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
  if (len <= 0 || cp < 0) {  // invalid byte: escape it alone, go on at the next
    return putHexEscape(out, 'x', *p++, 2);
  }
  const unsigned char* const start = p;
  p += len;
  switch (cp) {
    case '"': return putTwo(out, '\\', '"');
    case '\\': return putTwo(out, '\\', '\\');
    case '\a': return putTwo(out, '\\', 'a');
    case '\b': return putTwo(out, '\\', 'b');
    case '\t': return putTwo(out, '\\', 't');
    case '\n': return putTwo(out, '\\', 'n');
    case '\v': return putTwo(out, '\\', 'v');
    case '\f': return putTwo(out, '\\', 'f');
    case '\r': return putTwo(out, '\\', 'r');
    default:
      if (cp < 0x20 || cp == 0x7f) return putHexEscape(out, 'x', static_cast<unsigned long>(cp), 2);
      if (isPrintable(cp)) {
        std::memcpy(out, start, static_cast<std::size_t>(len));
        return out + len;
      }
      if (cp < 0x10000) return putHexEscape(out, 'u', static_cast<unsigned long>(cp), 4);
      return putHexEscape(out, 'U', static_cast<unsigned long>(cp), 8);
  }
}

// The end of the run of plain bytes starting at q, eight bytes at a time
// while they last: a word is plain when none of its bytes is below 0x20,
// above 0x7e, a double quote or a backslash. The tests may flag bytes after
// the first one that fails, never before it, so the first flag is exact.
const unsigned char* plainRunEnd(const unsigned char* q, const unsigned char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    const std::uint64_t control = (w - kOnes * 0x20) & ~w;
    const std::uint64_t high = w | (w + kOnes);  // 0x7f and above
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t zeroQuote = (quote - kOnes) & ~quote;
    const std::uint64_t zeroBackslash = (backslash - kOnes) & ~backslash;
    const std::uint64_t flagged = (control | high | zeroQuote | zeroBackslash) & kHigh;
    if (flagged != 0) {
      if constexpr (std::endian::native == std::endian::little)
        return q + std::countr_zero(flagged) / 8;
      break;  // find the byte below
    }
    q += 8;
  }
  while (q != end && (kByteClass[*q] & kPlain)) ++q;
  return q;
}

}  // namespace

char* putQuoted(char* out, std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const auto* const end = p + value.size();
  const auto* q = p;
  while (q != end && (kByteClass[*q] & kBare)) ++q;
  if (q == end) {
    std::memcpy(out, value.data(), value.size());
    return out + value.size();
  }

  *out++ = '"';
  // The bare prefix already scanned is plain too.
  for (;;) {
    q = plainRunEnd(q, end);
    std::memcpy(out, p, static_cast<std::size_t>(q - p));
    out += q - p;
    if (q == end) break;
    out = putEscapedCharacter(out, q, static_cast<std::size_t>(end - q));
    p = q;
  }
  *out++ = '"';
  return out;
}

void appendQuoted(std::string& out, std::string_view value) {
  const std::size_t start = out.size();
  out.resize(start + quotedBound(value.size()));
  char* const end = putQuoted(out.data() + start, value);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string quoteValue(std::string_view value) {
  std::string out;
  appendQuoted(out, value);
  return out;
}

}  // namespace ipsnare::log
