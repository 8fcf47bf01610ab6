// The update task's git steps over the runner.
#include "git/engine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "git/object_batch.hpp"
#include "git/raw_tree.hpp"
#include "git/redact.hpp"
#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::git {

namespace {

// Drives git as a series of child processes: each operation builds a Step, hands it to the runner,
// and turns the output or exit status into a value or a GitError. A cycle's edits go bottom up,
// blobs first, then the trees above them, then a commit that moves the branch, then the push, so a
// reference never points at an object not yet stored. Reads and edits work on object ids, not on
// files in the folder; only keepIndexAt fills the index and checks files out. clone and refresh
// record the size of the fresh object store in clonedBytes_, and maintain measures growth against
// it.
GitError other(std::string message) { return {FailureKind::Other, std::move(message)}; }

// Without a line feed, find gives npos and the minimum falls back to the whole text; empty text
// stays empty.
std::string firstLine(const std::string& text) {
  return text.substr(0, std::min(text.find('\n'), text.size()));
}

// Full lowercase ids only, 40 digits for SHA-1 or 64 for SHA-256. Abbreviations and reference
// names fail, which lets changeTree derive the binary id length from the text.
bool isObjectId(const std::string& text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Fills only the name and arguments; callers that need the network, standard input or an output
// cap set those fields themselves.
Step local(std::string name, std::vector<std::string> args) {
  Step step;
  step.name = std::move(name);
  step.args = std::move(args);
  return step;
}

// Trees larger than this are refused rather than read: a root of a million
// entries with short names is about 35 MB, and the cycle holds a tree once
// (with the slack of its growth while it is read).
constexpr std::size_t kMaxTreeBytes = 256u << 20;

// Writes the file's whole new content beside it and renames it into place.
GitStatus replaceFile(const std::string& path, const std::string& content) {
  // The temporary file sits in the same folder so that the rename stays within one filesystem and
  // replaces the old file in one step. A leftover from an interrupted run is truncated and used
  // again, and O_NOFOLLOW refuses a symbolic link at that name.
  const std::string next = path + ".ipsnare";
  sys::UniqueFd fd(
      ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return other(sys::callFailure("open", next, errno));
  if (int err = sys::writeAll(fd.get(), content); err != 0)
    return other(sys::callFailure("write", next, err));
  // Closed by hand because close can report a late write error, and the rename must not happen
  // after one.
  if (::close(fd.release()) != 0) return other(sys::callFailure("close", next, errno));
  if (::rename(next.c_str(), path.c_str()) != 0)
    return other(sys::callFailure("rename", next, errno));
  return Done{};
}

// A line of an ignore or sparse-checkout file that matches the one path
// from the top: its pattern characters escaped. Nothing for a path no line
// can hold.
std::optional<std::string> anchoredPattern(const std::string& path) {
  if (path.find('\n') != std::string::npos || path.find('\r') != std::string::npos)
    return std::nullopt;
  std::string line = "/";
  for (const char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ' ') line += '\\';
    line += c;
  }
  return line + "\n";
}

// A best-effort sum of file lengths: a missing folder gives 0, a file whose size can't be read is
// skipped, and an error while walking ends the sum with what was counted so far.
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

// Expects the six-digit form: a raw tree's "40000" would fall through to the last line, so
// editTree passes modes through canonicalMode first.
std::string modeName(const std::string& mode) {
  if (mode == "120000") return "a symbolic link (mode 120000)";
  if (mode == "040000") return "a folder (mode 040000)";
  if (mode == "160000") return "a submodule (mode 160000)";
  return "of mode " + mode;
}

bool isRegularFile(const std::string& mode) { return mode == "100644" || mode == "100755"; }

// Fetches the tip commit and its trees but no blobs; git fetches those when they are first read.
// The "-c" settings are stored in the new repository and so hold for later commands too: without
// reflogs, for instance, no old tip stays reachable when maintain prunes.
GitStatus Engine::clone(budget::CycleBudget& budget, const std::string& url) {
  Step step =
      local("clone", {"clone", "--progress", "--no-checkout", "--depth", "1", "--filter=blob:none",
                      "--no-tags", "-c", "core.logAllRefUpdates=false", "-c", "gc.auto=0", "-c",
                      "maintenance.auto=false", "-c", "fetch.writeCommitGraph=false", "--", url,
                      runner_.folder()});
  // The repository does not exist until this command has made it.
  step.inRepository = false;
  step.remote = true;
  step.showServerText = true;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  clonedBytes_ = folderBytes(runner_.folder() + "/.git/objects");
  return Done{};
}

// Replaces the whole .git folder with that of a new shallow clone. Local commits the remote lacks
// do not survive this, nor do the index and the info files, so keepIndexAt has to run again
// afterwards.
GitStatus Engine::refresh(budget::CycleBudget& budget, const std::string& url,
                          const std::string& branch) {
  const std::string next = runner_.folder() + ".next";
  std::error_code ignored;
  // git clone refuses a destination that is not empty, so remains of an interrupted refresh go
  // first.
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
    // Swaps the two folders in one step, so a .git is in place at every moment. Afterwards the old
    // repository lies under ".next", and the removal below deletes it; when the clone or the swap
    // failed, the same removal deletes the unused copy.
    if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, fresh.c_str(), RENAME_EXCHANGE) != 0)
      ran = other(sys::callFailure("rename", fresh, errno));
  }
  std::filesystem::remove_all(next, ignored);
  if (!ran) return ran.failure();
  clonedBytes_ = folderBytes(runner_.folder() + "/.git/objects");
  return Done{};
}

