// The three list file codecs behind decodeBlacklist/encodeBlacklist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "blacklist/blacklist.hpp"

namespace ipsnare::blacklist {

Result<structuredBlacklist> decodeTextList(std::string_view content);
std::string encodeTextList(const structuredBlacklist& entries);

Result<structuredBlacklist> decodeJsonList(std::string_view content);
std::string encodeJsonList(const structuredBlacklist& entries);

Result<structuredBlacklist> decodeYamlList(std::string_view content);
// The two ways decodeYamlList reads: a quick reader for block sequences of
// simple one-line items, which declines everything else, and yaml-cpp's
// parser for the rest. They must agree wherever the quick one answers.
std::optional<structuredBlacklist> decodeSimpleYamlList(std::string_view content);
Result<structuredBlacklist> decodeYamlListWithParser(std::string_view content);
std::string encodeYamlList(const structuredBlacklist& entries);

// How encodeYamlList writes one entry; exposed for the tests of its table.
enum class YamlScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal };
YamlScalarStyle yamlScalarStyle(std::string_view entry);

}  // namespace ipsnare::blacklist
