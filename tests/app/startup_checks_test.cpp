// The trap's first minute against a real smart-HTTP remote with basic auth:
// a mistake in the settings that only the remote can show (a refused login,
// a missing repository, branch or list file, a list that does not decode) is
// one fatal line naming the setting, then status 78; a remote that is down
// keeps status 2; a "repo" folder the trap did not make is left alone, one
// it made is replaced; --check says the same without touching ./repo.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/app_fixture.hpp"
#include "fixtures/dns_responder.hpp"
#include "fixtures/test_process.hpp"

namespace ipsnare::fixtures {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "Startup-Pa55";

class StartupChecks : public AppFixture {
 protected:
  StartupChecks() : AppFixture("robot", kPassword, 2231) {}

  void SetUp() override {
    AppFixture::SetUp();
    if (IsSkipped()) return;
    // One remote with every shape of list the table needs.
    const std::string seed = tmp_ / "seed";
    ASSERT_EQ(runShell("set -e; git init -q -b main " + seed + "; cd " + seed +
                       "; printf '192.0.2.1\\n' > list.txt; mkdir folder.txt;"
                       " printf x > folder.txt/x; ln -s list.txt link.txt;"
                       " printf '{not json' > broken.json; git add -A;"
                       " git -c user.name=t -c user.email=t@t commit -q -m seed;"
                       " git init -q --bare -b main " +
                       bare() + "; git push -q " + bare() + " main"),
              0);
    startServer();
  }

  std::string fatalLines() const {
    std::string lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.find("fatal") != std::string::npos) lines += line + "\n";
    return lines;
  }

  // Requests that open a clone or a fetch with the credentials: the
  // reference discovery of git-upload-pack, one per transfer.
  static std::size_t authenticatedTransfers(const std::string& requests) {
    std::size_t count = 0;
    std::istringstream in(requests);
    for (std::string line; std::getline(in, line);)
      if (line.find("\"GET\"") != std::string::npos &&
          line.find("info/refs?service=git-upload-pack") != std::string::npos &&
          line.find("\"authorization\": null") == std::string::npos)
        ++count;
    return count;
  }

  // build/ipsnare --check in the working folder.
  int check(const std::map<std::string, std::string>& env, std::string& out) {
    const std::string outPath = tmp_ / "check.out", errPath = tmp_ / "check.err";
    TestProcess process({IPSNARE_BINARY_DIR "/ipsnare", "--check"}, env, workDir(), outPath,
                        errPath);
    const int status = process.exitCode(std::chrono::seconds(60));
    out = readFile(outPath);
    return status;
  }
};

TEST_F(StartupChecks, MistakesOnlyTheRemoteShowsEndWithOneLineAndStatus78) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;
    const char* expected;  // in the one fatal line
  } cases[] = {
      {"wrong password", {{"GIT_PASS", "not-the-password"}}, "GIT_USER 'robot' and GIT_PASS"},
      {"no credentials", {{"GIT_USER", ""}}, "asks for a login and none is offered"},
      {"missing repository", {{"GIT_REPO", ""}}, "no repository there"},
      {"missing branch", {{"GIT_BRANCH", "nope"}}, "GIT_BRANCH 'nope': no such branch"},
      {"missing list file",
       {{"REPO_FILE", "other.txt"}},
       "the path 'other.txt' does not exist in the tree of the branch tip"},
      {"list is a folder",
       {{"REPO_FILE", "folder.txt"}},
       "the path 'folder.txt' is a folder (mode 040000), not a regular file"},
      {"list is a link",
       {{"REPO_FILE", "link.txt"}},
       "the path 'link.txt' is a symbolic link (mode 120000), not a regular file"},
      {"list does not decode",
       {{"REPO_FILE", "broken.json"}},
       "REPO_FILE 'broken.json' on branch 'main'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = defaultEnv("list.txt");
    for (const auto& [name, value] : c.change) env[name] = value;
    if (env["GIT_REPO"].empty()) env["GIT_REPO"] = url("nope");
    const std::size_t requestsBefore = server_->requestLog().size();
    startApp(env);
    EXPECT_EQ(exitCode(), 78) << log();
    const std::string fatal = fatalLines();
    EXPECT_NE(fatal.find(c.expected), std::string::npos) << log();
    EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), 1) << fatal;
    // The checks look at the clone start-up made: the clone and the fetch
    // of the branch open a transfer each at most, never a second clone.
    EXPECT_LE(authenticatedTransfers(server_->requestLog().substr(requestsBefore)), 2u);
    EXPECT_EQ(log().find(kPassword), std::string::npos);
    EXPECT_EQ(out().find(kPassword), std::string::npos);
  }
}

TEST_F(StartupChecks, ARemoteThatIsDownKeepsStatus2) {
  killServer();
  startApp(defaultEnv("list.txt"));
  EXPECT_EQ(exitCode(), 2) << log();
  EXPECT_NE(log().find("GIT_REPO '" + url() + "' could not be reached"), std::string::npos)
      << log();
}