// Uses run rather than check because a missing branch is an expected answer: "-q --verify" then
// exits nonzero without a message. fetchTip and pull take a failure here as "no local branch yet".
GitResult<ObjectId> Engine::localTip(budget::CycleBudget& budget, const std::string& branch) const {
  auto ran = runner_.run(budget, local("rev-parse", {"rev-parse", "-q", "--verify",
                                                     "refs/heads/" + branch + "^{commit}"}));
  if (!ran) return ran.failure();
  if (ran->status != 0) return other("rev-parse: no local branch " + branch);
  return firstLine(ran->out);
}

GitResult<ObjectId> Engine::fetchTip(budget::CycleBudget& budget, const std::string& branch) const {
  const std::string tracking = "refs/remotes/origin/" + branch;
  // The pull shows nothing: no progress asked of the server, and what it
  // says anyway is not copied.
  Step step = local("fetch", {"fetch", "--no-progress", "--no-tags", "--no-write-fetch-head"});
  // A branch without a local tip comes as its tip alone; otherwise what is
  // new since that tip, so that the fast-forward can be told.
  if (!localTip(budget, branch)) {
    step.args.push_back("--depth");
    step.args.push_back("1");
  }
  // The "+" lets the tracking reference move even when the remote's history was rewritten; pull
  // decides afterwards whether the local branch may follow.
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

// Fast-forwards the local branch by moving references alone; index and files stay as they are. A
// branch that does not exist locally skips the ancestry test and is created at the fetched tip.
GitStatus Engine::pull(budget::CycleBudget& budget, const std::string& branch) const {
  auto before = localTip(budget, branch);
  auto tip = fetchTip(budget, branch);
  if (!tip) return tip.failure();
  if (before && *before == *tip) return Done{};
  if (before) {
    // The exit status is the answer: 0 means the old tip is an ancestor, 1 that the histories have
    // diverged, and anything else is a real error, such as an unreadable commit.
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
  // A clone leaves HEAD on the remote's default branch, which need not be the one being updated.
  auto head = runner_.check(
      budget, local("symbolic-ref", {"symbolic-ref", "HEAD", "refs/heads/" + branch}));
  if (!head) return head.failure();
  return Done{};
}

// Moves the branch whatever it pointed at before, unlike the update in commit, which names the
// expected old value. Callers must have settled beforehand that the move is wanted.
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

// Lets git itself parse configuration text passed on standard input, outside any repository.
// "--no-includes" keeps an include line in that text from opening other files. An unset key is an
// empty optional, not a failure; of several values for one key, git gives the last.
GitResult<std::optional<std::string>> Engine::configValue(budget::CycleBudget& budget,
                                                          const std::string& configText,
                                                          const std::string& key) const {
  Step step = local("config", {"config", "--no-includes", "--file", "-", "--get", key});
  step.inRepository = false;
  step.input = configText;
  auto ran = runner_.run(budget, step);
  if (!ran) return ran.failure();
  if (ran->status == 1) return std::optional<std::string>();  // not set
  if (ran->status != 0) return runner_.failure(step, *ran);
  std::string value = std::move(ran->out);
  // Removes only the line feed git adds, since a value may itself contain line feeds that
  // firstLine would cut at.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return std::optional<std::string>(std::move(value));
}

GitResult<std::optional<TreeEntry>> Engine::lookUp(budget::CycleBudget& budget,
                                                   const ObjectId& tree,
                                                   const std::string& name) const {
  // Path-limited: git walks the tree and prints the one entry, however
  // many the tree holds. The name is a literal path, never a pattern.
  Step step = local("ls-tree", {"ls-tree", "-z", "--full-tree", tree, "--", name});
  step.env = {{"GIT_LITERAL_PATHSPECS", "1"}};
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  // "<mode> SP <type> SP <id> TAB <name>" entries, NUL-terminated.
  const std::string& listing = ran->out;
  // The first tab ends the header, so tabs and spaces inside a name are left alone. The minimum
  // covers a listing without its final NUL.
  for (std::size_t start = 0; start < listing.size();) {
    const std::size_t end = std::min(listing.find('\0', start), listing.size());
    const std::string_view line(listing.data() + start, end - start);
    start = end + 1;
    const auto tab = line.find('\t');
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // A second space found after the tab belongs to the name, so the header lacks a field.
    if (tab == std::string_view::npos || sp2 == std::string_view::npos || sp2 > tab)
      return other("ls-tree: malformed entry");
    if (line.substr(tab + 1) != name) continue;
    return std::optional<TreeEntry>(TreeEntry{
        std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)),
        std::string(line.substr(sp2 + 1, tab - sp2 - 1)), name});
  }
  return std::optional<TreeEntry>();
}

