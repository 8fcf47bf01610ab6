// The ".env" loader: fills in variables the environment lacks.
//
// The file is UTF-8 text. Blank characters and white space are recognised on
// decoded characters (so U+0085 and U+00A0 are the two-byte sequences C2 85
// and C2 A0); a byte that is not part of valid UTF-8 is never blank or white
// space and is kept in values as it stands. Only the name check works byte by
// byte, reading each byte as a Latin-1 character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace ipsnare::config {

struct EnvEntry {
  std::string name;
  std::string value;
};

// Parses the whole text of an environment file into its entries, in the order
// of their first definition; a name defined again keeps its later value. An
// entry may have an empty name (a trailing statement without separator); it
// is part of the result but can never be set. A malformed text gives an error
// and no entries at all.
Result<std::vector<EnvEntry>> parseEnvText(std::string_view text);

// Sets every entry whose name the environment does not hold at the moment of
// the call. Entries that cannot be set (empty name, a NUL byte in the value)
// are skipped alone.
void applyEnvEntries(const std::vector<EnvEntry>& entries);

// Reads ".env" in the working directory and sets every variable it defines
// that the environment does not already hold. Any fault: nothing is applied,
// and nothing is reported.
void loadEnvFile();

}  // namespace ipsnare::config
