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

Result<structuredBlacklist> decodeBlacklist(std::string_view fileName, std::string_view content) {
  auto format = formatOf(fileName);
  if (!format) return fail(format.error());
  switch (*format) {
    case ListFormat::Text: return decodeTextList(content);
    case ListFormat::Json: return decodeJsonList(content);
    case ListFormat::Yaml: return decodeYamlList(content);
  }
  return fail("Unsupported file extension");
}

Result<std::string> encodeBlacklist(std::string_view fileName, const structuredBlacklist& entries) {
  auto format = formatOf(fileName);
  if (!format) return fail(format.error());
  switch (*format) {
    case ListFormat::Text: return encodeTextList(entries);
    case ListFormat::Json: return encodeJsonList(entries);
    case ListFormat::Yaml: return encodeYamlList(entries);
  }
  return fail("Unsupported file extension");
}

}  // namespace ipsnare::blacklist
