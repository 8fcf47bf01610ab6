// Outside text in what the update task writes: values from DNS answers and
// the GeoLite2 databases in the reports, entries of the list and library
// errors in the fatal text, the server's progress messages on standard
// output. None of it may forge a line or drive a terminal, so its control
// characters are written as "\xNN"; everything else stays as it came
// (stored logs rely on that form).
#pragma once

#include <string>
#include <string_view>

namespace ipsnare::log {

// C0 controls (NUL included), DEL and the C1 controls U+0080..U+009F become
// "\xNN" (the code point in lower-case hex), except the characters in
// `keep`. Bytes that are not valid UTF-8 are left as they are.
std::string escapeControls(std::string_view text, std::string_view keep = {});

}  // namespace ipsnare::log
