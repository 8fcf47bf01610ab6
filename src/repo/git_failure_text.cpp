// The table of failures and the texts an operator can act on.
#include "repo/git_failure_text.hpp"

#include <algorithm>
#include <cctype>

#include "git/redact.hpp"

namespace ipsnare::repo {
namespace {

std::string quoted(const std::string& value) { return "'" + value + "'"; }

std::string repoShown(const UpdateSettings& s) {
  return "GIT_REPO " + quoted(git::redactUrlPassword(s.url));
}

bool holds(const std::string& text, const char* needle) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(needle) != std::string::npos;
}

// git names no kind for a scheme it has no transport for; its texts do.
bool unsupportedUrl(const std::string& message) {
  return (holds(message, "remote-") && holds(message, "is not a git command")) ||
         holds(message, "unable to find remote helper") ||
         (holds(message, "transport '") && holds(message, "not allowed")) ||
         (holds(message, "protocol") && holds(message, "not supported"));
}

}  // namespace

OperatorText describeGitFailure(const git::GitError& error, const UpdateSettings& s) {
  const std::string& why = error.message;
  using git::FailureKind;
  switch (error.kind) {
    case FailureKind::AuthenticationRefused:
      return {true, "GIT_USER " + quoted(s.remote.credentials.user) +
                        " and GIT_PASS: the remote at " + repoShown(s) +
                        " refused these credentials (" + why +
                        "); correct GIT_USER and GIT_PASS, or give this user access to the "
                        "repository"};
    case FailureKind::NoCredentials:
      if (s.remote.credentials.present())
        return {true, repoShown(s) + ": a host the credentials are not for asked for a login (" +
                          why +
                          "); set GIT_REPO to the repository's own address, not one that "
                          "redirects elsewhere"};
      return {true, repoShown(s) +
                        " asks for a login and none is offered (GIT_USER or GIT_PASS is "
                        "empty): set both GIT_USER and GIT_PASS (" +
                        why + ")"};
    case FailureKind::RepositoryNotFound:
      return {true, repoShown(s) + ": no repository there (" + why +
                        "); correct the URL, or check that this user may see the repository"};
    case FailureKind::BranchNotFound:
      return {true, "GIT_BRANCH " + quoted(s.branch) + ": no such branch in " + repoShown(s) +
                        " (" + why + "); set it to the branch that holds the list"};
    case FailureKind::Unreachable:
      return {false, repoShown(s) + " could not be reached (" + why + "); this may pass"};
    case FailureKind::NonFastForward: return {false, why};
    case FailureKind::PlainHttpRedirect:
      // Trying again meets the same redirect: the address must change.
      return {true, repoShown(s) + ": " + why +
                        "; set GIT_REPO to the https address the repository is served at"};
    case FailureKind::Other: break;
  }
  if (unsupportedUrl(why))
    return {true, repoShown(s) + " is no URL git can fetch from (" + why +
                      "); use the repository's https:// (or http://) URL"};
  if (holds(why, "does not exist"))
    return {true, repoShown(s) + ": no repository there (" + why + "); correct the URL"};
  return {false, why};
}

FailureCause causeOf(const git::GitError& error) {
  switch (error.kind) {
    case FailureKind::AuthenticationRefused:
    case FailureKind::NoCredentials: return FailureCause::LoginRefused;
    case FailureKind::RepositoryNotFound: return FailureCause::RepositoryMissing;
    case FailureKind::BranchNotFound: return FailureCause::BranchMissing;
    case FailureKind::Unreachable: return FailureCause::Unreachable;
    case FailureKind::Other: return FailureCause::WorkingCopy;
    default: return FailureCause::Other;
  }
}

OperatorText describeListProblem(ListProblem problem, const UpdateSettings& s,
                                 const std::string& detail) {
  // The detail is the text a cycle gives for the same finding.
  const std::string named = "REPO_FILE " + quoted(s.repoFile) + " on branch " + quoted(s.branch) +
                            " of " + repoShown(s) + ": " + detail;
  switch (problem) {
    case ListProblem::PathRefused:
      return {true, detail + "; set REPO_FILE to the list's path inside the repository"};
    case ListProblem::Missing:
      return {true, named +
                        "; set REPO_FILE to the list's path in the repository, or commit the "
                        "list there"};
    case ListProblem::NotRegular: return {true, named + "; set REPO_FILE to the list file itself"};
    case ListProblem::TooLarge: return {true, named + "; the list must be split or shortened"};
    case ListProblem::DoesNotDecode:
      return {true, named +
                        "; correct the file, or the extension of REPO_FILE that chooses its "
                        "format"};
  }
  return {true, named};
}

}  // namespace ipsnare::repo
