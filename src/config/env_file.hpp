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
// and no entries at all; the error names the line ("line 3: ...") and never
// quotes the text, which may hold a password.
Result<std::vector<EnvEntry>> parseEnvText(std::string_view text);

// Sets every entry whose name the environment does not hold at the moment of
// the call. Entries that cannot be set (empty name, a NUL byte in the value)
// are skipped alone.
void applyEnvEntries(const std::vector<EnvEntry>& entries);

// What loadEnvFile found.
struct EnvFileLoad {
  enum class Outcome {
    Absent,     // no regular file that could be read: silently ignored
    Applied,    // read and parsed; what the environment lacked is set
    Malformed,  // nothing applied; `problem` says where and why
  };
  Outcome outcome = Outcome::Absent;
  std::string problem;  // "line 3: unterminated quoted value"
};

// The file's name, relative to the working directory.
inline constexpr const char* kEnvFileName = ".env";

// Reads ".env" in the working directory and sets every variable it defines
// that the environment does not already hold. Any fault: nothing is applied.
// The loader itself writes nothing (it runs before the log is set up); its
// caller reports a malformed file.
EnvFileLoad loadEnvFile();

}  // namespace ipsnare::config
