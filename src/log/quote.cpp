// The quoting rule of log values: bare when every byte is in a small safe
// set, otherwise double-quoted with Go-style escapes. utf8proc decides which
// characters are printable; invalid UTF-8 is written byte by byte as \xNN.
#include <utf8proc.h>

#include <cstdio>

#include "log/log.hpp"

namespace ipsnare::log {
namespace {

bool isBareByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Letters, marks, numbers, punctuation, symbols (categories Lu..So) and the
// ASCII space; not the other spaces, controls, formats or unassigned points.
bool isPrintable(utf8proc_int32_t cp) {
  if (cp == 0x20) return true;
  auto cat = utf8proc_category(cp);
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, const char* fmt, unsigned long v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, fmt, v);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string quoteValue(std::string_view value) {
  bool bare = true;
  for (unsigned char c : value) {
    if (!isBareByte(c)) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(value);

  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(value.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(value.size());
  while (left > 0) {
    // Printable ASCII other than the two escaped characters is by far the
    // common case (every message of the trap); it needs no decoding.
    if (*p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\') {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0 || cp < 0) {  // invalid byte: escape it alone, go on at the next
      appendHex(out, "\\x%02lx", *p);
      ++p;
      --left;
      continue;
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
          appendHex(out, "\\x%02lx", static_cast<unsigned long>(cp));
        } else if (isPrintable(cp)) {
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
        } else if (cp < 0x10000) {
          appendHex(out, "\\u%04lx", static_cast<unsigned long>(cp));
        } else {
          appendHex(out, "\\U%08lx", static_cast<unsigned long>(cp));
        }
    }
    p += len;
    left -= len;
  }
  out.push_back('"');
  return out;
}

}  // namespace ipsnare::log
