// Keeps the repository password out of every text the update task prints:
// log lines, the fatal text and the server progress copied to stdout.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ipsnare::git {

// The texts that must never be printed (the password, the URL's user-info
// password). The update task owns one, fills it before any output, and hands
// it to whoever prints: the git runner, the progress writer, the fatal and
// the config-error paths. Filled before it is shared, then only read.
class Secrets {
 public:
  // Empty texts are ignored.
  void add(std::string secret);

  // The password, the URL's user-info password raw and percent-decoded.
  void addRemote(const std::string& password, const std::string& url);

  // Replaces every secret, and the password of every URL in the text (as
  // redactUrlPassword masks it), with "xxxxx".
  std::string redact(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
};

// The passwords of the URLs in the text masked, for texts printed where
// no secret is known (settings checked before the update task starts).
std::string redactUrlPasswords(std::string_view text);

// The URL with the password of its user-info replaced by "xxxxx". Where the
// text does not read as a URL with one sure password (it does not parse, or
// an "@" stands after the authority, as when the password holds "/", "?" or
// "#"), everything between "//" and the last "@" is replaced, the user too.
std::string redactUrlPassword(std::string_view url);

// What redactUrlPassword masks in the URL (the password, or the wider part
// it masks where the password is not sure), raw, or empty.
std::string urlPassword(std::string_view url);

// The URL's user-info cannot be read with certainty (the password holds an
// unencoded "/", "?", "#", "@" or a blank, or the URL does not parse): what
// redactUrlPassword masks from "//" to the last "@".
bool urlUserInfoIsAmbiguous(std::string_view url);
std::string percentDecode(std::string_view text);

}  // namespace ipsnare::git