// Walks down one component per ls-tree call. For a/b/c, both a and b must be folders, while c is
// returned whatever its mode. A missing component gives a blank TreeEntry, not a failure, and an
// empty path gives the tree itself.
GitResult<TreeEntry> Engine::entryAt(budget::CycleBudget& budget, const ObjectId& tree,
                                     const std::vector<std::string>& components,
                                     const PathRefusal& refuse) const {
  ObjectId current = tree;
  for (std::size_t depth = 0; depth < components.size(); ++depth) {
    auto found = lookUp(budget, current, components[depth]);
    if (!found) return found.failure();
    if (!*found) return TreeEntry{};
    if (depth + 1 == components.size()) return **found;
    // The depth tells the refusal which component of the path stands in the way.
    if ((*found)->mode != "040000") return other(refuse(depth, (*found)->mode));
    current = (*found)->id;
  }
  return TreeEntry{"040000", "tree", tree, ""};
}

GitResult<std::size_t> Engine::blobSize(budget::CycleBudget& budget, const ObjectId& blob) const {
  Step step = local("cat-file", {"cat-file", "-s", blob});
  step.remote = true;  // a blob left on the remote is fetched first
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  // stoull throws on text without a number; the exception becomes a failure value like every other
  // error here.
  try {
    return static_cast<std::size_t>(std::stoull(firstLine(ran->out)));
  } catch (...) {
    return other("cat-file: no size for " + blob);
  }
}

