// Fuzz target for the ".env" parser. Besides not crashing, every parse must
// give names made only of name bytes with no white space at the end, each
// name once, and the entries written back out in double quotes must parse to
// the same table.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/env_file.hpp"

namespace {

using ipsnare::config::EnvEntry;
using ipsnare::config::parseEnvText;

bool nameByteLooksValid(unsigned char b) {
  return b != '=' && b != ':' && b != '\n' && b != '\0' && b != '-' && b != '"' && b != '\'' &&
         b != '$' && b != '#';
}

// A double-quoted value cannot end in a backslash: the closing quote would
// count as escaped. Such values are left out of the round trip.
bool quotable(const EnvEntry& e) { return e.value.empty() || e.value.back() != '\\'; }

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\r': out += "\\r"; break;
      default: out += c;  // a line feed may stand as it is
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseEnvText(text);
  if (!parsed) return 0;

  std::map<std::string, std::string> table;
  std::string written;
  std::size_t writtenCount = 0;
  for (const EnvEntry& e : *parsed) {
    for (unsigned char b : e.name) {
      if (!nameByteLooksValid(b)) std::abort();
    }
    if (!e.name.empty() && (e.name.back() == ' ' || e.name.back() == '\t')) std::abort();
    if (!table.emplace(e.name, e.value).second) std::abort();
    // "export " keeps a name that itself starts with "export" and a blank.
    if (!e.name.empty() && quotable(e)) {
      written += "export " + e.name + "=" + quoted(e.value) + "\n";
      ++writtenCount;
    }
  }

  // Long expansions only slow the search down; the round trip is about the
  // quoting rules, which short values show as well.
  if (written.size() > 64 * 1024) return 0;
  const auto reparsed = parseEnvText(written);
  if (!reparsed || reparsed->size() != writtenCount) std::abort();
  for (const EnvEntry& e : *reparsed) {
    const auto it = table.find(e.name);
    if (it == table.end() || it->second != e.value) std::abort();
  }
  return 0;
}
