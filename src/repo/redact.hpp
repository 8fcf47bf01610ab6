// Keeps the repository password out of every text the update task prints:
// log lines, the fatal text and the server progress copied to stdout.
#pragma once

#include <string>
#include <string_view>

namespace ipsnare::repo {

// Registers a text that must never be printed (the password, the URL's
// user-info password). Empty texts are ignored. Called before any output.
void addSecret(std::string secret);

// Replaces every registered secret, and the password of any URL user-info
// ("scheme://user:password@"), with "xxxxx".
std::string redactSecrets(std::string_view text);

// The URL with the password of its user-info replaced by "xxxxx".
std::string redactUrlPassword(std::string_view url);

// The password of the URL's user-info, raw and percent-decoded, or empty.
std::string urlPassword(std::string_view url);
std::string percentDecode(std::string_view text);

namespace testing {
void clearSecrets();
}

}  // namespace ipsnare::repo
