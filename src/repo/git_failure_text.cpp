// The table of failures and the texts an operator can act on.
#include "repo/git_failure_text.hpp"

#include "git/redact.hpp"

namespace ipsnare::repo {
namespace {

// Adds the quotes without escaping anything, so an empty setting still shows, as ''.
std::string quoted(const std::string& value) { return "'" + value + "'"; }

// Every text here that shows the repository's URL takes it from this helper, so the URL passes
// through redactUrlPassword before it reaches the log or the --check output. Using s.url directly
// in a message would bypass that.
std::string repoShown(const UpdateSettings& s) {
  return "GIT_REPO " + quoted(git::redactUrlPassword(s.url));
}

}  // namespace

// Picks the text by error.kind alone; error.message is only inserted, unchanged, as the reason.
// The first member of each result is settingsMistake: true where an operator has to change
// something before another try can succeed, false where the same settings may work later. GIT_USER
// is shown with its value, GIT_PASS by name only, and a new text must keep to that.
OperatorText describeGitFailure(const git::GitError& error, const UpdateSettings& s) {
  const std::string& why = error.message;
  using git::FailureKind;
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without a case. Until it gets one, such a kind ends at the last return.
  switch (error.kind) {
    case FailureKind::AuthenticationRefused:
      return {true, "GIT_USER " + quoted(s.remote.credentials.user) +
                        " and GIT_PASS: the remote at " + repoShown(s) +
                        " refused these credentials (" + why +
                        "); correct GIT_USER and GIT_PASS, or give this user access to the "
                        "repository"};
    case FailureKind::NoCredentials:
      // Two causes share this kind. With both credentials set, the login came from a host they are
      // not bound to, so the address is what needs changing. This test must stay ahead of the
      // return below, which would tell the operator to set values that are already set.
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
    case FailureKind::UnsupportedUrl:
      return {true, repoShown(s) + " is no URL git can fetch from (" + why +
                        "); use the repository's https:// (or http://) URL"};
    // False here keeps an outage from counting as a settings mistake, which would end --check with
    // status 78.
    case FailureKind::Unreachable:
      return {false, repoShown(s) + " could not be reached (" + why +
                         "); this may pass, the service tries again when it restarts"};
    case FailureKind::ServerError:
      return {false, repoShown(s) + " answered with a server error (" + why +
                         "); this may pass, the service tries again when it restarts"};
    case FailureKind::PlainHttpRedirect:
      // Trying again meets the same redirect: the address must change.
      return {true, repoShown(s) + ": " + why +
                        "; set GIT_REPO to the https address the repository is served at"};
    case FailureKind::CertificateUntrusted:
      // Nothing on this host changes by itself: the operator has to trust
      // the authority that signed the server's certificate.
      return {true, repoShown(s) +
                        ": the server's certificate is not signed by an authority this host "
                        "trusts (" +
                        why +
                        "); if the server uses a private certificate authority, add it to the "
                        "system's store (update-ca-certificates) or name its file in "
                        "GIT_SSL_CAINFO or SSL_CERT_FILE for the service"};
    case FailureKind::HostNameMismatch:
      return {true, repoShown(s) + ": the server's certificate is for another host name (" + why +
                        "); set GIT_REPO to a host name the certificate names"};
    // These kinds point to no single setting, so they leave the switch and come back as the bare
    // message with settingsMistake false.
    case FailureKind::NonFastForward:
    case FailureKind::HookDeclined:
    case FailureKind::Other: break;
  }
  return {false, why};
}

// Every result has settingsMistake true, even for a list that is missing or does not decode, since
// it takes a change to the settings or to the repository to cure it.
OperatorText describeListProblem(ListProblem problem, const UpdateSettings& s,
                                 const std::string& detail) {
  // The detail is the text a cycle gives for the same finding.
  const std::string named = "REPO_FILE " + quoted(s.repoFile) + " on branch " + quoted(s.branch) +
                            " of " + repoShown(s) + ": " + detail;
  switch (problem) {
    // The only case that leaves out the prefix built above, so detail has to name the path by
    // itself.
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
  // Reached only by a value outside the cases above; it still names the file, branch and
  // repository, but gives no advice.
  return {true, named};
}

}  // namespace ipsnare::repo
