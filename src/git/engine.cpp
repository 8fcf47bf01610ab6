// The update task's git steps over the runner.
#include "git/engine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "git/redact.hpp"
#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::git {

namespace {

constexpr std::size_t kMaxTreeListing = 64u << 20;

GitError other(std::string message) { return {FailureKind::Other, std::move(message)}; }

std::string firstLine(const std::string& text) {
  return text.substr(0, std::min(text.find('\n'), text.size()));
}

bool isObjectId(const std::string& text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Step local(std::string name, std::vector<std::string> args) {
  Step step;
  step.name = std::move(name);
  step.args = std::move(args);
  return step;
}

// "<mode> SP <type> SP <id> TAB <name>" entries, NUL-terminated (ls-tree -z).
GitResult<std::vector<TreeEntry>> parseTree(const std::string& listing) {
  std::vector<TreeEntry> entries;
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = listing.find('\0', start);
    if (end == std::string::npos) return other("read-tree: unterminated entry");
    const std::string_view line(listing.data() + start, end - start);
    const auto tab = line.find('\t');
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (tab == std::string_view::npos || sp2 == std::string_view::npos || sp2 > tab)
      return other("read-tree: malformed entry");
    entries.push_back(
        {std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)),
         std::string(line.substr(sp2 + 1, tab - sp2 - 1)), std::string(line.substr(tab + 1))});
    start = end + 1;
  }
  return entries;
}

std::string formatTree(const std::vector<TreeEntry>& entries) {
  std::string text;
  for (const auto& e : entries) {
    text += e.mode + " " + e.type + " " + e.id + "\t" + e.name;
    text += '\0';
  }
  return text;
}

std::size_t folderBytes(const std::string& path) {
  std::size_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      const auto size = it->file_size(sizeError);
      if (!sizeError) total += size;
    }
  }
  return total;
}

}  // namespace

std::string modeName(const std::string& mode) {
  if (mode == "120000") return "a symbolic link (mode 120000)";
  if (mode == "040000") return "a folder (mode 040000)";
  if (mode == "160000") return "a submodule (mode 160000)";
  return "of mode " + mode;
}

bool isRegularFile(const std::string& mode) { return mode == "100644" || mode == "100755"; }

GitStatus Engine::clone(budget::CycleBudget& budget, const std::string& url) const {
  Step step =
      local("clone", {"clone", "--progress", "--no-checkout", "--depth", "1", "--filter=blob:none",
                      "--no-tags", "-c", "core.logAllRefUpdates=false", "-c", "gc.auto=0", "-c",
                      "maintenance.auto=false", "-c", "fetch.writeCommitGraph=false", "--", url,
                      runner_.folder()});
  step.inRepository = false;
  step.remote = true;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  clonedBytes_ = folderBytes(runner_.folder() + "/.git");
  return Done{};
}

GitStatus Engine::refresh(budget::CycleBudget& budget, const std::string& url,
                          const std::string& branch) const {
  const std::string next = runner_.folder() + ".next";
  std::error_code ignored;
  std::filesystem::remove_all(next, ignored);
  Step step =
      local("clone", {"clone", "--no-checkout", "--depth", "1", "--filter=blob:none", "--no-tags",
                      "--single-branch", "--branch", branch, "-c", "core.logAllRefUpdates=false",
                      "-c", "gc.auto=0", "-c", "maintenance.auto=false", "--", url, next});
  step.inRepository = false;
  step.remote = true;
  auto ran = runner_.check(budget, step);
  if (ran) {
    const std::string current = runner_.folder() + "/.git";
    const std::string fresh = next + "/.git";
    if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, fresh.c_str(), RENAME_EXCHANGE) != 0)
      ran = other(sys::callFailure("rename", fresh, errno));
  }
  std::filesystem::remove_all(next, ignored);
  if (!ran) return ran.failure();
  clonedBytes_ = folderBytes(runner_.folder() + "/.git");
  return Done{};
}

GitResult<ObjectId> Engine::localTip(budget::CycleBudget& budget, const std::string& branch) const {
  auto ran = runner_.run(budget, local("rev-parse", {"rev-parse", "-q", "--verify",
                                                     "refs/heads/" + branch + "^{commit}"}));
  if (!ran) return ran.failure();
  if (ran->status != 0) return other("rev-parse: no local branch " + branch);
  return firstLine(ran->out);
}

GitResult<ObjectId> Engine::fetchTip(budget::CycleBudget& budget, const std::string& branch) const {
  const std::string tracking = "refs/remotes/origin/" + branch;
  Step step = local("fetch", {"fetch", "--progress", "--no-tags", "--no-write-fetch-head"});
  // A branch without a local tip comes as its tip alone; otherwise what is
  // new since that tip, so that the fast-forward can be told.
  if (!localTip(budget, branch)) {
    step.args.push_back("--depth");
    step.args.push_back("1");
  }
  step.args.insert(step.args.end(), {"origin", "+refs/heads/" + branch + ":" + tracking});
  step.remote = true;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  auto tip = runner_.run(
      budget, local("rev-parse", {"rev-parse", "-q", "--verify", tracking + "^{commit}"}));
  if (!tip) return tip.failure();
  if (tip->status != 0)
    return GitError{FailureKind::BranchNotFound, "fetch: no branch " + branch + " on the remote"};
  return firstLine(tip->out);
}

