// The start-up checks against the remote, each failure read through the
// operator's table.
#include "repo/startup_checks.hpp"

#include "git/redact.hpp"
#include "repo/list_update.hpp"

namespace ipsnare::repo {
namespace {

using Verdict = RemoteFinding::Verdict;

RemoteFinding fromText(const OperatorText& text, FailureCause cause) {
  return {text.settingsMistake ? Verdict::Mistake : Verdict::Passing, text.text, cause};
}

RemoteFinding fromGit(const git::GitError& error, const UpdateSettings& settings) {
  return fromText(describeGitFailure(error, settings), causeOf(error));
}

std::string repoShown(const UpdateSettings& s) {
  return "GIT_REPO '" + git::redactUrlPassword(s.url) + "'";
}

}  // namespace

RemoteFinding checkClone(git::Engine& engine, const UpdateSettings& settings,
                         budget::CycleBudget& budget) {
  const auto cloned = engine.clone(budget, settings.remote.url);
  if (!cloned) return fromGit(cloned.failure(), settings);
  return {Verdict::Ok,
          repoShown(settings) + ": cloned" +
              (settings.remote.credentials.present()
                   ? " with the credentials of GIT_USER '" + settings.remote.credentials.user + "'"
                   : " without credentials")};
}

std::vector<RemoteFinding> checkBranchAndList(const git::Engine& engine, const UpdateSettings& s,
                                              budget::CycleBudget& budget) {
  std::vector<RemoteFinding> findings;
  const auto pulled = engine.pull(budget, s.branch);
  if (!pulled) {
    findings.push_back(fromGit(pulled.failure(), s));
    return findings;
  }
  findings.push_back({Verdict::Ok, "GIT_BRANCH '" + s.branch + "': found in " + repoShown(s)});

  const auto listProblem = [&](const FileProblem& problem) {
    findings.push_back(fromText(describeListProblem(problem.problem, s, problem.detail),
                                FailureCause::ListUnusable));
    return findings;
  };
  const auto gitFailed = [&](const git::GitError& error) {
    findings.push_back(fromGit(error, s));
    return findings;
  };
  auto tip = engine.localTip(budget, s.branch);
  if (!tip) return gitFailed(tip.failure());
  auto tree = engine.treeOf(budget, *tip);
  if (!tree) return gitFailed(tree.failure());
  const auto file = readListFile(engine, budget, *tree, s.repoFile);
  if (!file) return gitFailed(file.failure());
  if (file->problem) return listProblem(*file->problem);
  const auto decoded = decodeList(s.repoFile, *file->content);
  if (!decoded) return listProblem({ListProblem::DoesNotDecode, decoded.error()});
  findings.push_back({Verdict::Ok, "REPO_FILE '" + s.repoFile + "': a list of " +
                                       std::to_string(decoded->size()) +
                                       (decoded->size() == 1 ? " entry" : " entries") +
                                       " on branch '" + s.branch + "'"});
  return findings;
}

}  // namespace ipsnare::repo