// Learns type and size without reading the content through the pipe. An answer of "blob 1234" is
// split at its space into type "blob" and size 1234.
GitResult<Engine::ObjectHeader> Engine::objectHeader(budget::CycleBudget& budget,
                                                     const ObjectId& id) const {
  // The id becomes a line of git's input, so text with a line feed would ask for several objects,
  // and a reference name would be resolved.
  if (!isObjectId(id)) return other("cat-file: no object id");
  Step step = local("cat-file", {"cat-file", "--batch-check=%(objecttype) %(objectsize)"});
  step.remote = true;  // an object left on the remote is fetched first
  step.input = id + "\n";
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  // "<type> <size>", or "<id> missing" for an object the store lacks.
  const std::string line = firstLine(ran->out);
  const auto space = line.find(' ');
  // For a missing object the first word is the id itself, where a found one has its type.
  if (space == std::string::npos || line.compare(0, space, id) == 0)
    return other("cat-file: no object " + id);
  ObjectHeader header;
  header.type = line.substr(0, space);
  const char* end = line.data() + line.size();
  const auto [at, ec] = std::from_chars(line.data() + space + 1, end, header.size);
  // The number must reach the end of the line, so trailing text is an error rather than ignored.
  if (ec != std::errc() || at != end) return other("cat-file: no size for " + id);
  return header;
}

// The caller's maxBytes goes to the runner as the output cap, and the bytes come back unaltered,
// line feeds included.
GitResult<std::string> Engine::readBlob(budget::CycleBudget& budget, const ObjectId& blob,
                                        std::size_t maxBytes) const {
  Step step = local("cat-file", {"cat-file", "blob", blob});
  step.remote = true;
  step.maxOutput = maxBytes;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  return std::move(ran->out);
}

// "--no-filters" stores the bytes exactly as given, without line-ending or attribute conversion.
// Nothing refers to the blob until a commit does, so maintain must not run in between: its prune
// would delete it.
GitResult<ObjectId> Engine::writeBlob(budget::CycleBudget& budget,
                                      const std::string& content) const {
  Step step = local("hash-object", {"hash-object", "-w", "--stdin", "--no-filters"});
  step.input = content;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  return firstLine(ran->out);
}

// Gives the binary form, in which each entry is mode, space, name, NUL and raw id. The step isn't
// marked remote because the clone's filter leaves out blobs, not trees.
GitResult<std::string> Engine::readRawTree(budget::CycleBudget& budget,
                                           const ObjectId& tree) const {
  Step step = local("cat-file", {"cat-file", "tree", tree});
  step.maxOutput = kMaxTreeBytes;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  return std::move(ran->out);
}