GitStatus Engine::pull(budget::CycleBudget& budget, const std::string& branch) const {
  auto before = localTip(budget, branch);
  auto tip = fetchTip(budget, branch);
  if (!tip) return tip.failure();
  if (before && *before == *tip) return Done{};
  if (before) {
    auto ancestor =
        runner_.run(budget, local("merge-base", {"merge-base", "--is-ancestor", *before, *tip}));
    if (!ancestor) return ancestor.failure();
    if (ancestor->status == 1)
      return GitError{
          FailureKind::Other,
          "non-fast-forward update: the local branch has diverged from refs/heads/" + branch};
    if (ancestor->status != 0)
      return classify("merge-base", ancestor->err, ancestor->status, runner_.secrets());
  }
  if (auto moved = resetBranch(budget, branch, *tip); !moved) return moved;
  auto head = runner_.check(
      budget, local("symbolic-ref", {"symbolic-ref", "HEAD", "refs/heads/" + branch}));
  if (!head) return head.failure();
  return Done{};
}

GitStatus Engine::resetBranch(budget::CycleBudget& budget, const std::string& branch,
                              const ObjectId& commit) const {
  auto ran =
      runner_.check(budget, local("update-ref", {"update-ref", "refs/heads/" + branch, commit}));
  if (!ran) return ran.failure();
  return Done{};
}

GitResult<ObjectId> Engine::treeOf(budget::CycleBudget& budget, const ObjectId& commit) const {
  auto ran =
      runner_.check(budget, local("rev-parse", {"rev-parse", "--verify", commit + "^{tree}"}));
  if (!ran) return ran.failure();
  return firstLine(ran->out);
}

GitResult<std::vector<TreeEntry>> Engine::readTree(budget::CycleBudget& budget,
                                                   const ObjectId& tree) const {
  Step step = local("ls-tree", {"ls-tree", "-z", "--full-tree", tree});
  step.maxOutput = kMaxTreeListing;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  return parseTree(ran->out);
}

GitResult<TreeEntry> Engine::entryAt(budget::CycleBudget& budget, const ObjectId& tree,
                                     const std::vector<std::string>& components,
                                     const PathRefusal& refuse) const {
  ObjectId current = tree;
  for (std::size_t depth = 0; depth < components.size(); ++depth) {
    auto entries = readTree(budget, current);
    if (!entries) return entries.failure();
    const auto found = std::find_if(entries->begin(), entries->end(), [&](const TreeEntry& e) {
      return e.name == components[depth];
    });
    if (found == entries->end()) return TreeEntry{};
    if (depth + 1 == components.size()) return *found;
    if (found->mode != "040000") return other(refuse(depth, found->mode));
    current = found->id;
  }
  return TreeEntry{"040000", "tree", tree, ""};
}

GitResult<std::size_t> Engine::blobSize(budget::CycleBudget& budget, const ObjectId& blob) const {
  Step step = local("cat-file", {"cat-file", "-s", blob});
  step.remote = true;  // a blob left on the remote is fetched first
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  try {
    return static_cast<std::size_t>(std::stoull(firstLine(ran->out)));
  } catch (...) {
    return other("cat-file: no size for " + blob);
  }
}

GitResult<std::string> Engine::readBlob(budget::CycleBudget& budget, const ObjectId& blob,
                                        std::size_t maxBytes) const {
  Step step = local("cat-file", {"cat-file", "blob", blob});
  step.remote = true;
  step.maxOutput = maxBytes;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  return std::move(ran->out);
}

GitResult<ObjectId> Engine::writeBlob(budget::CycleBudget& budget,
                                      const std::string& content) const {
  Step step = local("hash-object", {"hash-object", "-w", "--stdin", "--no-filters"});
  step.input = content;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  return firstLine(ran->out);
}

GitResult<ObjectId> Engine::changeSubtree(budget::CycleBudget& budget, const ObjectId& tree,
                                          const FileChange& change, std::size_t depth) const {
  std::vector<TreeEntry> entries;
  if (!tree.empty()) {
    auto read = readTree(budget, tree);
    if (!read) return read.failure();
    entries = std::move(*read);
  }
  const std::string& name = change.components[depth];
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const TreeEntry& e) { return e.name == name; });
  const bool last = depth + 1 == change.components.size();
  TreeEntry entry;
  if (last) {
    if (found != entries.end() && !isRegularFile(found->mode))
      return other(change.refuse(depth, found->mode));
    entry = {found != entries.end() ? found->mode : "100644", "blob", change.blob, name};
  } else {
    ObjectId below;
    if (found != entries.end()) {
      if (found->mode != "040000") return other(change.refuse(depth, found->mode));
      below = found->id;
    }
    auto sub = changeSubtree(budget, below, change, depth + 1);
    if (!sub) return sub;
    entry = {"040000", "tree", *sub, name};
  }
  if (found != entries.end())
    *found = entry;
  else
    entries.push_back(entry);
  // Entries the cycle never reads may be missing here (partial clone).
  Step step = local("mktree", {"mktree", "-z", "--missing"});
  step.input = formatTree(entries);
  auto made = runner_.check(budget, step);
  if (!made) return made.failure();
  return firstLine(made->out);
}

