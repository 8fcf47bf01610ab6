// The merger's reading of many inboxes from its store: what is new on each
// since its merged commit, the bounds of a round, and inboxes that cannot be
// read skipped without stopping the others. Also the bookkeeping's codec.
#include "merger/inbox_reading.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fixtures/test_process.hpp"
#include "git/ref_steps.hpp"
#include "inbox/inbox_records.hpp"

namespace ipsnare::merger {
namespace {

using fixtures::runShell;
using fixtures::shellQuote;

// A real bare repository in a temporary folder, with helpers that write blobs, trees and commits
// into it, so each test can build the inbox histories it needs and hand their tips straight to
// readInboxes. No remote is involved.
class InboxReading : public ::testing::Test {
 protected:
  // The members are built before this body runs, so runner_ and batch_ already exist when git init
  // creates the store they point at.
  InboxReading() { EXPECT_EQ(runShell("git init -q --bare " + shellQuote(store_)), 0); }

  // Returns the blob's id. hash-object prints 40 hex digits and a newline, and substr drops the
  // newline. The scratch file is overwritten by the next call, which does no harm once -w has
  // stored the content.
  std::string blob(const std::string& content) {
    fixtures::writeFile(tmp_ / "blob", content);
    std::string out;
    runShell("git --git-dir=" + shellQuote(store_) + " hash-object -w " + shellQuote(tmp_ / "blob"),
             &out);
    return out.substr(0, 40);
  }
  // A commit whose records file holds one record per address.
  git::ObjectId commit(const std::vector<std::string>& addresses,
                       std::vector<git::ObjectId> parents = {}) {
    std::string file(inbox::kRecordsHeader);
    for (const auto& address : addresses)
      file += std::to_string(1700000000000000000LL + ++clock_) + " " + address + " :2222\n";
    return commitWithFile(file, std::move(parents));
  }
  git::ObjectId commitWithFile(const std::string& file, std::vector<git::ObjectId> parents = {}) {
    auto tree = batch_.writeFlatTree(budget_, {{"records", blob(file)}});
    EXPECT_TRUE(tree) << tree.error();
    return commitOfTree(*tree, std::move(parents));
  }
  // Advances clock_ by one second per commit, so a child is always younger than its parents, and
  // two commits of the same tree still get different ids.
  git::ObjectId commitOfTree(const git::ObjectId& tree, std::vector<git::ObjectId> parents = {}) {
    auto made = batch_.writeCommit(
        budget_, tree, parents,
        {"Robot", "r@example.invalid", std::to_string(1700000000 + ++clock_) + " +0000"},
        "records\n");
    EXPECT_TRUE(made) << made.error();
    return *made;
  }

  static std::vector<std::string> addresses(const InboxRead& read) {
    std::vector<std::string> out;
    for (const auto& record : read.records) out.push_back(record.IP.toString());
    return out;
  }
  // Runs one round and keys the result by inbox name. It returns a value, which rules out
  // ASSERT_TRUE, so a failed round is recorded and gives an empty map, and `more` keeps its old
  // value.
  std::map<std::string, InboxRead> read(const std::vector<InboxTip>& tips, const ReadLimits& limits,
                                        bool* more = nullptr) {
    auto round = readInboxes(batch_, budget_, tips, limits);
    EXPECT_TRUE(round) << round.error();
    std::map<std::string, InboxRead> byName;
    if (!round) return byName;
    // The key is copied from the name before the inbox is moved into the node, because a pair
    // builds its first member first.
    for (auto& inbox : round->inboxes) byName.emplace(inbox.name, std::move(inbox));
    if (more) *more = round->more;
    return byName;
  }