// Rewrites one level of the tree and recurses into changed folders, since a parent entry needs the
// new id of the tree below it. For a/x, a/y and b, the root has two names: folder a, entered once
// with both its changes, and file b. An empty tree id stands for a folder that does not exist yet
// and starts from no entries. Each change passed in has a component at this depth.
GitResult<ObjectId> Engine::editTree(budget::CycleBudget& budget, const ObjectId& tree,
                                     const std::vector<const FileChange*>& changes,
                                     std::size_t depth, std::size_t idBytes) const {
  std::string bytes;
  if (!tree.empty()) {
    auto read = readRawTree(budget, tree);
    if (!read) return read.failure();
    bytes = std::move(*read);
  }
  // The names changed at this level, each with its changes in order; the
  // first change of a name says whether it is a file or a folder.
  struct Named {
    std::vector<const FileChange*> changes;
    bool file = false;
  };
  // keys, named and later the placements run in parallel: index k means the same name in all
  // three.
  std::vector<TreeKey> keys;
  std::vector<Named> named;
  for (const FileChange* change : changes) {
    const std::string& name = change->components[depth];
    const bool file = depth + 1 == change->components.size();
    const auto at = std::find_if(keys.begin(), keys.end(),
                                 [&](const TreeKey& key) { return key.name == name; });
    if (at != keys.end()) {
      named[static_cast<std::size_t>(at - keys.begin())].changes.push_back(change);
      continue;
    }
    // Git sorts a folder as if its name ended in "/", so the kind decides the place: file "a"
    // comes before "a.txt", folder "a" after it.
    keys.push_back({name, !file});
    named.push_back({{change}, file});
  }
  const auto placed = placeEntries(bytes, keys, idBytes);
  if (!placed) return other("tree " + tree + " is malformed");

  std::vector<TreeEdit> edits;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const Placement& placement = (*placed)[k];
    const Named& name = named[k];
    // An empty mode means that the name is new at this level.
    const std::string mode = placement.existing ? canonicalMode(placement.existing->mode) : "";
    TreeEdit edit{placement, "", keys[k].name, ""};
    if (name.file) {
      // Only a regular file may be overwritten; a link, folder or submodule of that name refuses
      // the change.
      if (!mode.empty() && !isRegularFile(mode))
        return other(name.changes.front()->refuse(depth, mode));
      // An executable file stays executable; new files get the plain mode.
      const std::string fileMode = mode == "100755" ? mode : "100644";
      // Catches a batch that uses one name both ways, such as "a" and "a/b"; the folder branch
      // below checks the reverse order.
      for (const FileChange* change : name.changes)
        if (depth + 1 != change->components.size()) return other(change->refuse(depth, fileMode));
      edit.mode = fileMode;
      // Several changes to one file collapse into the last one given.
      const auto id = binaryId(name.changes.back()->blob);
      // Ids in a tree have a fixed width and no separator, so one of the wrong length would garble
      // the entries after it.
      if (!id || id->size() != idBytes) return other("write: no object id for " + keys[k].name);
      edit.id = *id;
    } else {
      if (!mode.empty() && mode != "040000")
        return other(name.changes.front()->refuse(depth, mode));
      for (const FileChange* change : name.changes)
        if (depth + 1 == change->components.size()) return other(change->refuse(depth, "040000"));
      // An existing folder is edited from its current tree, which keeps its untouched entries.
      const ObjectId below = placement.existing ? hexId(placement.existing->id) : ObjectId{};
      auto sub = editTree(budget, below, name.changes, depth + 1, idBytes);
      if (!sub) return sub;
      // Git stores folder modes without the leading zero; "040000" would yield a different tree
      // id.
      edit.mode = "40000";
      // Needs no check here: a successful editTree has already verified that its id is hex of the
      // right length.
      edit.id = *binaryId(*sub);
    }
    edits.push_back(std::move(edit));
  }
  // Written as it is: git's own tree writers refuse entries that git
  // stores and serves (a name holding "/", a file mode on a tree object).
  Step step = local("hash-object", {"hash-object", "-t", "tree", "-w", "--stdin", "--literally"});
  // Placements were worked out against these bytes, so all edits go in together, after the loop.
  spliceTree(bytes, std::move(edits));
  step.input = std::move(bytes);
  auto made = runner_.check(budget, step);
  if (!made) return made.failure();
  const ObjectId id = firstLine(made->out);
  if (!isObjectId(id) || id.size() != 2 * idBytes) return other("hash-object: no tree id");
  return id;
}

// The length of the root's id fixes the repository's id size: 40 digits give 20 bytes, 64 give 32.
// Without changes the tree is returned as it is and git isn't run.
GitResult<ObjectId> Engine::changeTree(budget::CycleBudget& budget, const ObjectId& tree,
                                       const std::vector<FileChange>& changes) const {
  if (!isObjectId(tree)) return other("write: no tree id");
  std::vector<const FileChange*> all;
  for (const auto& change : changes) {
    // editTree reads the component at its depth unchecked, so an empty path must stop here.
    if (change.components.empty()) return other("write: empty path");
    all.push_back(&change);
  }
  if (all.empty()) return tree;
  return editTree(budget, tree, all, 0, tree.size() / 2);
}

