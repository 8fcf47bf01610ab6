// The JSON list: an array of strings (null items are empty entries).
//
// Decoding runs nlohmann's SAX parser rather than building a document: a
// million-entry list would otherwise cost a json value and a separate string
// per entry. The error texts are still the library's own: syntax errors come
// from the parser, and a wrong type is reported with the text the library's
// conversion gives for it, after the whole input was found well-formed (as
// parsing first and converting afterwards would).
//
// A UTF-8 byte-order mark before the value is skipped, as the library does:
// the JSON grammar has none, but common writers put one there, and the list
// is written back without it.
#include <nlohmann/json.hpp>

#include "blacklist/list_codecs.hpp"

namespace ipsnare::blacklist {

namespace {

using nlohmann::json;

// Without a list to fill it only counts, and stops at the first entry
// past a limit.
class ListSax : public nlohmann::json_sax<json> {
 public:
  explicit ListSax(structuredBlacklist* entries) : entries_(entries) {}

  EntryBudget budget;
  std::string parseError;
  std::string typeError;

  bool null() override {
    // null at the root is the empty list
    if (depth_ != 1) return true;
    if (!budget.take(0)) return false;
    if (entries_) entries_->emplace_back();
    return true;
  }
  bool boolean(bool) override { return value(json(false)); }
  bool number_integer(number_integer_t) override { return value(json(0)); }
  bool number_unsigned(number_unsigned_t) override { return value(json(0U)); }
  bool number_float(number_float_t, const string_t&) override { return value(json(0.5)); }
  bool binary(binary_t&) override { return value(json::binary({})); }
  bool string(string_t& text) override {
    if (depth_ != 1) return value(json(""));
    if (!budget.take(text.size())) return false;
    // A copy fits the text; the lexer keeps its buffer for the next one.
    if (entries_) entries_->emplace_back(text);
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ <= 1) value(json::object());
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) value(json::array());
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    parseError = e.what();
    return false;
  }

 private:
  // Records the conversion error that a value of this kind gives where it
  // stands: at the root it is not a list, inside the list not a string.
  bool value(const json& sample) {
    if (depth_ > 1 || !typeError.empty()) return true;
    try {
      if (depth_ == 0)
        (void)sample.get<std::vector<std::string>>();
      else
        (void)sample.get<std::string>();
    } catch (const json::exception& e) {
      typeError = e.what();
    }
    return true;
  }

  structuredBlacklist* entries_;
  int depth_ = 0;
};

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped so the list can be embedded in HTML as it is.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Texts with non-ASCII bytes go through the library, which checks the UTF-8
// and puts U+FFFD in place of invalid bytes instead of throwing.
void appendNonAsciiJsonString(std::string& out, const std::string& text) {
  std::string dumped = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  for (char c : dumped) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
}

Status parseJsonList(std::string_view content, ListSax& sax) {
  bool ok = json::sax_parse(content.begin(), content.end(), &sax, json::input_format_t::json, true);
  if (sax.budget.over()) return fail(sax.budget.error());
  if (!ok || !sax.parseError.empty())
    return fail(sax.parseError.empty() ? "invalid JSON" : sax.parseError);
  if (!sax.typeError.empty()) return fail(sax.typeError);
  return {};
}

}  // namespace

Result<structuredBlacklist> decodeJsonList(std::string_view content) {
  // Every entry but the last is followed by a comma.
  std::size_t bound = entryBound(content, ',', ',');
  if (bound > kMaxListEntries) {
    ListSax count(nullptr);
    if (auto counted = parseJsonList(content, count); !counted) return fail(counted.error());
    bound = count.budget.entries();
  }
  structuredBlacklist entries;
  entries.reserve(listCapacity(bound));
  ListSax sax(&entries);
  if (auto parsed = parseJsonList(content, sax); !parsed) return fail(parsed.error());
  return entries;
}

std::optional<std::string> encodeJsonList(const structuredBlacklist& entries, std::size_t limit) {
  // Escapes only make the output longer than this.
  size_t size = 2;
  for (const auto& entry : entries) size += entry.size() + 3;
  if (size > limit + 1) return std::nullopt;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& entry = entries[i];
    bool ascii = true;
    for (const char c : entry) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
      appendJsonString(out, entry);
    else
      appendNonAsciiJsonString(out, entry);
    if (out.size() >= limit) return std::nullopt;
  }
  out += ']';
  return out;
}

}  // namespace ipsnare::blacklist
