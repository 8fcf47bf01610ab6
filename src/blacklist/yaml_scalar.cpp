// Writing the YAML list: one "- " line (or literal block) per entry, each
// entry in the lightest style that reads back as exactly the same text.
#include <cstdint>

#include "blacklist/list_codecs.hpp"

namespace ipsnare::blacklist {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of chars accepted by pred; returns the run's length.
template <class Pred>
size_t skipWhile(std::string_view text, size_t at, Pred pred) {
  size_t start = at;
  while (at < text.size() && pred(text[at])) ++at;
  return at - start;
}

// Numbers as YAML 1.1 and YAML 1.2 readers resolve them, a little wider
// where that is simpler: quoting a text that would stay a string costs
// nothing, leaving a number plain changes the entry. Dotted quads such as
// 1.2.3.4 have more than one dot and are not numbers.
bool resolvesToNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == ".nan" || text == ".NaN" ||
      text == ".NAN")
    return true;
  auto rest = [&](size_t from, auto pred) {
    return text.size() > from && skipWhile(text, from, pred) == text.size() - from;
  };
  if (text.starts_with("0b"))
    return rest(2, [](char c) { return c == '0' || c == '1' || c == '_'; });
  if (text.starts_with("0x"))
    return rest(2, [](char c) {
      return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
    });
  if (text.starts_with("0o"))
    return rest(2, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  auto digitOrUnderscore = [](char c) { return isDigit(c) || c == '_'; };
  // Base 60 (1:20, 1:20:30.5).
  if (isDigit(text[0])) {
    size_t at = skipWhile(text, 0, digitOrUnderscore);
    bool sexagesimal = false;
    while (at < text.size() && text[at] == ':') {
      size_t digits = skipWhile(text, at + 1, isDigit);
      if (digits == 0 || digits > 2 || (digits == 2 && text[at + 1] > '5')) break;
      at += 1 + digits;
      sexagesimal = true;
    }
    if (sexagesimal) {
      if (at == text.size()) return true;
      if (text[at] == '.')
        return skipWhile(text, at + 1, digitOrUnderscore) == text.size() - at - 1;
    }
  }
  // Decimal, octal and float: digits and underscores with at most one dot,
  // then an optional exponent.
  size_t at = skipWhile(text, 0, digitOrUnderscore);
  size_t mantissaDigits = at;
  if (at < text.size() && text[at] == '.') {
    size_t fraction = skipWhile(text, at + 1, digitOrUnderscore);
    mantissaDigits += fraction;
    at += 1 + fraction;
  }
  if (mantissaDigits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    size_t exponent = skipWhile(text, at, isDigit);
    if (exponent == 0) return false;
    at += exponent;
  }
  return at == text.size();
}

// Time stamps start with a date: yyyy-m-d.
bool resolvesToTimestamp(std::string_view text) {
  if (text.size() < 8 || skipWhile(text, 0, isDigit) != 4 || text[4] != '-') return false;
  size_t month = skipWhile(text, 5, isDigit);
  if (month < 1 || month > 2 || text.size() <= 5 + month || text[5 + month] != '-') return false;
  size_t day = skipWhile(text, 6 + month, isDigit);
  return day >= 1 && day <= 2;
}

bool resolvesToOtherType(std::string_view text) {
  static constexpr std::string_view kWords[] = {
      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",   "n",
      "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="};
  for (auto word : kWords)
    if (text == word) return true;
  return resolvesToNumber(text) || resolvesToTimestamp(text);
}

