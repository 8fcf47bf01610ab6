// The start-up checks against the remote, each failure read through the
// operator's table.
#include "repo/startup_checks.hpp"

#include "blacklist/blacklist.hpp"
#include "git/redact.hpp"
#include "repo/working_copy.hpp"

namespace ipsnare::repo {
namespace {

using Verdict = RemoteFinding::Verdict;

RemoteFinding fromText(const OperatorText& text) {
  return {text.settingsMistake ? Verdict::Mistake : Verdict::Passing, text.text};
}

// Uses the same describeGitFailure text as a failed update cycle, so a failure reads alike at
// start-up and later.
RemoteFinding fromGit(const git::GitError& error, const UpdateSettings& settings) {
  return fromText(describeGitFailure(error, settings));
}

// Shows the URL from the settings with its password masked, not the remote's URL that the clone is
// given.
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

// Each step needs the one before: the pull leaves the local branch at the fetched tip, the tip
// gives the tree, and the tree gives the entry and its blob. Full success yields two Ok findings,
// one for the branch and one for the list; a list failure still comes after the branch's Ok.
std::vector<RemoteFinding> checkBranchAndList(const git::Engine& engine, const UpdateSettings& s,
                                              budget::CycleBudget& budget) {
  std::vector<RemoteFinding> findings;
  const auto pulled = engine.pull(budget, s.branch);
  if (!pulled) {
    findings.push_back(fromGit(pulled.failure(), s));
    return findings;
  }
  findings.push_back({Verdict::Ok, "GIT_BRANCH '" + s.branch + "': found in " + repoShown(s)});

  // Adds the failure as the last finding and hands back the whole list, so a failed check below
  // can end the function with one return.
  const auto listProblem = [&](ListProblem problem, const std::string& detail) {
    findings.push_back(fromText(describeListProblem(problem, s, detail)));
    return findings;
  };
  const auto gitFailed = [&](const git::GitError& error) {
    findings.push_back(fromGit(error, s));
    return findings;
  };
  const auto components = componentsInside("REPO_FILE", s.repoFile);
  if (!components) return listProblem(ListProblem::PathRefused, components.error());
  // Without a component there is no entry to look up, and the size() - 1 further down would wrap
  // around.
  if (components->empty())
    return listProblem(ListProblem::NotRegular,
                       "the path '" + s.repoFile + "' is the repository's root folder");
  auto tip = engine.localTip(budget, s.branch);
  if (!tip) return gitFailed(tip.failure());
  auto tree = engine.treeOf(budget, *tip);
  if (!tree) return gitFailed(tree.failure());
  // Filled by refuse, and read after entryAt to see whether the lookup stopped because of what the
  // tree holds.
  std::string refused;
  // Depth counts components from 0. For "lists/ban.json", depth 0 reports 'lists' as not a folder,
  // and depth 1 reports the whole setting as not a regular file.
  const auto refuse = [&](std::size_t depth, const std::string& mode) {
    const bool last = depth + 1 == components->size();
    std::string path;
    for (std::size_t i = 0; i <= depth; ++i) path += (i ? "/" : "") + (*components)[i];
    refused = "the path '" + (last ? s.repoFile : path) + "' is " + git::modeName(mode) +
              (last ? ", not a regular file" : ", not a folder");
    return refused;
  };
  const auto entry = engine.entryAt(budget, *tree, *components, refuse);
  if (!entry) {
    // A refused path and a failure of git both arrive as a failed entry. Only the first has left a
    // text in refused, and it must be reported as a problem with the list, not with git.
    if (!refused.empty()) return listProblem(ListProblem::NotRegular, refused);
    return gitFailed(entry.failure());
  }
  // An empty mode means that no entry stands at the path, so this has to come before the check for
  // a regular file, which would report a missing file as the wrong kind.
  if (entry->mode.empty())
    return listProblem(ListProblem::Missing, "the path '" + s.repoFile +
                                                 "' does not exist in the tree of the branch tip");
  if (!git::isRegularFile(entry->mode))
    return listProblem(ListProblem::NotRegular, refuse(components->size() - 1, entry->mode));
  // Asking for the size first lets the finding name the real byte count without loading the blob.
  // A file of exactly the limit passes.
  const auto size = engine.blobSize(budget, entry->id);
  if (!size) return gitFailed(size.failure());
  if (*size > blacklist::kMaxListFileBytes)
    return listProblem(ListProblem::TooLarge, "the path '" + s.repoFile + "' holds " +
                                                  std::to_string(*size) +
                                                  " bytes, more than the limit of " +
                                                  std::to_string(blacklist::kMaxListFileBytes));
  const auto content = engine.readBlob(budget, entry->id, blacklist::kMaxListFileBytes);
  if (!content) return gitFailed(content.failure());
  // The file name goes along because it decides the format. The decoded entries serve only for the
  // count below, and an empty list that decodes is Ok with "0 entries".
  const auto decoded = blacklist::decodeBlacklist(s.repoFile, *content);
  if (!decoded) return listProblem(ListProblem::DoesNotDecode, decoded.error());
  findings.push_back({Verdict::Ok, "REPO_FILE '" + s.repoFile + "': a list of " +
                                       std::to_string(decoded->size()) +
                                       (decoded->size() == 1 ? " entry" : " entries") +
                                       " on branch '" + s.branch + "'"});
  return findings;
}

}  // namespace ipsnare::repo
