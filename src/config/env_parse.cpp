// Parser of the ".env" text: statements, names, quoted and unquoted values,
// escapes and references. Pure: it reads nothing but its argument.
#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/env_file.hpp"

namespace ipsnare::config {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// What all values of one file may add up to beyond the size of the file
// itself. References can double a value per line ("A=$A$A"), so a file of a
// few hundred bytes could otherwise ask for gigabytes; a file that would
// exceed this is malformed.
constexpr std::size_t kExpansionAllowance = std::size_t{1} << 20;

// One decoded character: its code point (-1 for a byte that is not valid
// UTF-8) and how many bytes it takes.
struct Char {
  std::int32_t cp;
  std::size_t width;
};

Char decodeAt(std::string_view text, std::size_t pos) {
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                  static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

bool isBlank(std::int32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0: return true;
    default: return false;
  }
}

// Unicode White_Space: the controls 9..13 and U+0085 plus the separators.
bool isWhiteSpace(std::int32_t cp) {
  if (cp < 0) return false;
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

// Which bytes a name may hold, each read as the Latin-1 character of the same
// number: letters and numbers by their Unicode class (so 0xAA, 0xB2 or 0xE9
// pass while 0xD7 and 0xF7 do not), the underscore, the full stop, blanks.
const std::array<bool, 256>& nameBytes() {
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) {
      switch (utf8proc_category(b)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO: t[static_cast<std::size_t>(b)] = true; break;
        default: t[static_cast<std::size_t>(b)] = b == '_' || b == '.' || isBlank(b);
      }
    }
    return t;
  }();
  return table;
}

bool isReferenceNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

template <class Pred>
std::size_t skipWhile(std::string_view text, std::size_t pos, Pred pred) {
  while (pos < text.size()) {
    const Char c = decodeAt(text, pos);
    if (!pred(c.cp)) break;
    pos += c.width;
  }
  return pos;
}

// End of the last character that `pred` rejects, or 0. Decoding runs
// forwards so that the 0xA0 byte that ends, say, "à" is not taken for a
// no-break space.
template <class Pred>
std::size_t endOfLastRejected(std::string_view text, Pred pred) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Char c = decodeAt(text, pos);
    pos += c.width;
    if (!pred(c.cp)) end = pos;
  }
  return end;
}

// The text without the characters that `pred` accepts at either end.
template <class Pred>
std::string_view trimEnds(std::string_view text, Pred pred) {
  const std::size_t begin = skipWhile(text, 0, pred);
  text.remove_prefix(begin);
  return text.substr(0, endOfLastRejected(text, pred));
}

class EntryTable {
 public:
  void set(std::string name, std::string value) {
    const auto [it, inserted] = index_.try_emplace(name, entries_.size());
    if (inserted) {
      entries_.push_back({std::move(name), std::move(value)});
    } else {
      entries_[it->second].value = std::move(value);
    }
  }
  const std::string* find(std::string_view name) const {
    const auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].value;
  }
  std::vector<EnvEntry> take() { return std::move(entries_); }

 private:
  std::vector<EnvEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Backslash escapes of a double-quoted value. A backslash before a dollar
// sign is left alone: the reference step turns it into a literal dollar.
std::string resolveEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '$': out += "\\$"; break;
      default: out += next;
    }
  }
  return out;
}

// References: [\]$[(][{][NAME][}], found left to right. Values come from the
// entries above only; the process environment is deliberately not consulted,
// and inserted values are not scanned again. Nothing when the result would
// grow past `budget` bytes.
std::optional<std::string> expandReferences(std::string_view text, const EntryTable& table,
                                            std::size_t budget) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const bool escaped = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$';
    if (!escaped && text[i] != '$') {
      out += text[i++];
      continue;
    }
    std::size_t k = escaped ? i + 2 : i + 1;
    if (k < text.size() && text[k] == '(') ++k;
    if (k < text.size() && text[k] == '{') ++k;
    const std::size_t nameBegin = k;
    while (k < text.size() && isReferenceNameByte(text[k])) ++k;
    const std::string_view name = text.substr(nameBegin, k - nameBegin);
    if (k < text.size() && text[k] == '}') ++k;

    if (escaped) {
      out += text.substr(i + 1, k - i - 1);
    } else if (name.empty()) {
      out += text.substr(i, k - i);
    } else if (const std::string* value = table.find(name)) {
      if (value->size() > budget || out.size() > budget - value->size()) return std::nullopt;
      out += *value;
    }
    i = k;
  }
  if (out.size() > budget) return std::nullopt;
  return out;
}

class Parser {
 public:
  explicit Parser(std::string text)
      : text_(std::move(text)), budget_(text_.size() + kExpansionAllowance) {}