// The remote can change under a running trap: a branch deleted is named the
// way the start-up checks name it, with the status of any failure after
// start-up (the unit restarts it, and the start-up checks then stop it).
TEST_F(StartupChecks, AMistakeFoundByALaterUpdateIsNamedTheSameWay) {
  startApp(defaultEnv("list.txt"));
  waitReady();
  ASSERT_EQ(runShell("git -C " + bare() + " update-ref -d refs/heads/main"), 0);
  trap("203.0.113.7");
  EXPECT_EQ(exitCode(), 2) << log();
  EXPECT_NE(log().find("panic: GIT_BRANCH 'main': no such branch in GIT_REPO '" + url() + "'"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find(kPassword), std::string::npos);
}

TEST_F(StartupChecks, ARepoFolderOfSomeoneElsesIsLeftAloneOneTheTrapMadeIsReplaced) {
  const fs::path repo = fs::path(workDir()) / "repo";
  fs::create_directories(repo);
  std::ofstream(repo / "notes.txt") << "mine\n";
  startApp(defaultEnv("list.txt"));
  EXPECT_EQ(exitCode(), 78) << log();
  EXPECT_NE(fatalLines().find(repo.string() + " holds something ipsnare did not make"),
            std::string::npos)
      << log();
  EXPECT_EQ(readFile(repo / "notes.txt"), "mine\n");

  // A folder the trap made is replaced at the next start.
  fs::remove_all(repo);
  startApp(defaultEnv("list.txt"));
  waitReady();
  app_.reset();
  std::ofstream(repo / "stale.txt") << "left by the last run\n";
  startApp(defaultEnv("list.txt"));
  waitReady();
  EXPECT_FALSE(fs::exists(repo / "stale.txt"));
  EXPECT_TRUE(fs::exists(repo / ".ipsnare-working-copy"));
  // A link named repo is not the trap's, even to a folder it made.
  app_.reset();
  fs::rename(repo, fs::path(workDir()) / "copy");
  fs::create_directory_symlink("copy", repo);
  startApp(defaultEnv("list.txt"));
  EXPECT_EQ(exitCode(), 78) << log();
  EXPECT_TRUE(fs::exists(fs::path(workDir()) / "copy" / ".ipsnare-working-copy"));
}

// Every socket listens before the update task starts: a listen address
// whose name the resolver never answers ends the start with status 1, the
// working copy an earlier run left untouched and the remote never asked.
TEST_F(StartupChecks, AListenerThatCannotListenEndsTheStartBeforeTheRemoteIsAsked) {
  // A resolver that reads every query and answers none; one try of a second
  // each, so that the lookup gives up in seconds.
  const std::string queries = tmp_ / "dns-queries";
  const DnsResponder silent(R"({"query_log": ")" + queries +
                                R"(", "servers": [{"host": "127.0.0.1", "port": 53,
                                "silent": true, "records": {}}]})",
                            tmp_.path(), "silent-dns");
  writeFile(tmp_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");

  // The working copy of an earlier run, with a list it never pushed.
  const fs::path repo = fs::path(workDir()) / "repo";
  fs::create_directories(repo);
  std::ofstream(repo / ".ipsnare-working-copy") << "";
  std::ofstream(repo / "list.txt") << "192.0.2.1\n203.0.113.99\n";

  auto env = defaultEnv("list.txt");
  env["LISTEN"] = ":2231,trap.example:2232";
  startApp(env);
  EXPECT_EQ(exitCode(60), 1) << log();
  EXPECT_NE(log().find("Listening on addr trap.example:2232"), std::string::npos) << log();
  EXPECT_NE(readFile(queries).find("trap.example"), std::string::npos) << "the resolver was asked";
  EXPECT_EQ(log().find("Initializing the repository"), std::string::npos) << log();
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(repo))
    names.push_back(fs::relative(entry.path(), repo));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".ipsnare-working-copy", "list.txt"}));
  EXPECT_EQ(readFile(repo / "list.txt"), "192.0.2.1\n203.0.113.99\n");
  EXPECT_EQ(server_->requestLog(), "") << "the remote was asked";
}

TEST_F(StartupChecks, CheckOptionAsksTheRemoteAndLeavesTheWorkingFolderAlone) {
  const fs::path repo = fs::path(workDir()) / "repo";
  fs::create_directories(repo);
  std::ofstream(repo / "notes.txt") << "mine\n";
  std::string out;
  EXPECT_EQ(check(defaultEnv("list.txt"), out), 0) << out;
  for (const char* expected :
       {"ok: GIT_REPO '", "': cloned with the credentials of GIT_USER 'robot'",
        "ok: GIT_BRANCH 'main': found", "ok: REPO_FILE 'list.txt': a list of 1 entry"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;

  auto env = defaultEnv("list.txt");
  env["GIT_PASS"] = "wrong-" + std::string(kPassword);
  EXPECT_EQ(check(env, out), 78) << out;
  EXPECT_NE(out.find("error: GIT_USER 'robot' and GIT_PASS"), std::string::npos) << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos) << out;

  env = defaultEnv("list.txt");
  env["GIT_BRANCH"] = "nope";
  EXPECT_EQ(check(env, out), 78) << out;
  EXPECT_NE(out.find("error: GIT_BRANCH 'nope': no such branch"), std::string::npos) << out;

  // Nothing of the trap's in the working folder: the folder there is as it
  // was, and no journal was written.
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(workDir()))
    names.push_back(fs::relative(entry.path(), workDir()));
  EXPECT_EQ(names, (std::vector<std::string>{"repo", "repo/notes.txt"}));
}

}  // namespace
}  // namespace ipsnare::fixtures
