// The git operations of the update task over libgit2: clone, pull (fetch and
// fast-forward), read a file at a branch tip, stage, commit, push, and the
// fetch-and-reset that a retried push needs. Errors come back as Results
// whose texts never hold the password.
#pragma once

#include <git2.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "repo/git_handles.hpp"
#include "repo/remote_access.hpp"
#include "result/result.hpp"

namespace ipsnare::repo::git {

// HTTP basic credentials, offered only when both parts are non-empty and
// only to the endpoint they are bound to.
using Credentials = BoundCredentials;

// git_libgit2_init, once per process.
void initLibrary();

// Clones url into path (non-bare, remote "origin", default branch checked
// out), copying the server's progress messages to standard output.
Result<Repository> cloneRepository(const std::string& url, const std::string& path,
                                   const Credentials& credentials);

// The remote "origin" of the working copy. Look it up once and keep it:
// libgit2 1.5 (with PCRE2) leaks the match data of a configuration search
// on every lookup, about 225 KB, which a process that fetches and pushes
// every minute for years cannot afford.
Result<Remote> lookupOrigin(git_repository* repo);

// Fetches "refs/heads/<branch>" from "origin" and fast-forwards the local
// branch of that name and the working files; the local branch is made (and
// checked out) when the clone did not make it. Up-to-date is success;
// diverged history is an error.
Status pull(git_repository* repo, git_remote* origin, const std::string& branch,
            const Credentials& credentials);

// Fetches "refs/heads/<branch>" from "origin" and answers its commit id.
Result<git_oid> fetchRemoteTip(git_repository* repo, git_remote* origin,
                               const std::string& branch, const Credentials& credentials);

// Moves the current branch, the index and the working files to the commit.
Status resetHard(git_repository* repo, const git_oid& commit);

// The commit at the tip of the local branch of that name.
Result<git_oid> localBranchTip(git_repository* repo, const std::string& branch);

// An entry of a commit's tree, known without loading its content.
struct TreeFile {
  git_oid id{};
  git_filemode_t mode = GIT_FILEMODE_UNREADABLE;
  std::size_t size = 0;  // of a blob (file or link), from its object header
};

// The entry at path in the tree of the commit; a blob's size is read from
// the object's header, not by loading it.
Result<TreeFile> treeFileAtCommit(git_repository* repo, const git_oid& commit,
                                  const std::string& path);

// The content of the regular file (mode 100644 or 100755) at path in the
// tree of the commit. A link, a folder or a submodule is refused, and so is
// a blob over maxBytes, before it is loaded.
Result<std::string> readFileAtCommit(git_repository* repo, const git_oid& commit,
                                     const std::string& path, std::size_t maxBytes);

// Stages the file at path (relative to the working copy's root).
Status stagePath(git_repository* repo, const std::string& path);

// Commits on the local branch with every changed or deleted tracked file
// staged too, as author and committer name/email at the local time.
Result<git_oid> commitAll(git_repository* repo, const std::string& branch,
                          const std::string& message, const std::string& name,
                          const std::string& email);

enum class PushOutcome {
  Pushed,
  Rejected,  // non-fast-forward, or the server refused the reference
  Failed,    // anything else (credentials, connection, ...)
};

struct PushResult {
  PushOutcome outcome = PushOutcome::Failed;
  std::string message;
};

// Pushes "refs/heads/<branch>:refs/heads/<branch>" to "origin", copying the
// server's progress messages to standard output.
PushResult push(git_remote* origin, const std::string& branch, const Credentials& credentials);

// The text of libgit2's last error for rc, with secrets redacted.
std::string lastErrorText(int rc);

}  // namespace ipsnare::repo::git
