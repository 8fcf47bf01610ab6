// The list format is chosen by the file name's ending, case-sensitively.
#include "blacklist/list_codecs.hpp"

namespace ipsnare::blacklist {

namespace {

enum class ListFormat { Text, Json, Yaml };

Result<ListFormat> formatOf(std::string_view fileName) {
  if (fileName.ends_with(".txt")) return ListFormat::Text;
  if (fileName.ends_with(".json")) return ListFormat::Json;
  if (fileName.ends_with(".yaml") || fileName.ends_with(".yml")) return ListFormat::Yaml;
  return fail("Unsupported file extension");
}

}  // namespace

// The text and JSON decoders give at most as many bytes as they read.
static_assert(kMaxListFileBytes <= kMaxListDecodedBytes);

Result<structuredBlacklist> decodeBlacklist(std::string_view fileName, std::string_view content) {
  auto format = formatOf(fileName);
  if (!format) return fail(format.error());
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
  if (entries.size() > kMaxListEntries)
    return fail("too many list entries: " + std::to_string(entries.size()) + ", the limit is " +
                std::to_string(kMaxListEntries));
  std::optional<std::string> encoded;
  switch (*format) {
    case ListFormat::Text: encoded = encodeTextList(entries, kMaxListFileBytes); break;
    case ListFormat::Json: encoded = encodeJsonList(entries, kMaxListFileBytes); break;
    case ListFormat::Yaml: encoded = encodeYamlList(entries, kMaxListFileBytes); break;
  }
  if (!encoded)
    return fail("list file too large: more than " + std::to_string(kMaxListFileBytes) +
                " bytes when written");
  return std::move(*encoded);
}

}  // namespace ipsnare::blacklist
