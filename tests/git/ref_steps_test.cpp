// The reference and batch steps against the smart-HTTP server with basic
// auth: branches under a prefix, one fetch of many references, pushes of
// several updates under leases (all or none), and the batched walk and
// reads the merger makes of many inboxes.
#include "git/ref_steps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/git_remote.hpp"
#include "fixtures/test_process.hpp"
#include "git/object_batch.hpp"

namespace ipsnare::git {
namespace {

using fixtures::gitOutput;
using fixtures::runShell;
using fixtures::shellQuote;

constexpr const char* kUser = "robot";
constexpr const char* kPassword = "Ref-St3ps-PW";

class RefStepsTest : public ::testing::Test {
 protected:
  RefStepsTest() {
    std::filesystem::create_directories(remotes_);
    fixtures::createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4\n"}});
    server_ = std::make_unique<fixtures::GitHttpServer>(remotes_, kUser, kPassword, tmp_.path());
    const RemoteAccess remote = remoteAccess(server_->url("list"), kUser, kPassword);
    secrets_.addRemote(remote, server_->url("list"));
    runner_ = std::make_unique<GitRunner>(remote, tmp_ / "store", NetworkLimits{}, secrets_, -1);
    EXPECT_TRUE(refs().initStore(budget_, server_->url("list")));
  }

  RefSteps refs() const { return RefSteps(*runner_); }
  ObjectBatch objects() const { return ObjectBatch(*runner_); }
  std::string bare() const { return remotes_ + "/list.git"; }

  // A commit on the server's side: `parent` empty makes a root commit.
  std::string serverCommit(const std::string& message, const std::string& parent = "main") {
    std::string out;
    runShell("cd " + shellQuote(bare()) +
                 " && GIT_DIR=. git -c user.name=t -c user.email=t@t commit-tree "
                 "$(git rev-parse main^{tree}) " +
                 (parent.empty() ? "" : "-p " + parent) + " -m " + shellQuote(message),
             &out);
    return out.substr(0, out.find('\n'));
  }
  void serverRef(const std::string& ref, const std::string& id) {
    ASSERT_EQ(runShell("git --git-dir=" + shellQuote(bare()) + " update-ref " + ref + " " + id), 0);
  }
  std::string serverTip(const std::string& ref) {
    return gitOutput(bare(), "rev-parse -q --verify " + ref);
  }

  fixtures::TempDir tmp_;
  std::string remotes_ = tmp_ / "remotes";
  std::unique_ptr<fixtures::GitHttpServer> server_;
  Secrets secrets_;
  std::unique_ptr<GitRunner> runner_;
  budget::CycleBudget budget_ = budget::CycleBudget::unbounded();
};

// Only branches whose name starts with the prefix, sorted: a branch whose
// name ends like one ("x/refs/heads/traps/a" matches ls-remote's pattern
// from the end) is not taken for one.
TEST_F(RefStepsTest, ListsTheBranchesUnderThePrefixOnly) {
  const std::string a = serverCommit("a"), b = serverCommit("b");
  serverRef("refs/heads/traps/b", b);
  serverRef("refs/heads/traps/a", a);
  serverRef("refs/heads/traps-not/c", a);
  serverRef("refs/heads/x/refs/heads/traps/d", a);
  serverRef("refs/tags/traps/e", a);
  auto listed = refs().listBranches(budget_, "traps/");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "refs/heads/traps/a");
  EXPECT_EQ((*listed)[0].id, a);
  EXPECT_EQ((*listed)[1].name, "refs/heads/traps/b");
  EXPECT_EQ((*listed)[1].id, b);

