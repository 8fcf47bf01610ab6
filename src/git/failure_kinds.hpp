// What a failed run of git was, read from git's own lines on its standard
// error (LC_ALL=C, git 2.39 with Debian's libcurl): each kind comes from one
// exact line shape, matched on its fixed words only. The parts in between
// (URLs, refs, host names) are never searched, and the server's own text
// ("remote: " lines, an error page) never reaches the reading, so a word in
// a repository's name or in a proxy's page cannot pass for git's verdict.
#pragma once

#include <string>
#include <string_view>

#include "git/redact.hpp"
#include "result/result.hpp"

namespace ipsnare::git {

// The line the runner's credential helper prints when git asks it for
// another scheme or host than the remote's.
inline constexpr std::string_view kCredentialsNotOffered = "ipsnare-credentials: none for ";

struct GitReading {
  FailureKind kind = FailureKind::Other;
  bool stalled = false;           // curl's low-speed limit ended the transfer
  bool plainHttpRefused = false;  // curl would not follow a redirect to plain http
};

// The first of git's lines that names a kind decides.
GitReading readFailure(std::string_view err);

// The kind of a reference refusal in a push, from the summary of its
// porcelain line: "[rejected] (fetch first)" is a moved branch,
// "[remote rejected] (pre-receive hook declined)" a hook.
FailureKind pushRefusalKind(std::string_view summary);

// git's reason: its "fatal:"/"error:" lines without the prefix, otherwise
// its last line.
std::string reasonOf(std::string_view err);

// "<step>: <git's reason>" (masked) with the kind git's lines name.
Error classify(const std::string& step, std::string_view err, int status, const Secrets& secrets);

}  // namespace ipsnare::git
