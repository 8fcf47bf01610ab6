// The inbox name's rule.
#include "inbox/inbox_name.hpp"

namespace ipsnare::inbox {

namespace {

bool allowedByte(char c) {
  // Compares against fixed ranges, so the locale has no say and each byte of a multi-byte UTF-8
  // character is refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Why the component cannot be part of an inbox name; empty when it can.
std::string componentProblem(std::string_view component) {
  // Comes first because front() and back() below are undefined on an empty view.
  if (component.empty()) return "an empty component";
  for (const char c : component)
    if (!allowedByte(c))
      return "a character other than ASCII letters, digits, \".\", \"_\" and \"-\"";
  if (component.front() == '.' || component.front() == '-')
    return "a component that starts with \".\" or \"-\"";
  if (component.back() == '.' || component.ends_with(".lock"))
    return "a component that ends in \".\" or \".lock\"";
  if (component.find("..") != std::string_view::npos) return "\"..\"";
  return {};
}

}  // namespace

Status checkInboxName(std::string_view value) {
  // A bare "traps/" stops here, with a clearer text than the one for an empty component.
  if (!value.starts_with(kInboxPrefix) || value.size() == kInboxPrefix.size())
    return fail("it must be \"" + std::string(kInboxPrefix) + "\" followed by this trap's name");
  if (value.size() > kMaxInboxNameBytes)
    return fail("it is longer than " + std::to_string(kMaxInboxNameBytes) + " bytes");
  std::string_view rest = value.substr(kInboxPrefix.size());
  for (;;) {
    const auto slash = rest.find('/');
    // With no slash left, `slash` is npos and substr takes the whole rest. A trailing slash is
    // caught too: "traps/a/" gives "a", then an empty rest, which componentProblem refuses.
    const std::string problem = componentProblem(rest.substr(0, slash));
    if (!problem.empty()) return fail("it holds " + problem);
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

std::string inboxRef(std::string_view name) { return "refs/heads/" + std::string(name); }

}  // namespace ipsnare::inbox
