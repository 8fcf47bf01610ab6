// Keeps the repository password out of every text the update task prints:
// log lines, the fatal text and the server progress copied to stdout.
#pragma once

#include <string>
#include <string_view>

namespace ipsnare::repo {

// Registers a text that must never be printed (the password, the URL's
// user-info password). Empty texts are ignored. Called before any output.
void addSecret(std::string secret);

// Replaces every registered secret, and the password of every URL in the
// text (as redactUrlPassword masks it), with "xxxxx".
std::string redactSecrets(std::string_view text);

// The URL with the password of its user-info replaced by "xxxxx". Where the
// text does not read as a URL with one sure password (it does not parse, or
// an "@" stands after the authority, as when the password holds "/", "?" or
// "#"), everything between "//" and the last "@" is replaced, the user too.
std::string redactUrlPassword(std::string_view url);

// What redactUrlPassword masks in the URL (the password, or the wider part
// it masks where the password is not sure), raw, or empty.
std::string urlPassword(std::string_view url);
std::string percentDecode(std::string_view text);

namespace testing {
void clearSecrets();
}

}  // namespace ipsnare::repo