  // The order of these members matters: store_ needs tmp_, runner_ needs store_ and secrets_, and
  // batch_ needs runner_. Destruction runs the other way, so the folder goes last.
  fixtures::TempDir tmp_;
  std::string store_ = tmp_ / "store.git";
  git::Secrets secrets_;
  git::GitRunner runner_{git::RemoteAccess{}, store_, git::NetworkLimits{}, secrets_, -1};
  git::ObjectBatch batch_{runner_};
  budget::CycleBudget budget_ = budget::CycleBudget::unbounded();
  // Shared by record times and commit times: commit() takes one tick per address and one more for
  // the commit itself.
  long long clock_ = 0;
};

TEST_F(InboxReading, ReadsWhatEachInboxGainedSinceItsMergedCommit) {
  const auto a1 = commit({"203.0.113.1"}), a2 = commit({"203.0.113.2"}, {a1}),
             a3 = commit({"203.0.113.3", "203.0.113.4"}, {a2});
  const auto b1 = commit({"198.51.100.1"});
  const auto c1 = commit({"198.51.100.2"});
  // A root commit with an empty tree. It does not descend from c1, so traps/d below has a merged
  // commit that its tip's history no longer contains.
  const auto emptied = commitOfTree(*batch_.writeFlatTree(budget_, {}));
  const auto rebuilt = commit({"198.51.100.3"}, {emptied});
  const auto reading = read({{"traps/a", a3, MergedInbox{a1, 1, 10}},
                             {"traps/b", b1, std::nullopt},
                             {"traps/c", c1, MergedInbox{c1, 1, 10}},
                             {"traps/d", emptied, MergedInbox{c1, 1, 10}},
                             {"traps/e", rebuilt, MergedInbox{emptied, 0, 20}}},
                            {});
  ASSERT_EQ(reading.count("traps/c"), 0u) << "an inbox that did not move is read";
  const InboxRead& a = reading.at("traps/a");
  EXPECT_EQ(addresses(a), (std::vector<std::string>{"203.0.113.2", "203.0.113.3", "203.0.113.4"}));
  EXPECT_EQ(a.commits, 2u);
  EXPECT_EQ(a.readUpTo, a3);
  EXPECT_TRUE(a.caughtUp);
  // a1 used ticks 1 (its record) and 2 (its commit), a2 used 3 and 4. The oldest commit not yet
  // merged counts, not the tip.
  EXPECT_EQ(a.oldestPendingTime, 1700000000 + 4) << "the time of a2's commit";
  EXPECT_EQ(addresses(reading.at("traps/b")), std::vector<std::string>{"198.51.100.1"});
  // An inbox the merger reset: the empty commit holds no records file.
  EXPECT_TRUE(reading.at("traps/d").records.empty());
  EXPECT_EQ(reading.at("traps/d").readUpTo, emptied);
  EXPECT_TRUE(reading.at("traps/d").caughtUp);
  EXPECT_EQ(addresses(reading.at("traps/e")), std::vector<std::string>{"198.51.100.3"});
  for (const auto& [name, inbox] : reading) EXPECT_EQ(inbox.unreadable, "") << name;
}

TEST_F(InboxReading, AnInboxThatCannotBeReadIsSkippedAndTheOthersAreRead) {
  const auto good = commit({"203.0.113.1"});
  const auto one = commit({"203.0.113.2"}), two = commit({"203.0.113.3"});
  // The shell's mktree is used to give a folder the name "records", where an inbox normally has a
  // file.
  const auto subTree = *batch_.writeFlatTree(budget_, {{"x", blob("x")}});
  std::string folderTree;
  runShell("printf '040000 tree %s\\trecords\\n' " + subTree +
               " | git --git-dir=" + shellQuote(store_) + " mktree",
           &folderTree);
  struct Case {
    const char* name;
    git::ObjectId tip;
    const char* reason;
  } cases[] = {
      {"traps/merge", commit({"203.0.113.9"}, {one, two}), "is a merge"},
      {"traps/folder", commitOfTree(folderTree.substr(0, 40)), "that is no file"},
      {"traps/bad-line",
       commitWithFile(std::string(inbox::kRecordsHeader) + "1 203.0.113.5 :2222\nnot a record\n"),
       "line 3 of the records file is no record"},
      {"traps/private", commitWithFile("1 10.1.2.3 :2222\n"), "line 1"},
      {"traps/huge", commitWithFile(std::string(inbox::kMaxRecordsFileBytes + 1, '#')),
       "more than the limit"},
  };
  std::vector<InboxTip> tips{{"traps/good", good, std::nullopt}};
  for (const Case& c : cases) tips.push_back({c.name, c.tip, std::nullopt});
  const auto reading = read(tips, {});
  EXPECT_EQ(addresses(reading.at("traps/good")), std::vector<std::string>{"203.0.113.1"});
  for (const Case& c : cases) {
    const InboxRead& inbox = reading.at(c.name);
    EXPECT_NE(inbox.unreadable.find(c.reason), std::string::npos)
        << c.name << ": " << inbox.unreadable;
    EXPECT_TRUE(inbox.records.empty()) << c.name;
    EXPECT_EQ(inbox.readUpTo, "") << c.name;
    // The time is set even for an unreadable inbox, so the age of its waiting records can still be
    // reported.
    EXPECT_NE(inbox.oldestPendingTime, 0) << c.name;
  }
}

// A round reads the oldest commits first, up to its bounds, and says there
// is more; a walk that lists too much is done inbox by inbox, and only the
// inbox whose history alone lists too much is skipped.
TEST_F(InboxReading, RoundsAreBoundedOldestFirst) {
  git::ObjectId previous;
  std::vector<git::ObjectId> chain;
  for (int i = 1; i <= 4; ++i) {
    chain.push_back(commit(
        {"203.0.113." + std::to_string(i)},
        previous.empty() ? std::vector<git::ObjectId>{} : std::vector<git::ObjectId>{previous}));
    previous = chain.back();
  }
  const auto other = commit({"198.51.100.1"});
  bool more = false;
  auto bounded = read({{"traps/a", chain[3], std::nullopt}, {"traps/b", other, std::nullopt}},
                      {.commitsPerInbox = 2}, &more);
  EXPECT_TRUE(more);
  EXPECT_EQ(addresses(bounded.at("traps/a")),
            (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  // The second of four commits, which is where a later round has to continue.
  EXPECT_EQ(bounded.at("traps/a").readUpTo, chain[1]);
  EXPECT_FALSE(bounded.at("traps/a").caughtUp);
  EXPECT_EQ(addresses(bounded.at("traps/b")), std::vector<std::string>{"198.51.100.1"});

  // The record budget: the first file always, then as many as fit.
  auto budgeted = read({{"traps/a", chain[3], std::nullopt}}, {.recordBytes = 1}, &more);
  EXPECT_TRUE(more);
  // The first file is already larger than the one byte allowed, yet it is read. Otherwise a large
  // file would hold up its inbox in every round.
  EXPECT_EQ(budgeted.at("traps/a").commits, 1u);

  // 41 bytes a root commit's line, 82 one with a parent: the four of traps/a
  // list 287 bytes, traps/b 41.
  auto walked = read({{"traps/a", chain[3], std::nullopt},
                      {"traps/b", other, std::nullopt},
                      {"traps/c", chain[1], std::nullopt}},
                     {.walkBytes = 200});
  EXPECT_NE(walked.at("traps/a").unreadable.find("cannot be listed"), std::string::npos);
  EXPECT_EQ(addresses(walked.at("traps/b")), std::vector<std::string>{"198.51.100.1"});
  // traps/c shares its two commits with traps/a, but its own walk lists only 41 + 82 = 123 bytes,
  // which is within the 200.
  EXPECT_EQ(addresses(walked.at("traps/c")),
            (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
}

TEST(Bookkeeping, WritesAndReadsBackSkippingWhatDoesNotRead) {
  const std::string id(40, 'a');
  Bookkeeping kept{{"traps/b", {id, 3, 1700000000}}, {"traps/a/x", {id, 0, 5}}};
  const std::string text = formatBookkeeping(kept);
  // The lines come out in order of name, although traps/b was given first.
  EXPECT_EQ(text, std::string(kBookkeepingHeader) + "traps/a/x " + id + " 0 5\ntraps/b " + id +
                      " 3 1700000000\n");
  const ReadBookkeeping back = readBookkeeping(text);
  EXPECT_EQ(back.inboxes, kept);
  EXPECT_EQ(back.skipped, 0u);

  // Five damaged lines: one number missing, a name outside traps/, an id of 39 digits, a count
  // that is no number, and a last line without its newline, as a cut-off write would leave it. The
  // two good entries before them must survive.
  const ReadBookkeeping damaged = readBookkeeping(
      text + "traps/c " + id + " 1\n" + "main " + id + " 1 1\n" + "traps/d " + id.substr(1) +
      " 1 1\n" + "traps/e " + id + " x 1\n" + "traps/f " + id + " 1 1");
  EXPECT_EQ(damaged.inboxes, kept);
  EXPECT_EQ(damaged.skipped, 5u);
  // merger_test.cpp spells this ref out to read the bookkeeping, so a change of the prefix has to
  // be made there too.
  EXPECT_EQ(bookkeepingRef("main"), "refs/heads/ipsnare-merged/main");
}

}  // namespace
}  // namespace ipsnare::merger