GitResult<ObjectId> Engine::changeTree(budget::CycleBudget& budget, const ObjectId& tree,
                                       const std::vector<FileChange>& changes) const {
  ObjectId current = tree;
  for (const auto& change : changes) {
    if (change.components.empty()) return other("write: empty path");
    auto next = changeSubtree(budget, current, change, 0);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

GitResult<ObjectId> Engine::commit(budget::CycleBudget& budget, const std::string& branch,
                                   const ObjectId& tree, const ObjectId& parent,
                                   const std::string& message, const std::string& name,
                                   const std::string& email) const {
  Step step = local("commit-tree", {"commit-tree", tree, "-p", parent});
  step.input = message;
  step.env = {{"GIT_AUTHOR_NAME", name},
              {"GIT_AUTHOR_EMAIL", email},
              {"GIT_COMMITTER_NAME", name},
              {"GIT_COMMITTER_EMAIL", email}};
  auto made = runner_.check(budget, step);
  if (!made) return made.failure();
  const ObjectId id = firstLine(made->out);
  if (!isObjectId(id)) return other("commit-tree: no commit id");
  auto moved = runner_.check(
      budget, local("update-ref", {"update-ref", "refs/heads/" + branch, id, parent}));
  if (!moved) return moved.failure();
  return id;
}

Engine::PushResult Engine::push(budget::CycleBudget& budget, const std::string& branch) const {
  const std::string ref = "refs/heads/" + branch;
  Step step = local(
      "push", {"push", "--progress", "--porcelain", "--no-verify", "origin", ref + ":" + ref});
  step.remote = true;
  auto ran = runner_.run(budget, step);
  if (!ran) return {PushOutcome::Failed, ran.failure()};
  // One line per reference: "<flag>\t<from>:<to>\t<summary> (<reason>)".
  std::size_t start = 0;
  const std::string& out = ran->out;
  while (start < out.size()) {
    std::size_t end = std::min(out.find('\n', start), out.size());
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.size() < 2 || line[1] != '\t') continue;
    const auto tab = line.find('\t', 2);
    if (tab == std::string::npos || line.substr(2, tab - 2) != ref + ":" + ref) continue;
    if (line[0] != '!') return {PushOutcome::Pushed, {}};
    const std::string summary = line.substr(tab + 1);
    std::string reason = summary;
    if (const auto open = summary.find('('); open != std::string::npos) {
      const auto close = summary.rfind(')');
      reason = summary.substr(
          open + 1,
          (close == std::string::npos || close < open ? summary.size() : close) - open - 1);
    }
    return {PushOutcome::Rejected,
            {pushRefusalKind(summary),
             runner_.secrets().redact("failed to push " + ref + ": " + reason)}};
  }
  if (ran->status == 0) return {PushOutcome::Pushed, {}};
  return {PushOutcome::Failed, runner_.failure(step, *ran)};
}

GitResult<std::size_t> Engine::maintain(budget::CycleBudget& budget, const std::string& url,
                                        const std::string& branch, std::size_t growthFactor,
                                        std::size_t slackBytes) const {
  auto tip = localTip(budget, branch);
  if (!tip) return tip.failure();
  // The history below the tip is of no use to the cycle: the tip becomes
  // the shallow boundary, so everything older is unreachable.
  const std::string gitDir = runner_.folder() + "/.git";
  {
    const std::string next = gitDir + "/shallow.ipsnare";
    sys::UniqueFd fd(
        ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return other(sys::callFailure("open", next, errno));
    if (int err = sys::writeAll(fd.get(), *tip + "\n"); err != 0)
      return other(sys::callFailure("write", next, err));
    if (::close(fd.release()) != 0) return other(sys::callFailure("close", next, errno));
    if (::rename(next.c_str(), (gitDir + "/shallow").c_str()) != 0)
      return other(sys::callFailure("rename", next, errno));
  }
  auto pruned = runner_.check(budget, local("prune", {"prune", "--expire=now"}));
  if (!pruned) return pruned.failure();
  // git 2.39 merges packs geometrically only without promisor packs; a
  // partial clone packs its loose objects instead, and the fresh clone
  // below bounds the packs.
  auto packed = runner_.check(budget, local("repack", {"repack", "-d", "-q", "--geometric=2"}));
  if (!packed) packed = runner_.check(budget, local("repack", {"repack", "-d", "-q"}));
  if (!packed) return packed.failure();
  std::size_t size = folderBytes(gitDir);
  if (size > growthFactor * clonedBytes_ + slackBytes) {
    if (auto fresh = refresh(budget, url, branch); !fresh) return fresh.failure();
    size = clonedBytes_;
  }
  return size;
}

}  // namespace ipsnare::git
