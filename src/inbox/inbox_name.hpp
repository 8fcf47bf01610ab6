// The name of a trap's inbox: the branch GIT_INBOX names, "traps/<name>".
// Every inbox lives under that prefix, so the merger finds them all with
// one listing and nothing else is ever taken for one.
#pragma once

#include <string>
#include <string_view>

#include "result/result.hpp"

namespace ipsnare::inbox {

inline constexpr std::string_view kInboxPrefix = "traps/";
// The longest inbox name taken, prefix included.
inline constexpr std::size_t kMaxInboxNameBytes = 200;

// Whether the text names an inbox: "traps/" and then one or more
// components separated by "/", each of ASCII letters, digits, ".", "_" and
// "-", not starting with "." or "-", not ending in "." or ".lock", and no
// "..". That is stricter than git's own rule for branch names: the name
// also shows in log lines and in the metrics' labels, where nothing needs
// quoting this way. The error says what is wrong with it.
Status checkInboxName(std::string_view value);

// The full reference of an inbox: "refs/heads/" + name.
std::string inboxRef(std::string_view name);

}  // namespace ipsnare::inbox