// Stores the commit object first and then moves the branch to it. If the second step fails, the
// object merely stays unreferenced and the branch is where it was.
GitResult<ObjectId> Engine::commit(budget::CycleBudget& budget, const std::string& branch,
                                   const ObjectId& tree, const ObjectId& parent,
                                   const std::string& message, const std::string& name,
                                   const std::string& email) const {
  // Written by hand: commit-tree re-encodes a message that is not UTF-8,
  // and the reports hold outside bytes that must reach the history as they
  // reach the day's file.
  const std::string signature = name + " <" + email + "> " + commitTimeNow();
  Step step = local("hash-object", {"hash-object", "-t", "commit", "-w", "--stdin"});
  // A commit is its header lines, a blank line and the message. Without "--literally", git checks
  // this form before storing it.
  step.input = "tree " + tree + "\nparent " + parent + "\nauthor " + signature + "\ncommitter " +
               signature + "\n\n" + message;
  auto made = runner_.check(budget, step);
  if (!made) return made.failure();
  const ObjectId id = firstLine(made->out);
  if (!isObjectId(id)) return other("hash-object: no commit id");
  // Passing the parent as the expected old value makes git refuse the move if the branch no longer
  // points there, so a commit made meanwhile isn't dropped.
  auto moved = runner_.check(
      budget, local("update-ref", {"update-ref", "refs/heads/" + branch, id, parent}));
  if (!moved) return moved.failure();
  return id;
}

// Uses run because a refused push exits nonzero yet explains itself on standard output. The line
// for this reference decides between Pushed and Rejected; the exit status counts only when there
// is no such line.
Engine::PushResult Engine::push(budget::CycleBudget& budget, const std::string& branch) const {
  const std::string ref = "refs/heads/" + branch;
  Step step = local(
      "push", {"push", "--progress", "--porcelain", "--no-verify", "origin", ref + ":" + ref});
  step.remote = true;
  step.showServerText = true;
  auto ran = runner_.run(budget, step);
  if (!ran) return {PushOutcome::Failed, ran.failure()};
  // One line per reference: "<flag>\t<from>:<to>\t<summary> (<reason>)".
  std::size_t start = 0;
  const std::string& out = ran->out;
  while (start < out.size()) {
    std::size_t end = std::min(out.find('\n', start), out.size());
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // Skips lines that report no reference, such as "To ..." and "Done".
    if (line.size() < 2 || line[1] != '\t') continue;
    const auto tab = line.find('\t', 2);
    if (tab == std::string::npos || line.substr(2, tab - 2) != ref + ":" + ref) continue;
    // Every flag but "!" means the remote now has the tip, "=" for an unchanged reference
    // included.
    if (line[0] != '!') return {PushOutcome::Pushed, {}};
    const std::string summary = line.substr(tab + 1);
    std::string reason = summary;
    // "[rejected] (fetch first)" gives "fetch first". The last ")" is taken so that inner
    // parentheses survive; without one, the reason runs to the end, and a summary without "(" is
    // used whole.
    if (const auto open = summary.find('('); open != std::string::npos) {
      const auto close = summary.rfind(')');
      reason = summary.substr(
          open + 1,
          (close == std::string::npos || close < open ? summary.size() : close) - open - 1);
    }
    // The kind is judged from the full summary, while the message is redacted because the server's
    // words may echo a secret.
    return {PushOutcome::Rejected,
            {pushRefusalKind(summary),
             runner_.secrets().redact("failed to push " + ref + ": " + reason)}};
  }
  if (ran->status == 0) return {PushOutcome::Pushed, {}};
  return {PushOutcome::Failed, runner_.failure(step, *ran)};
}