  auto none = refs().listBranches(budget_, "nobody/");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// One fetch brings every mapped reference, forced (a reference that went
// back moves back too); with a depth, only that many commits each.
TEST_F(RefStepsTest, FetchesManyReferencesInOneRun) {
  const std::string a1 = serverCommit("a1"), a2 = serverCommit("a2", a1);
  const std::string b1 = serverCommit("b1", "");
  serverRef("refs/heads/traps/a", a2);
  serverRef("refs/heads/traps/b", b1);
  ASSERT_TRUE(refs().fetch(
      budget_, {{"refs/heads/traps/a", "refs/inbox/a"}, {"refs/heads/traps/b", "refs/inbox/b"}},
      1));
  auto local = refs().localRefs(budget_, "refs/inbox/");
  ASSERT_TRUE(local) << local.error();
  ASSERT_EQ(local->size(), 2u);
  EXPECT_EQ((*local)[0].id, a2);
  EXPECT_EQ((*local)[1].id, b1);
  EXPECT_EQ(gitOutput(runner_->folder(), "rev-list --count refs/inbox/a"), "1") << "not shallow";

  serverRef("refs/heads/traps/a", a1);
  ASSERT_TRUE(refs().fetch(budget_, {{"refs/heads/traps/a", "refs/inbox/a"}}));
  EXPECT_EQ(refs().localRef(budget_, "refs/inbox/a")->value_or(""), a1);

  auto missing = refs().fetch(budget_, {{"refs/heads/traps/zz", "refs/inbox/zz"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.kind(), FailureKind::BranchNotFound) << missing.error();
}

// The pushes the merger and the traps make, each against the remote's state
// at the moment of the push.
TEST_F(RefStepsTest, PushesUnderLeasesLandAllOrNone) {
  const std::string main0 = serverTip("main");
  ASSERT_TRUE(refs().fetch(budget_, {{"refs/heads/main", "refs/heads/main"}}));
  // Objects the pushes send must be in the store: made there.
  ObjectBatch made = objects();
  const Signature robot{"Robot", "robot@example.invalid", "1700000000 +0000"};
  const std::string tree = gitOutput(runner_->folder(), "rev-parse main^{tree}");
  const std::string next = *made.writeCommit(budget_, tree, {main0}, robot, "next\n");
  const std::string other = *made.writeCommit(budget_, tree, {}, robot, "other\n");

  struct Case {
    const char* what;
    std::vector<RefUpdate> updates;
    bool atomic;
    RefPushResult::Outcome outcome;
    std::vector<std::string> refused;
    // The remote afterwards: main, refs/heads/book (empty: absent).
    std::string main, book;
  } cases[] = {
      {"both under right leases, one made",
       {{"refs/heads/main", next, main0}, {"refs/heads/book", other, ""}},
       true,
       RefPushResult::Outcome::Pushed,
       {},
       next,
       other},
      {"a stale lease on one refuses both",
       {{"refs/heads/main", main0, next}, {"refs/heads/book", next, main0}},
       true,
       RefPushResult::Outcome::Refused,
       {"refs/heads/book"},
       next,
       other},
      {"a lease that the reference is absent, when it is not",
       {{"refs/heads/book", next, ""}},
       true,
       RefPushResult::Outcome::Refused,
       {"refs/heads/book"},
       next,
       other},
      {"a plain update that is no fast-forward",
       {{"refs/heads/main", other, std::nullopt}},
       false,
       RefPushResult::Outcome::Refused,
       {"refs/heads/main"},
       next,
       other},
      {"a delete under a stale lease",
       {{"refs/heads/book", "", next}},
       false,
       RefPushResult::Outcome::Refused,
       {"refs/heads/book"},
       next,
       other},
      {"a delete under the right lease, and a rewind",
       {{"refs/heads/book", "", other}, {"refs/heads/main", main0, next}},
       true,
       RefPushResult::Outcome::Pushed,
       {},
       main0,
       ""},
  };
  for (const Case& c : cases) {
    const RefPushResult pushed = refs().push(budget_, c.updates, c.atomic);
    EXPECT_EQ(pushed.outcome, c.outcome) << c.what << ": " << pushed.error.message;
    std::vector<std::string> refused = pushed.refused;
    // An atomic push names the reference that broke it, and may name the
    // others too ("atomic push failed").
    if (c.atomic && !refused.empty()) refused.resize(c.refused.size());
    EXPECT_EQ(refused, c.refused) << c.what;
    EXPECT_EQ(serverTip("refs/heads/main"), c.main) << c.what;
    EXPECT_EQ(serverTip("refs/heads/book"), c.book) << c.what;
    EXPECT_EQ(pushed.error.message.find(kPassword), std::string::npos);
  }
}

// A remote that cannot be reached is a failure, not a refusal.
TEST_F(RefStepsTest, UnreachableRemoteFailsThePush) {
  server_.reset();
  const RefPushResult pushed =
      refs().push(budget_, {{"refs/heads/x", serverTip("main"), ""}}, true);
  EXPECT_EQ(pushed.outcome, RefPushResult::Outcome::Failed);
  EXPECT_EQ(pushed.error.kind, FailureKind::Unreachable) << pushed.error.message;
}

// The merger's reads of many inboxes: one walk lists what is new on every
// branch since what it has seen (an id the store lacks is passed over),
// one batch check sizes each commit's file, one batch reads the blobs.
TEST_F(RefStepsTest, WalksAndReadsManyBranchesInBatches) {
  ObjectBatch batch = objects();
  const Signature robot{"Robot", "robot@example.invalid", "1700000000 +0100"};
  const auto blob = [&](const std::string& content) {
    std::string out;
    runShell("printf %s " + shellQuote(content) +
                 " | git --git-dir=" + shellQuote(runner_->folder()) + " hash-object -w --stdin",
             &out);
    return out.substr(0, out.find('\n'));
  };
  const auto commit = [&](const std::string& records, std::vector<ObjectId> parents) {
    const auto tree = batch.writeFlatTree(budget_, {{"records", blob(records)}});
    EXPECT_TRUE(tree) << tree.error();
    return *batch.writeCommit(budget_, *tree, parents, robot, "inbox\n");
  };
  const std::string a1 = commit("a1\n", {}), a2 = commit("a2\n", {a1}), a3 = commit("a3\n", {a2});
  const std::string b1 = commit("b1\n", {});
  const std::string unknown(40, 'e');

  auto walked = batch.walk(budget_, {a3, b1}, {a1, unknown}, 1 << 20);
  ASSERT_TRUE(walked) << walked.error();
  std::vector<std::string> listed;
  for (const CommitLink& link : *walked) {
    listed.push_back(link.commit);
    if (link.commit == a3) {
      EXPECT_EQ(link.parents, std::vector<ObjectId>{a2});
    }
    if (link.commit == b1) {
      EXPECT_TRUE(link.parents.empty());
    }
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected{a2, a3, b1};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  auto tooLong = batch.walk(budget_, {a3, b1}, {}, 50);
  EXPECT_FALSE(tooLong);

  const std::string empty =
      *batch.writeCommit(budget_, *batch.writeFlatTree(budget_, {}), {}, robot, "emptied\n");
  auto infos = batch.info(budget_, {a2 + ":records", empty + ":records", unknown, a2});
  ASSERT_TRUE(infos) << infos.error();
  ASSERT_EQ(infos->size(), 4u);
  EXPECT_EQ((*infos)[0].type, "blob");
  EXPECT_EQ((*infos)[0].size, 3u);
  EXPECT_TRUE((*infos)[1].missing());
  EXPECT_TRUE((*infos)[2].missing());
  EXPECT_EQ((*infos)[3].type, "commit");

  auto contents = batch.read(budget_, {(*infos)[0].id, (*infos)[0].id});
  ASSERT_TRUE(contents) << contents.error();
  EXPECT_EQ(*contents, (std::vector<std::string>{"a2\n", "a2\n"}));
  EXPECT_FALSE(batch.read(budget_, {unknown}));
}

// A commit is stored with exactly the bytes given: a message that is not
// UTF-8 stays as it is, the time as given; a signature that would end its
// header line is refused.
TEST_F(RefStepsTest, WritesCommitsByteForByte) {
  ObjectBatch batch = objects();
  const auto tree = batch.writeFlatTree(budget_, {});
  ASSERT_TRUE(tree);
  const std::string message = "caf\xe9 \x01 report\n";
  const auto made =
      batch.writeCommit(budget_, *tree, {},
                        {"Blacklist Robot", "robot@example.invalid", "1700000000 -0230"}, message);
  ASSERT_TRUE(made) << made.error();
  std::string raw;
  runShell("git --git-dir=" + shellQuote(runner_->folder()) + " cat-file commit " + *made, &raw);
  EXPECT_EQ(raw, "tree " + *tree +
                     "\nauthor Blacklist Robot <robot@example.invalid> 1700000000 -0230\n"
                     "committer Blacklist Robot <robot@example.invalid> 1700000000 -0230\n\n" +
                     message);
  EXPECT_FALSE(batch.writeCommit(budget_, *tree, {}, {"A\nparent x", "e", "1 +0000"}, "m"));
  EXPECT_FALSE(batch.writeFlatTree(budget_, {{"a/b", *tree}}));
}

// After keepOnly the store holds what the kept commits' trees need, not
// their history.
TEST_F(RefStepsTest, KeepOnlyCutsTheHistoryBelowTheKeptCommits) {
  std::string previous = serverTip("main");
  for (int i = 0; i < 20; ++i) previous = serverCommit("c" + std::to_string(i), previous);
  serverRef("refs/heads/main", previous);
  ASSERT_TRUE(refs().fetch(budget_, {{"refs/heads/main", "refs/heads/main"}}));
  ASSERT_EQ(gitOutput(runner_->folder(), "rev-list --count main"), "21");
  ASSERT_TRUE(refs().keepOnly(budget_, {previous}));
  EXPECT_EQ(gitOutput(runner_->folder(), "rev-list --count main"), "1");
  const std::string objects = gitOutput(runner_->folder(), "count-objects -v");
  EXPECT_NE(objects.find("count: 0\n"), std::string::npos) << objects;
  EXPECT_NE(objects.find("in-pack: 3\n"), std::string::npos) << objects;
  // The next fetch builds on the cut store.
  const std::string after = serverCommit("after", previous);
  serverRef("refs/heads/main", after);
  ASSERT_TRUE(refs().fetch(budget_, {{"refs/heads/main", "refs/heads/main"}}));
  EXPECT_EQ(gitOutput(runner_->folder(), "rev-list --count main"), "2");
}

}  // namespace
}  // namespace ipsnare::git
