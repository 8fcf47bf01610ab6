// Keeps the repository's credentials out of every text the update task
// prints: log lines, the fatal text and the server's progress copied to
// standard output. A password is masked where it stands as one, in each
// form git or a server can echo it in (a URL's user-info, "user:password",
// a Basic header, base64 and percent-encoded spellings, git's
// "password=" line), and nowhere else: a password that happens to be part of
// other text ("lab" in ".../lablist.git") leaves that text as it is, so the
// mask neither garbles it nor shows where the password is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "git/remote_access.hpp"

namespace ipsnare::git {

// The texts that must never be printed. The update task owns one, fills it
// before any output, and hands it to whoever prints: the git runner, the
// progress writer, the fatal and the config-error paths. Filled before it
// is shared, then only read.
class Secrets {
 public:
  // The remote's credentials (as GIT_USER and GIT_PASS give them, or as the
  // user-info of GIT_REPO does) and GIT_REPO as read, whose user-info may
  // spell the password encoded or in a way no URL parser reads for sure.
  void addRemote(const RemoteAccess& remote, const std::string& url);

  // Masks the password of every URL in the text (as redactUrlPassword) and
  // every form of the secrets, each with "xxxxx".
  std::string redact(std::string_view text) const;

  // For a text that must be given out before its end is known (a line
  // past its length limit): takes from the front of `text` what no text
  // still to come could complete into a form of a secret, and answers it
  // masked. What stays is shorter than the longest form, unless a form
  // ends beyond the cut: then it is given out whole, masked.
  std::string redactFront(std::string& text) const;

 private:
  // A secret where it stands: `before` and `after` are printed as they
  // are, `secret` as "xxxxx".
  struct Form {
    std::string before, secret, after;
    std::string whole() const { return before + secret + after; }
  };
  void addForm(std::string before, std::string secret, std::string after);

  std::vector<Form> forms_;  // longest first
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

}  // namespace ipsnare::git
