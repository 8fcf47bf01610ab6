// The list file's fetch: four runs of git. The clone is shallow and leaves
// every blob on the remote where the server allows it; the list's blob is
// fetched when it is first read.
#include "git/list_fetch.hpp"

#include <algorithm>

#include "git/engine.hpp"
#include "sys/private_folder.hpp"

namespace ipsnare::git {

namespace {

GitError other(std::string message) { return {FailureKind::Other, std::move(message)}; }

std::string joined(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& component : components) path += (path.empty() ? "" : "/") + component;
  return path;
}

// The entry "<mode> <type> <id>\t<name>\0" of ls-tree -z named `path`, or
// an entry with an empty mode when there is none.
TreeEntry entryNamed(const std::string& listing, const std::string& path) {
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = std::min(listing.find('\0', start), listing.size());
    const std::string line = listing.substr(start, end - start);
    start = end + 1;
    const auto tab = line.find('\t');
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (tab == std::string::npos || sp2 == std::string::npos || sp2 > tab) continue;
    if (line.substr(tab + 1) != path) continue;
    return {line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1),
            line.substr(sp2 + 1, tab - sp2 - 1), path};
  }
  return {};
}

}  // namespace

GitResult<FetchedList> fetchListFile(const ListFileRequest& request, const NetworkLimits& limits,
                                     const Secrets& secrets, budget::CycleBudget& budget) {
  const sys::PrivateFolder folder(request.tempDir, "ipsnare-export");
  if (folder.path().empty())
    return other("no temporary folder for the clone could be made (TMPDIR or /tmp)");
  // git's messages only: the server's progress would mix with the export.
  const GitRunner runner(request.remote, folder.path() + "/repo", limits, secrets, -1);

  Step clone;
  clone.name = "clone";
  clone.args = {"clone",
                "--no-checkout",
                "--depth",
                "1",
                "--filter=blob:none",
                "--no-tags",
                "--single-branch",
                "--branch=" + request.branch,
                "--",
                request.remote.url,
                runner.folder()};
  clone.inRepository = false;
  clone.remote = true;
  if (auto ran = runner.check(budget, clone); !ran) return ran.failure();

  // One path, read literally: no pathspec magic or pattern in a component
  // reaches git as anything but a name.
  const std::string path = joined(request.components);
  Step list;
  list.name = "ls-tree";
  list.args = {"ls-tree", "-z", "--full-tree", "HEAD", "--", path};
  list.env = {{"GIT_LITERAL_PATHSPECS", "1"}};
  auto listed = runner.check(budget, list);
  if (!listed) return listed.failure();
  const TreeEntry entry = entryNamed(listed->out, path);
  const std::string named = "the path '" + request.path + "'";
  if (entry.mode.empty())
    return FetchedList{
        FetchedList::Problem::Missing, named + " does not exist in the tree of the branch tip", {}};
  if (!isRegularFile(entry.mode))
    return FetchedList{FetchedList::Problem::NotRegular,
                       named + " is " + modeName(entry.mode) + ", not a regular file",
                       {}};

  Step size;
  size.name = "cat-file";
  size.args = {"cat-file", "-s", entry.id};
  size.remote = true;  // the blob is fetched here
  auto sized = runner.check(budget, size);
  if (!sized) return sized.failure();
  std::size_t bytes = 0;
  try {
    bytes = static_cast<std::size_t>(std::stoull(sized->out));
  } catch (...) {
    return other("cat-file: no size for " + entry.id);
  }
  if (bytes > request.maxBytes)
    return FetchedList{FetchedList::Problem::TooLarge,
                       named + " holds " + std::to_string(bytes) +
                           " bytes, more than the limit of " + std::to_string(request.maxBytes),
                       {}};

  Step read;
  read.name = "cat-file";
  read.args = {"cat-file", "blob", entry.id};
  read.maxOutput = request.maxBytes;
  auto content = runner.check(budget, read);
  if (!content) return content.failure();
  return FetchedList{FetchedList::Problem::None, {}, std::move(content->out)};
}

}  // namespace ipsnare::git
