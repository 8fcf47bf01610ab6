// A trap in inbox mode (GIT_INBOX) against the smart-HTTP remote: its
// records land as commits on its own branch and never on the list's, a
// reset or a deletion of the inbox by the merger costs one rebuild, and
// records stay in the journal until the push that carries them landed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "fixtures/app_fixture.hpp"
#include "fixtures/log_lines.hpp"

namespace ipsnare::inboxtest {
namespace {

using namespace fixtures;

constexpr const char* kInbox = "traps/edge-1";
constexpr const char* kInboxRef = "refs/heads/traps/edge-1";

class InboxTrap : public AppFixture {
 protected:
  InboxTrap() : AppFixture("robot", "Inb0x-Tr4p-PW", 2222) {}

  void SetUp() override {
    AppFixture::SetUp();
    if (IsSkipped()) return;
    startServer();
    createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  }

  std::map<std::string, std::string> inboxEnv() const {
    auto env = defaultEnv("list.txt");
    env["GIT_INBOX"] = kInbox;
    return env;
  }

  // The addresses of the records file at a commit, in order.
  std::vector<std::string> recordsAt(const std::string& rev) const {
    std::vector<std::string> addresses;
    for (const auto& line : splitLines(showFile(bare(), rev, "records"))) {
      if (line.empty() || line[0] == '#') continue;
      const auto first = line.find(' ');
      const auto second = line.find(' ', first + 1);
      addresses.push_back(line.substr(first + 1, second - first - 1));
      EXPECT_EQ(line.substr(second + 1), ":2222") << line;
    }
    return addresses;
  }
  std::string tip(const std::string& ref = kInboxRef) const {
    return gitOutput(bare(), "rev-parse -q --verify " + ref);
  }
};

TEST_F(InboxTrap, RecordsLandOnTheInboxOneCommitPerPushAndNeverOnTheList) {
  startApp(inboxEnv());
  waitReady();
  trap("203.0.113.7");
  trap("198.51.100.9");
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_NE(log().find("Sent 2 addresses to the inbox"), std::string::npos) << log();
  EXPECT_EQ(recordsAt(kInboxRef), (std::vector<std::string>{"203.0.113.7", "198.51.100.9"}));
  const std::string first = tip();
  EXPECT_EQ(gitOutput(bare(), "rev-list --count " + first), "1") << "the first is a root commit";
  EXPECT_EQ(gitOutput(bare(), "ls-tree --name-only " + first), "records");
  EXPECT_EQ(gitOutput(bare(), "log -1 --format=%an " + first), "Blacklist Robot");

  trap("203.0.113.44");
  ASSERT_TRUE(waitLog("Update complete", 2)) << log();
  EXPECT_EQ(recordsAt(kInboxRef), std::vector<std::string>{"203.0.113.44"})
      << "a commit holds only its own push's records";
  EXPECT_EQ(gitOutput(bare(), "rev-parse " + tip() + "^"), first);
  EXPECT_EQ(commitCount(bare(), "main"), 1) << "the list was written";
  EXPECT_EQ(log().find("Updating the blacklist"), std::string::npos) << log();
  EXPECT_TRUE(running());
}

// The merger resets a merged inbox to an empty commit, or deletes a silent
// one: the trap's next push, built on what it last saw, is refused or
// lands as a new branch; either way the records end up on the inbox, built
// on what it holds now.
TEST_F(InboxTrap, RebuildsOnAnInboxTheMergerResetOrDeleted) {
  struct Case {
    const char* what;
    const char* change;  // run in the bare repository
    bool emptyBase;      // the new records sit on the empty commit
  } cases[] = {
      {"reset to an empty commit",
       "e=$(git -c user.name=m -c user.email=m@m commit-tree $(git mktree </dev/null) -m emptied) "
       "&& git update-ref refs/heads/traps/edge-1 $e && echo $e > ../empty",
       true},
      {"deleted", "git update-ref -d refs/heads/traps/edge-1", false},
  };
  startApp(inboxEnv());
  waitReady();
  std::size_t pushes = 0;
  for (const Case& c : cases) {
    trap("203.0.113.7");
    ASSERT_TRUE(waitLog("Update complete", ++pushes)) << log();
    ASSERT_EQ(
        runShell("cd " + shellQuote(bare()) + " && GIT_DIR=. && export GIT_DIR && " + c.change), 0)
        << c.what;
    trap("198.51.100.9");
    ASSERT_TRUE(waitLog("Update complete", ++pushes)) << c.what << "\n" << log();
    EXPECT_EQ(recordsAt(kInboxRef), std::vector<std::string>{"198.51.100.9"}) << c.what;
    if (c.emptyBase) {
      EXPECT_EQ(gitOutput(bare(), "rev-parse " + tip() + "^"),
                readFile(remotes_ + "/empty").substr(0, 40))
          << c.what;
    }
  }
  EXPECT_NE(log().find("the push was refused 1 times and built again"), std::string::npos) << log();
  EXPECT_EQ(log().find("Inbox update failed"), std::string::npos) << log();
}

// A remote that is gone keeps the records in the queue and the journal; a
// trap killed then pushes them at its next start, once.
TEST_F(InboxTrap, RecordsStayJournaledUntilTheirPushLanded) {
  startApp(inboxEnv());
  waitReady();
  killServer();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Inbox update failed, keeping 1 records for the next update")) << log();
  ASSERT_TRUE(waitLog("Inbox update failed", 2)) << log();
  EXPECT_TRUE(running()) << "a failed push ended the trap";
  ASSERT_EQ(::kill(app_->pid(), SIGKILL), 0);
  ASSERT_TRUE(app_->waitExit(std::chrono::seconds(10)).has_value());

  startServer();
  startApp(inboxEnv());
  ASSERT_TRUE(waitLog("Restored 1 queued connections from the journal")) << log();
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_EQ(recordsAt(kInboxRef), std::vector<std::string>{"203.0.113.7"});
  startApp(inboxEnv());
  waitReady();
  EXPECT_EQ(log().find("Restored"), std::string::npos) << "acknowledged records came back\n"
                                                       << log();
}

TEST_F(InboxTrap, MalformedInboxNameStopsTheStartWithStatus78) {
  for (const char* name : {"edge-1", "traps/", "traps/a b", "traps/../x", "traps/x.lock",
                           "refs/heads/traps/x", "traps/-x"}) {
    auto env = inboxEnv();
    env["GIT_INBOX"] = name;
    startApp(env);
    EXPECT_EQ(exitCode(), 78) << name << "\n" << log();
    EXPECT_NE(log().find("GIT_INBOX="), std::string::npos) << name << "\n" << log();
  }
}

}  // namespace
}  // namespace ipsnare::inboxtest