// Length of the UTF-8 sequence at text[at], or 0 when it is invalid.
// cp receives the code point.
size_t utf8Sequence(std::string_view text, size_t at, std::uint32_t& cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length;
  std::uint32_t min;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, cp = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, cp = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (byte(at + i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return length;
}

// Characters that only a double-quoted scalar can carry: control
// characters, line breaks other than the line feed, the byte order mark,
// non-characters and bytes that are not UTF-8.
bool needsEscape(std::uint32_t cp) {
  return (cp < 0x20 && cp != '\n') || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xfeff || cp == 0xfffe || cp == 0xffff;
}

bool isIndicator(char c) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  return kIndicators.find(c) != std::string_view::npos;
}

// Whether YAML's plain-scalar syntax lets the text stand unquoted as an
// item of a block sequence.
bool plainSyntaxAllows(std::string_view text) {
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  // ":" may open a plain scalar when a non-space follows it (as in ::1).
  if (isIndicator(text.front()) && !(text.front() == ':' && text.size() > 1 && text[1] != ' '))
    return false;
  return text.find(": ") == std::string_view::npos && text.find(" #") == std::string_view::npos;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

void appendDoubleQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t at = 0; at < text.size();) {
    std::uint32_t cp = 0;
    size_t length = utf8Sequence(text, at, cp);
    if (length == 0) {
      // Not UTF-8: no escape can stand for a lone byte (\xFF is U+00FF), so
      // the byte goes as it is; yaml-cpp hands such bytes through unchanged.
      out += text[at++];
      continue;
    }
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1b: out += "\\e"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (needsEscape(cp)) {
          out += cp <= 0xff ? "\\x" : "\\u";
          appendHex(out, cp, cp <= 0xff ? 2 : 4);
        } else {
          out.append(text.substr(at, length));
        }
    }
    at += length;
  }
  out += '"';
}

void appendSingleQuoted(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// "|" with the chomping indicator for the number of final line feeds; the
// lines indented by two spaces, empty lines left empty.
void appendLiteral(std::string& out, std::string_view text) {
  size_t body = text.find_last_not_of('\n') + 1;
  size_t finalFeeds = text.size() - body;
  out += '|';
  if (finalFeeds == 0) out += '-';
  if (finalFeeds > 1) out += '+';
  out += '\n';
  std::string_view lines = text.substr(0, body);
  for (size_t start = 0;;) {
    size_t end = lines.find('\n', start);
    std::string_view line = lines.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty()) {
      out += "  ";
      out.append(line);
    }
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (size_t i = 1; i < finalFeeds; ++i) out += '\n';
}

}  // namespace

YamlScalarStyle yamlScalarStyle(std::string_view entry) {
  if (entry.empty()) return YamlScalarStyle::DoubleQuoted;
  bool lineFeed = false;
  for (size_t at = 0; at < entry.size();) {
    std::uint32_t cp = 0;
    size_t length = utf8Sequence(entry, at, cp);
    if (length == 0 || needsEscape(cp)) return YamlScalarStyle::DoubleQuoted;
    lineFeed = lineFeed || cp == '\n';
    at += length;
  }
  if (lineFeed) {
    // A literal block takes its indentation from its first line, so that
    // line must be there and must not start with a space.
    bool literalFits = entry.front() != '\n' && entry.front() != ' ';
    return literalFits ? YamlScalarStyle::Literal : YamlScalarStyle::DoubleQuoted;
  }
  if (resolvesToOtherType(entry)) return YamlScalarStyle::DoubleQuoted;
  return plainSyntaxAllows(entry) ? YamlScalarStyle::Plain : YamlScalarStyle::SingleQuoted;
}

std::optional<std::string> encodeYamlList(const structuredBlacklist& entries, std::size_t limit) {
  // Quotes and escapes only make the output longer than this.
  size_t size = 0;
  for (const auto& entry : entries) size += entry.size() + 3;
  if (size > limit) return std::nullopt;
  std::string out;
  out.reserve(size);
  for (const auto& entry : entries) {
    out += "- ";
    switch (yamlScalarStyle(entry)) {
      case YamlScalarStyle::Plain:
        out += entry;
        out += '\n';
        break;
      case YamlScalarStyle::SingleQuoted:
        appendSingleQuoted(out, entry);
        out += '\n';
        break;
      case YamlScalarStyle::DoubleQuoted:
        appendDoubleQuoted(out, entry);
        out += '\n';
        break;
      case YamlScalarStyle::Literal: appendLiteral(out, entry); break;
    }
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

}  // namespace ipsnare::blacklist
