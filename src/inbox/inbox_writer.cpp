// The inbox's commits: a tree of one records file each, on the last tip.
#include "inbox/inbox_writer.hpp"

#include "inbox/inbox_name.hpp"
#include "inbox/inbox_records.hpp"
#include "log/log.hpp"
#include "repo/list_update.hpp"

namespace ipsnare::inbox {

namespace {

// The store's own name for the inbox's tip.
constexpr const char* kLocalTip = "refs/heads/inbox";

}  // namespace

InboxWriter::InboxWriter(const git::GitRunner& runner, std::string inbox, std::size_t compactEvery)
    : runner_(runner),
      refs_(runner),
      objects_(runner),
      inbox_(std::move(inbox)),
      compactEvery_(compactEvery) {}

git::GitStatus InboxWriter::open(budget::CycleBudget& budget, const std::string& url) {
  if (auto made = refs_.initStore(budget, url); !made) return made;
  return fetchTip(budget);
}

git::GitStatus InboxWriter::fetchTip(budget::CycleBudget& budget) {
  // The tip alone: the commits below it are the merger's to read.
  auto fetched = refs_.fetch(budget, {{inboxRef(inbox_), kLocalTip}}, 1);
  if (!fetched && fetched.kind() == git::FailureKind::BranchNotFound) {
    tip_.clear();
    return git::Done{};
  }
  if (!fetched) return fetched;
  auto tip = refs_.localRef(budget, kLocalTip);
  if (!tip) return tip.failure();
  tip_ = tip->value_or("");
  return git::Done{};
}

git::GitResult<git::ObjectId> InboxWriter::build(budget::CycleBudget& budget,
                                                 const std::vector<std::string>& files) const {
  git::ObjectId parent = tip_;
  const git::Signature robot{repo::kRobotName, repo::kRobotEmail, git::commitTimeNow()};
  for (const std::string& file : files) {
    auto blob = git::Engine(runner_).writeBlob(budget, file);
    if (!blob) return blob;
    auto tree = objects_.writeFlatTree(budget, {{std::string(kRecordsFile), *blob}});
    if (!tree) return tree;
    auto commit = objects_.writeCommit(
        budget, *tree,
        parent.empty() ? std::vector<git::ObjectId>{} : std::vector<git::ObjectId>{parent}, robot,
        "Records for the merger\n");
    if (!commit) return commit;
    parent = std::move(*commit);
  }
  return parent;
}

void InboxWriter::compact(budget::CycleBudget& budget) {
  // The tip becomes the local reference, so that the cut keeps it; the
  // commits below it are on the remote. A failure costs disk only, and the
  // next compaction tries again.
  auto compacted = refs_.setLocalRefs(budget, {{kLocalTip, tip_}});
  if (compacted) compacted = refs_.keepOnly(budget, {tip_});
  if (!compacted)
    log::logFormatted(log::LogLevel::Debug, "Compacting the inbox's store failed: %s",
                      compacted.error());
}

SendResult InboxWriter::send(budget::CycleBudget& budget, const std::vector<std::string>& files) {
  SendResult result;
  for (int attempt = 1;; ++attempt) {
    auto built = build(budget, files);
    if (!built) {
      result.error = built.failure();
      return result;
    }
    const git::RefPushResult pushed =
        refs_.push(budget, {{inboxRef(inbox_), *built, std::nullopt}}, false);
    if (pushed.outcome == git::RefPushResult::Outcome::Pushed) {
      tip_ = *built;
      result.outcome = SendResult::Outcome::Landed;
      if (++sinceCompact_ >= compactEvery_) {
        sinceCompact_ = 0;
        compact(budget);
      }
      return result;
    }
    result.error = pushed.error;
    if (pushed.outcome == git::RefPushResult::Outcome::Failed) return result;
    ++result.refusals;
    if (attempt == 2) {
      result.outcome = SendResult::Outcome::Refused;
      return result;
    }
    // Reset (or deleted) by the merger, or written by another trap of the
    // same name: what the inbox holds now is the base.
    if (auto fetched = fetchTip(budget); !fetched) {
      result.error = fetched.failure();
      return result;
    }
  }
}

}  // namespace ipsnare::inbox
