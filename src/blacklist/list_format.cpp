// The list format is chosen by the file name's ending, case-sensitively.
#include "blacklist/list_codecs.hpp"

namespace ipsnare::blacklist {

namespace {

enum class ListFormat { Text, Json, Yaml };

struct Ending {
  std::string_view text;
  ListFormat format;
};
// No ending here is a suffix of another, so the order does not affect which format is found; it
// does set the order in which listFormatEndings names them.
constexpr Ending kEndings[] = {{".txt", ListFormat::Text},
                               {".json", ListFormat::Json},
                               {".yaml", ListFormat::Yaml},
                               {".yml", ListFormat::Yaml}};

// Only the end of the name counts: "a.json.txt" is Text, while "a.TXT" matches nothing and fails.
Result<ListFormat> formatOf(std::string_view fileName) {
  for (const Ending& ending : kEndings)
    if (fileName.ends_with(ending.text)) return ending.format;
  return fail("Unsupported file extension");
}

}  // namespace

bool hasListFormat(std::string_view fileName) { return formatOf(fileName).ok(); }

std::string listFormatEndings() {
  std::string text;
  for (std::size_t i = 0; i < std::size(kEndings); ++i) {
    // With four endings, i = 3 gets " or " and the earlier ones ", ", which gives ".txt, .json,
    // .yaml or .yml".
    if (i > 0) text += i + 1 == std::size(kEndings) ? " or " : ", ";
    text += kEndings[i].text;
  }
  return text;
}

// The text and JSON decoders give at most as many bytes as they read.
static_assert(kMaxListFileBytes <= kMaxListDecodedBytes);

Result<structuredBlacklist> decodeBlacklist(std::string_view fileName, std::string_view content) {
  auto format = formatOf(fileName);
  if (!format) return fail(format.error());
  // Must come before the decoders: decodeTextList fills its list without a byte budget when its
  // entry bound is within the limit, so this check is what bounds its memory. A file of exactly
  // the limit passes.
  if (content.size() > kMaxListFileBytes)
    return fail("list file too large: " + std::to_string(content.size()) + " bytes, the limit is " +
                std::to_string(kMaxListFileBytes));
  switch (*format) {
    case ListFormat::Text: return decodeTextList(content);
    case ListFormat::Json: return decodeJsonList(content);
    case ListFormat::Yaml: return decodeYamlList(content);
  }
  return fail("Unsupported file extension");
}

// A list that the decoder would refuse is not written: every trap that
// shares it would fail on it.
Result<std::string> encodeBlacklist(std::string_view fileName, const structuredBlacklist& entries) {
  auto format = formatOf(fileName);
  if (!format) return fail(format.error());
  // The text and JSON encoders check only bytes, so the entry count has to be checked here.
  if (entries.size() > kMaxListEntries)
    return fail("too many list entries: " + std::to_string(entries.size()) + ", the limit is " +
                std::to_string(kMaxListEntries));
  std::optional<std::string> encoded;
  switch (*format) {
    case ListFormat::Text: encoded = encodeTextList(entries, kMaxListFileBytes); break;
    case ListFormat::Json: encoded = encodeJsonList(entries, kMaxListFileBytes); break;
    case ListFormat::Yaml: encoded = encodeYamlList(entries, kMaxListFileBytes); break;
  }
  // Tests for a missing value, not an empty one: an empty list encodes as text to an empty string,
  // which is a valid result.
  if (!encoded)
    return fail("list file too large: more than " + std::to_string(kMaxListFileBytes) +
                " bytes when written");
  return std::move(*encoded);
}

}  // namespace ipsnare::blacklist