// Makes the index match the commit while only the shown files exist on disk. Both pattern files
// are replaced whole, so each call must pass the complete lists. They have to be written before
// read-tree, which reads the sparse patterns.
GitStatus Engine::keepIndexAt(budget::CycleBudget& budget, const std::string& commit,
                              const std::vector<std::string>& shown,
                              const std::vector<std::string>& untracked) const {
  const std::string info = runner_.folder() + "/.git/info";
  if (::mkdir(info.c_str(), 0755) != 0 && errno != EEXIST)
    return other(sys::callFailure("mkdir", info, errno));
  std::string excluded, sparse;
  for (const auto& path : untracked)
    if (auto line = anchoredPattern(path)) excluded += *line;
  for (const auto& path : shown)
    if (auto line = anchoredPattern(path)) sparse += *line;
  if (auto written = replaceFile(info + "/exclude", excluded); !written) return written;
  if (auto written = replaceFile(info + "/sparse-checkout", sparse); !written) return written;
  // Built afresh: with an index of the last tip, read-tree would look at
  // the disk for each of its entries (600,000 stat calls for a root that
  // wide); without one it only reads the trees. The files the patterns
  // name are checked out again from their blobs, which the cycle just read
  // or wrote; every other entry is marked skip-worktree and needs no blob.
  const std::string index = runner_.folder() + "/.git/index";
  // No index is normal after a fresh clone without checkout.
  if (::unlink(index.c_str()) != 0 && errno != ENOENT)
    return other(sys::callFailure("unlink", index, errno));
  // Sparse checkout is switched on for this command alone. Cone mode must be off because it
  // matches whole folders, while these patterns name single files.
  auto read = runner_.check(budget, local("read-tree", {"-c", "core.sparseCheckout=true", "-c",
                                                        "core.sparseCheckoutCone=false",
                                                        "read-tree", "--reset", "-u", commit}));
  if (!read) return read.failure();
  return Done{};
}

// Keeps the object store from growing without limit and returns its size in bytes. It works from
// the local tip, and a refresh takes the remote's, so local commits should have been pushed
// before.
GitResult<std::size_t> Engine::maintain(budget::CycleBudget& budget, const std::string& url,
                                        const std::string& branch, std::size_t growthFactor,
                                        std::size_t slackBytes) {
  auto tip = localTip(budget, branch);
  if (!tip) return tip.failure();
  // The history below the tip is of no use to the cycle: the tip becomes
  // the shallow boundary, so everything older is unreachable.
  const std::string gitDir = runner_.folder() + "/.git";
  if (auto cut = replaceFile(gitDir + "/shallow", *tip + "\n"); !cut) return cut.failure();
  // Expiring at once leaves no grace period: loose objects that nothing refers to go, however new
  // they are.
  auto pruned = runner_.check(budget, local("prune", {"prune", "--expire=now"}));
  if (!pruned) return pruned.failure();
  // git 2.39 merges packs geometrically only without promisor packs; a
  // partial clone packs its loose objects instead, and the fresh clone
  // below bounds the packs.
  auto packed = runner_.check(budget, local("repack", {"repack", "-d", "-q", "--geometric=2"}));
  if (!packed) packed = runner_.check(budget, local("repack", {"repack", "-d", "-q"}));
  if (!packed) return packed.failure();
  std::size_t size = folderBytes(gitDir + "/objects");
  // With a fresh clone of 10 MB, a factor of 3 and 50 MB of slack, a new clone is made above 80
  // MB. The slack keeps a tiny repository from being cloned again after little growth.
  if (size > growthFactor * clonedBytes_ + slackBytes) {
    if (auto fresh = refresh(budget, url, branch); !fresh) return fresh.failure();
    // refresh has just measured the new store, so it isn't walked a second time.
    size = clonedBytes_;
  }
  return size;
}

}  // namespace ipsnare::git