  Result<std::vector<EnvEntry>> run() {
    while (true) {
      pos_ = statementStart(pos_);
      if (pos_ == npos) break;
      if (auto ok = statement(); !ok)
        return fail("line " + std::to_string(lineOf(faultAt_)) + ": " + ok.error());
    }
    return table_.take();
  }

 private:
  // Start of the next statement after white space and comment lines, or npos.
  std::size_t statementStart(std::size_t pos) const {
    while (true) {
      pos = skipWhile(text_, pos, isWhiteSpace);
      if (pos == text_.size()) return npos;
      if (text_[pos] != '#') return pos;
      pos = text_.find('\n', pos);
      if (pos == npos) return npos;
    }
  }

  // The line number of a position, counted from 1.
  std::size_t lineOf(std::size_t pos) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos && i < text_.size(); ++i) line += text_[i] == '\n';
    return line;
  }

  Status statement() {
    const std::string_view text = text_;
    // A fault is reported on the statement's first line unless it lies at a
    // byte of its own.
    faultAt_ = pos_;
    constexpr std::string_view exportWord = "export";
    if (text.substr(pos_).starts_with(exportWord)) {
      const std::size_t after = pos_ + exportWord.size();
      if (after < text.size() && isBlank(decodeAt(text, after).cp)) {
        pos_ = skipWhile(text, after, isBlank);
        if (pos_ == text.size()) return fail("\"export\" and blanks at the end of the text");
      }
    }

    const auto& allowed = nameBytes();
    std::size_t sep = pos_;
    while (sep < text.size() && text[sep] != '=' && text[sep] != ':') {
      const auto byte = static_cast<unsigned char>(text[sep]);
      if (!allowed[byte]) {
        faultAt_ = sep;
        if (text[sep] == '\n') return fail("no \"=\" or \":\" after the variable name");
        return fail("unexpected character in variable name");
      }
      ++sep;
    }

    std::string name;
    std::size_t valuePos = pos_;
    if (sep < text.size()) {
      // Only the end is trimmed: blanks inside the name stay, and white space
      // before it was skipped with the statement start.
      const std::string_view raw = text.substr(pos_, sep - pos_);
      name = raw.substr(0, endOfLastRejected(raw, isWhiteSpace));
      valuePos = sep + 1;
    }
    // Without a separator the statement gets an empty name and the rest of
    // the text as its value, which can never be set.
    pos_ = skipWhile(text, valuePos, isBlank);

    Result<std::string> value = pos_ < text.size() && (text[pos_] == '"' || text[pos_] == '\'')
                                    ? quotedValue()
                                    : unquotedValue();
    if (!value) return fail(value.error());
    if (value->size() > budget_) return fail("values too large after expanding references");
    budget_ -= value->size();
    table_.set(std::move(name), std::move(*value));
    return {};
  }

  Result<std::string> quotedValue() {
    const std::string_view text = text_;
    const char quote = text[pos_];
    std::size_t close = pos_ + 1;
    while (close < text.size() && (text[close] != quote || text[close - 1] == '\\')) ++close;
    if (close == text.size()) return fail("unterminated quoted value");

    const std::string_view inner = text.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    if (quote == '\'') return std::string(inner);
    return expanded(resolveEscapes(inner));
  }

  Result<std::string> unquotedValue() {
    const std::string_view text = text_;
    std::size_t end = text.find_first_of("\n\r", pos_);
    if (end == npos) end = text.size();
    const std::string_view line = text.substr(pos_, end - pos_);
    pos_ = end;

    // The rightmost "#" that is not the first character and follows a blank
    // starts a comment.
    std::size_t cut = line.size();
    std::int32_t previous = -1;
    for (std::size_t i = 0; i < line.size();) {
      const Char c = decodeAt(line, i);
      if (c.cp == '#' && i > 0 && isBlank(previous)) cut = i;
      previous = c.cp;
      i += c.width;
    }
    return expanded(trimEnds(line.substr(0, cut), isBlank));
  }

  Result<std::string> expanded(std::string_view value) const {
    std::optional<std::string> out = expandReferences(value, table_, budget_);
    if (!out) return fail("values too large after expanding references");
    return std::move(*out);
  }

  std::string text_;
  std::size_t pos_ = 0;
  // Where the statement that failed goes wrong.
  std::size_t faultAt_ = 0;
  // Bytes that the values still to come may take together.
  std::size_t budget_;
  EntryTable table_;
};

std::string joinCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

Result<std::vector<EnvEntry>> parseEnvText(std::string_view text) {
  return Parser(joinCrLf(text)).run();
}

}  // namespace ipsnare::config
