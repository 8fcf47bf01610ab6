// The ways a remote goes away, each against one trap that keeps running:
// the listener answers throughout (a knock during the outage is trapped),
// the tries at the remote follow the back-off, and once the remote is back
// every address lands exactly once.
#include <gtest/gtest.h>

#include <chrono>

#include "repo/repo_test_support.hpp"

namespace ipsnare::repotest {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;

constexpr auto kFirstRetry = 300ms;
constexpr auto kRetryCap = 1200ms;
constexpr const char* kBefore = "203.0.113.7";   // lands before the outage
constexpr const char* kDuring = "198.51.100.9";  // knocks during it
constexpr const char* kRotated = "Rotated-0n-the-server";

// The most tries a back-off of kFirstRetry doubling to kRetryCap allows in
// `outage`: each wait lasts at least half its ceiling.
std::size_t mostTries(std::chrono::milliseconds outage) {
  std::size_t tries = 1;
  std::chrono::milliseconds ceiling = kFirstRetry, waited{0};
  for (;;) {
    waited += ceiling / 2;
    if (waited > outage) return tries;
    ++tries;
    ceiling = std::min(ceiling * 2, std::chrono::milliseconds(kRetryCap));
  }
}

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// How the remote goes away, and comes back.
enum class Way { ServerDown, PasswordRotated, ListDeleted, BranchDeleted };

struct OutageCase {
  const char* name;
  Way way;
  bool atStart;         // away before the trap starts
  const char* failure;  // in each try's error line
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class RemoteOutage : public RepoEndToEnd, public ::testing::WithParamInterface<OutageCase> {
 protected:
  void breakRemote(Way way) {
    switch (way) {
      case Way::ServerDown: killServer(); return;
      case Way::PasswordRotated: startServer(true, kRotated); return;
      case Way::ListDeleted:
        commitOnMain(gitValue("ls-tree main | grep -v 'list.txt$' | git --git-dir=" +
                              shellQuote(bare()) + " mktree"));
        return;
      case Way::BranchDeleted:
        deletedTree_ = gitValue("rev-parse main^{tree}");
        git("update-ref -d refs/heads/main");
        return;
    }
  }
  void mendRemote(Way way) {
    switch (way) {
      case Way::ServerDown:
      case Way::PasswordRotated: startServer(); return;
      case Way::ListDeleted: commitOnMain(gitValue("rev-parse main~1^{tree}")); return;
      // Recreated with a history of its own: the trap's copy cannot
      // fast-forward to it.
      case Way::BranchDeleted: commitOnMain(deletedTree_, false); return;
    }
  }

 private:
  void git(const std::string& args, std::string* out = nullptr) {
    ASSERT_EQ(runShell("git -c user.name=o -c user.email=o@o --git-dir=" + shellQuote(bare()) +
                           " " + args,
                       out),
              0)
        << args;
  }
  std::string gitValue(const std::string& args) {
    std::string out;
    git(args, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A commit of `tree` on main (or a new root commit without `parent`).
  void commitOnMain(const std::string& tree, bool parent = true) {
    const std::string commit =
        gitValue("commit-tree " + tree + (parent ? " -p main" : "") + " -m by-hand");
    git("update-ref refs/heads/main " + commit);
  }

  std::string deletedTree_;
};

TEST_P(RemoteOutage, TheTrapTrapsThroughoutAndEveryAddressLandsOnceAfterwards) {
  const OutageCase& c = GetParam();
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4\n"}, {"README", "x\n"}});
  const std::vector<std::string> args = {
      "--retry-ms=" + std::to_string(kFirstRetry.count()) + "," + std::to_string(kRetryCap.count()),
      "--git-limits-ms=3000,10000"};
  if (c.atStart) breakRemote(c.way);
  startApp(defaultEnv("list.txt"), args);
  if (!c.atStart) {
    waitReady();
    trap(kBefore);
    ASSERT_TRUE(waitLog("Update complete")) << log();
    breakRemote(c.way);
  } else {
    // Ready means trapping, with or without the list.
    waitListening();
  }
  const auto since = std::chrono::steady_clock::now();
  const std::size_t requestsBefore = occurrences(server_ ? server_->requestLog() : "", "info/refs");
  const std::size_t failuresBefore = occurrences(log(), c.failure);

  trap(kDuring);
  ASSERT_TRUE(waitLog(c.failure, failuresBefore + 2)) << log();
  ASSERT_TRUE(running()) << log();
  ASSERT_NE(notify_->receiveUntil("STATUS=remote unavailable since ", 10s), "") << log();

  const auto outage = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since);
  const std::string during = log();
  const std::size_t tries = occurrences(during, c.failure) - failuresBefore;
  EXPECT_LE(tries, mostTries(outage)) << outage.count() << " ms\n" << during;
  EXPECT_EQ(occurrences(during, "; next try at "), occurrences(during, "level=error"))
      << "one error line per try, each with its next try\n"
      << during;
  if (c.way != Way::ServerDown) {
    // Each failed try is a fetch or a clone, at most two reference
    // advertisements (an unauthenticated one first), and a lazy fetch of the
    // list's blob.
    const std::size_t requests = occurrences(server_->requestLog(), "info/refs") - requestsBefore;
    EXPECT_LE(requests, 4 * tries) << tries << " tries\n" << server_->requestLog();
  }

  mendRemote(c.way);
  ASSERT_TRUE(waitLog("Update complete", c.atStart ? 1 : 2, 60)) << log();
  ASSERT_TRUE(waitLog("The remote answers again")) << log();
  EXPECT_TRUE(running()) << log();
  const std::string list = showFile(bare(), "main", "list.txt");
  EXPECT_EQ(occurrences(list, kDuring), 1u) << list;
  if (!c.atStart) {
    EXPECT_EQ(occurrences(list, kBefore), 1u) << list;
  }
  const std::string messages = gitOutput(bare(), "log --format=%B main");
  EXPECT_EQ(occurrences(messages, kDuring), 1u) << messages;
  EXPECT_EQ(log().find("panic: "), std::string::npos) << log();
  EXPECT_EQ(log().find(kPassword), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RemoteOutage,
    ::testing::Values(
        OutageCase{"ServerDownAtStart", Way::ServerDown, true, "Cloning the list failed: "},
        OutageCase{"ServerDownBetweenTwoUpdates", Way::ServerDown, false, "Update failed: "},
        OutageCase{"LoginRefusedThenThePasswordFixedOnTheServer", Way::PasswordRotated, true,
                   "Cloning the list failed: GIT_USER 'robot' and GIT_PASS: the remote at "},
        OutageCase{"ListFileMissingAtStartThenRestored", Way::ListDeleted, true,
                   "REPO_FILE 'list.txt' on branch 'main' of GIT_REPO "},
        OutageCase{"ListFileDeletedThenRestored", Way::ListDeleted, false,
                   "Update failed: REPO_FILE 'list.txt' on branch 'main' of GIT_REPO "},
        OutageCase{"BranchDeletedThenRecreated", Way::BranchDeleted, false,
                   "Update failed: GIT_BRANCH 'main': no such branch"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ipsnare::repotest
