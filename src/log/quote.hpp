// The quoting rule as the line layout uses it: written straight into room
// made beforehand.
#pragma once

#include <cstddef>
#include <string_view>

namespace ipsnare::log {

// Room a value can take once quoted: every byte escaped as \xNN, and the
// two quotes.
constexpr std::size_t quotedBound(std::size_t size) { return 4 * size + 2; }

// Writes the value by the quoting rule at `out`, which has room for
// quotedBound(value.size()) bytes; answers the end of what was written.
char* putQuoted(char* out, std::string_view value);

}  // namespace ipsnare::log
