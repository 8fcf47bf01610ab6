// Reference steps over the runner.
#include "git/ref_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::git {

namespace {

// The text's lines, without their line feeds.
std::vector<std::string_view> linesOf(std::string_view text) {
  // The views point into `text`, so the caller's buffer must outlive them. "a\n\nb" gives "a", ""
  // and "b"; a line feed at the very end adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    // A last line without a line feed has `end` equal to the size, and removing `end + 1`
    // characters would then run past the view.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// "<id> TAB <name>" (ls-remote) or "<id> SP <name>" (for-each-ref with
// that format) lines, each id checked.
GitResult<std::vector<RemoteRef>> parseRefLines(const std::string& step, std::string_view out,
                                                const std::string& prefix) {
  std::vector<RemoteRef> refs;
  for (const std::string_view line : linesOf(out)) {
    // The first tab or blank ends the id, so one parser serves both output formats.
    const auto gap = line.find_first_of("\t ");
    if (gap == std::string_view::npos || !isObjectId(line.substr(0, gap)))
      return otherFailure(step + ": a line that names no reference");
    std::string name(line.substr(gap + 1));
    // Searching from position 0 only makes this a starts-with test; a line outside the prefix is
    // skipped, while a malformed one, even an empty one, fails the whole answer.
    if (name.rfind(prefix, 0) != 0) continue;
    refs.push_back({std::move(name), std::string(line.substr(0, gap))});
  }
  std::sort(refs.begin(), refs.end(),
            [](const RemoteRef& a, const RemoteRef& b) { return a.name < b.name; });
  return refs;
}

// The reason in a porcelain summary "[rejected] (stale info)".
std::string summaryReason(std::string_view summary) {
  // From the first "(" to the last ")", so nested ones survive: "[rejected] (hook (a) said no)"
  // gives "hook (a) said no". A summary without such a pair is given whole.
  const auto open = summary.find('(');
  const auto close = summary.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::string(summary);
  return std::string(summary.substr(open + 1, close - open - 1));
}

}  // namespace

bool isObjectId(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

GitStatus RefSteps::initStore(budget::CycleBudget& budget, const std::string& url) const {
  Step init = localStep("init", {"init", "--bare", "-q", "--", runner_.folder()});
  // The store's folder does not exist until this step has run.
  init.inRepository = false;
  if (auto made = runner_.check(budget, init); !made) return made.failure();
  // The URL is a value after "--": one that starts with "-" is no option.
  if (auto set =
          runner_.check(budget, localStep("config", {"config", "--", "remote.origin.url", url}));
      !set)
    return set.failure();
  return Done{};
}

GitResult<std::vector<RemoteRef>> RefSteps::listBranches(budget::CycleBudget& budget,
                                                         const std::string& prefix) const {
  const std::string full = "refs/heads/" + prefix;
  Step step = localStep("ls-remote", {"ls-remote", "--heads", "origin", full + "*"});
  step.remote = true;
  // 64 * 1,048,576 = 67,108,864: the output has one line per branch and grows with the repository.
  step.maxOutput = 64u << 20;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  // The pattern matches the end of a name too ("x/refs/heads/traps/a"):
  // only names that start with the prefix are kept.
  return parseRefLines("ls-remote", ran->out, full);
}

GitStatus RefSteps::fetch(budget::CycleBudget& budget, const std::vector<RefMapping>& refs,
                          int depth) const {
  // Without any refspec git would fetch its default for the remote instead of nothing.
  if (refs.empty()) return Done{};
  Step step = localStep("fetch", {"fetch", "--no-tags", "--no-write-fetch-head", "--no-auto-gc",
                                  "--no-show-forced-updates", "--stdin"});
  if (depth > 0) {
    step.args.push_back("--depth");
    step.args.push_back(std::to_string(depth));
  }
  step.args.push_back("origin");
  // The mapping "refs/heads/a" to "refs/in/a" becomes "+refs/heads/a:refs/in/a"; the "+" lets the
  // local reference move to a commit that does not descend from its old one.
  for (const RefMapping& ref : refs) step.input += "+" + ref.from + ":" + ref.to + "\n";
  step.remote = true;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  return Done{};
}

RefPushResult RefSteps::push(budget::CycleBudget& budget, const std::vector<RefUpdate>& updates,
                             bool atomic) const {
  // Without a refspec git would choose by its own push settings what to push.
  if (updates.empty()) return {RefPushResult::Outcome::Pushed, {}, {}};
  Step step = localStep("push", {"push", "--porcelain", "--no-verify"});
  if (atomic) step.args.push_back("--atomic");
  // A lease that is set but empty still adds the option, as "--force-with-lease=refs/heads/a:",
  // which git reads as "must not exist yet"; an unset one adds nothing.
  for (const RefUpdate& update : updates)
    if (update.lease) step.args.push_back("--force-with-lease=" + update.ref + ":" + *update.lease);
  step.args.push_back("origin");
  // An empty `to` leaves ":refs/heads/a", git's spelling of a deletion.
  for (const RefUpdate& update : updates) step.args.push_back(update.to + ":" + update.ref);
  step.remote = true;
  // A refused reference makes git exit with an error, yet its report must still be read, so the
  // exit status is looked at only after the lines.
  auto ran = runner_.run(budget, step);
  if (!ran) return {RefPushResult::Outcome::Failed, ran.failure(), {}};

  // One line per reference: "<flag> TAB <from>:<to> TAB <summary>", the
  // flag "!" for a refused one.
  std::vector<std::string> seen, refused;
  std::string reasons;
  for (const std::string_view line : linesOf(ran->out)) {
    // Skips the lines around the report, such as "To <url>" and "Done", whose second character is
    // no tab.
    if (line.size() < 2 || line[1] != '\t') continue;
    const auto tab = line.find('\t', 2);
    if (tab == std::string_view::npos) continue;
    const std::string_view refspec = line.substr(2, tab - 2);
    // A reference name cannot hold a colon, so what follows the last one is the remote name, also
    // in a deletion's ":refs/heads/a".
    const auto colon = refspec.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string ref(refspec.substr(colon + 1));
    const bool ours = std::any_of(updates.begin(), updates.end(),
                                  [&](const RefUpdate& update) { return update.ref == ref; });
    if (!ours) continue;
    seen.push_back(ref);
    if (line[0] != '!') continue;
    refused.push_back(ref);
    if (!reasons.empty()) reasons += "; ";
    reasons += ref + ": " + summaryReason(line.substr(tab + 1));
  }
  // One refusal decides the outcome whatever the exit status; without `atomic` the other updates
  // may have landed.
  if (!refused.empty())
    return {RefPushResult::Outcome::Refused,
            {FailureKind::NonFastForward, runner_.secrets().redact("push refused: " + reasons)},
            std::move(refused)};
  // Exit status 0 alone is not enough: each update must also have its own line in the report.
  if (ran->status == 0 && seen.size() == updates.size())
    return {RefPushResult::Outcome::Pushed, {}, {}};
  return {RefPushResult::Outcome::Failed, runner_.failure(step, *ran), {}};
}

GitResult<std::optional<ObjectId>> RefSteps::localRef(budget::CycleBudget& budget,
                                                      const std::string& ref) const {
  // "^{commit}" follows an annotated tag to its commit, and "--verify" with "-q" turns a name that
  // does not resolve into a quiet nonzero exit.
  auto ran = runner_.run(budget, localStep("rev-parse", {"rev-parse", "-q", "--verify",
                                                         "--end-of-options", ref + "^{commit}"}));
  if (!ran) return ran.failure();
  if (ran->status != 0) return std::optional<ObjectId>();
  const std::string id = ran->out.substr(0, ran->out.find('\n'));
  if (!isObjectId(id)) return otherFailure("rev-parse: no commit id for " + ref);
  return std::optional<ObjectId>(id);
}

GitResult<std::vector<RemoteRef>> RefSteps::localRefs(budget::CycleBudget& budget,
                                                      const std::string& prefix) const {
  // for-each-ref matches a pattern up to a slash: "refs/in/a" finds "refs/in/a/b" but not
  // "refs/in/ab".
  Step step = localStep("for-each-ref",
                        {"for-each-ref", "--format=%(objectname) %(refname)", "--", prefix});
  step.maxOutput = 64u << 20;
  auto ran = runner_.check(budget, step);
  if (!ran) return ran.failure();
  return parseRefLines("for-each-ref", ran->out, prefix);
}

GitStatus RefSteps::setLocalRefs(budget::CycleBudget& budget,
                                 const std::vector<RemoteRef>& refs) const {
  if (refs.empty()) return Done{};
  Step step = localStep("update-ref", {"update-ref", "--stdin", "-z"});
  // With "-z" each field ends in a NUL: "update refs/in/a", the id and an empty old value, or
  // "delete refs/in/a" and an empty old value.
  for (const RemoteRef& ref : refs) {
    step.input += (ref.id.empty() ? "delete " : "update ") + ref.name;
    step.input += '\0';
    if (!ref.id.empty()) {
      step.input += ref.id;
      step.input += '\0';
    }
    step.input += '\0';  // no old value to check
  }
  if (auto ran = runner_.check(budget, step); !ran) return ran.failure();
  return Done{};
}

GitStatus RefSteps::keepOnly(budget::CycleBudget& budget, const std::vector<ObjectId>& commits,
                             bool repack) const {
  // The boundary is written as git writes it: a new file renamed over the
  // old, so a store cut short by a kill is either before or after.
  const std::string shallow = runner_.folder() + "/shallow";
  // In the same folder as its target, so the rename stays within one file system and replaces the
  // file in one step.
  const std::string next = shallow + ".ipsnare";
  std::string content;
  for (const ObjectId& commit : commits) {
    // Checked before a file is opened, so a bad id leaves the store untouched.
    if (!isObjectId(commit)) return otherFailure("keep: no commit id");
    content += commit + "\n";
  }
  {
    sys::UniqueFd fd(
        ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return otherFailure(sys::callFailure("open", next, errno));
    if (const int err = sys::writeAll(fd.get(), content); err != 0)
      return otherFailure(sys::callFailure("write", next, err));
    // `release` takes the descriptor from its owner, so it is closed once, and an error reported
    // only at closing still stops the step before the rename.
    if (::close(fd.release()) != 0) return otherFailure(sys::callFailure("close", next, errno));
  }
  // No commits means no boundary: the file is removed rather than left empty.
  if (content.empty()) {
    ::unlink(next.c_str());
    ::unlink(shallow.c_str());
  } else if (::rename(next.c_str(), shallow.c_str()) != 0) {
    // The old boundary still stands here and nothing has been pruned.
    return otherFailure(sys::callFailure("rename", next, errno));
  }
  // Must follow the new boundary, which is where git stops walking history. The walk starts at
  // references, not at the boundary, so the commits to keep must be held by one. "--expire=now"
  // also drops objects written a moment ago, so no other step may be filling the store meanwhile.
  if (auto pruned = runner_.check(budget, localStep("prune", {"prune", "--expire=now"})); !pruned)
    return pruned.failure();
  if (!repack) return Done{};
  // Packs keep what a fetch brought, reachable or not: one pack of what is
  // left replaces them.
  if (auto packed = runner_.check(budget, localStep("repack", {"repack", "-a", "-d", "-q"}));
      !packed)
    return packed.failure();
  return Done{};
}

}  // namespace ipsnare::git
