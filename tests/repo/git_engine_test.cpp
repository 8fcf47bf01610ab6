// End-to-end tests of the git engine under the update task: what reaches the
// git children and the disk of the password, what the operator's own git
// configuration may change (nothing), the deadline of a git step, what a
// long history and a large list cost on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fixtures/git_remote.hpp"
#include "repo/repo_test_support.hpp"

namespace ipsnare::repotest {
namespace {

using namespace fixtures;

void expectNoSecret(const std::string& text, const std::string& what) {
  EXPECT_EQ(text.find(kPassword), std::string::npos) << what << " holds the password";
}

// Every file under the folder, read whole, with its path.
std::string everyFile(const std::string& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    all += entry.path().string() + "\n" + readFile(entry.path().string());
  }
  return all;
}

// The sizes of the push requests' bodies the server received.
std::size_t pushedBytes(const std::string& requestLog) {
  std::size_t total = 0;
  for (const auto& line : splitLines(requestLog)) {
    if (line.find("\"POST\"") == std::string::npos ||
        line.find("git-receive-pack") == std::string::npos)
      continue;
    const auto at = line.find("\"bytes\": ");
    if (at != std::string::npos) total += std::stoull(line.substr(at + 9));
  }
  return total;
}

// While the push waits at the server, every git process's argument list and
// environment is sampled; neither holds the password, nor does anything the
// trap wrote to disk, nor the operator's settings.
TEST_F(RepoEndToEnd, PasswordReachesNoChildArgumentsEnvironmentOrFile) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string samples = tmp_ / "samples";
  server_->setBeforePush(
      "for p in /proc/[0-9]*; do case \"$(cat $p/comm 2>/dev/null)\" in git*) "
      "{ echo \"== $p\"; tr '\\0' ' ' < $p/cmdline; echo; tr '\\0' '\\n' < $p/environ; } "
      ">> " +
      shellQuote(samples) + " 2>/dev/null;; esac; done");
  startApp(defaultEnv("list.txt"));
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();

  const std::string sampled = readFile(samples);
  ASSERT_NE(sampled.find("push"), std::string::npos) << "no git child sampled:\n" << sampled;
  expectNoSecret(sampled, "a git child's argument list or environment");
  EXPECT_EQ(sampled.find("GIT_PASS"), std::string::npos) << sampled;
  EXPECT_NE(sampled.find("GIT_CONFIG_NOSYSTEM=1"), std::string::npos) << sampled;
  EXPECT_NE(sampled.find("HOME=/nonexistent"), std::string::npos) << sampled;
  expectNoSecret(everyFile(workDir()), "a file under the work folder");
  // The password did reach the server, through the helper.
  EXPECT_NE(server_->requestLog().find("\"authorization\": \"Basic"), std::string::npos);
}

// An operator's own git configuration (a credential helper, a URL rewrite,
// askpass programs, configuration passed through the environment) takes no
// part: the trap clones and pushes as the service would.
TEST_F(RepoEndToEnd, OperatorGitConfigurationChangesNothing) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string home = tmp_ / "home";
  std::filesystem::create_directories(home + "/.config/git");
  const std::string evil = tmp_ / "evil-ran";
  const std::string config = "[credential]\n\thelper = \"!f() { touch " + evil +
                             "; echo username=leaked; echo password=leaked; }; f\"\n"
                             "[url \"http://127.0.0.1:9/\"]\n\tinsteadOf = " +
                             url("list").substr(0, url("list").rfind('/') + 1) +
                             "\n[core]\n\thooksPath = " + home + "\n";
  writeFile(home + "/.gitconfig", config);
  writeFile(home + "/.config/git/config", config);
  writeFile(home + "/pre-push", "#!/bin/sh\ntouch " + evil + "\nexit 1\n");
  runShell("chmod +x " + shellQuote(home + "/pre-push"));
  auto env = defaultEnv("list.txt");
  env["HOME"] = home;
  env["XDG_CONFIG_HOME"] = home + "/.config";
  env["GIT_CONFIG_GLOBAL"] = home + "/.gitconfig";
  env["GIT_ASKPASS"] = "/bin/false";
  env["SSH_ASKPASS"] = "/bin/false";
  env["GIT_CONFIG_COUNT"] = "1";
  env["GIT_CONFIG_KEY_0"] = "http.proxy";
  env["GIT_CONFIG_VALUE_0"] = "http://127.0.0.1:9";
  startApp(env);
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n203.0.113.7");
  EXPECT_FALSE(fileExists(evil)) << "the operator's helper or hook ran";
  EXPECT_EQ(server_->requestLog().find("bGVha2Vk"), std::string::npos) << "leaked credentials sent";
}

// Standard output carries the server's text of the clone and the push
// only. Here the server's pack-objects says a line on every pack it sends,
// whatever progress the client asked for: the clone's is shown, the pull's
// (a new commit to fetch) is not.
TEST_F(RepoEndToEnd, OnlyTheCloneAndThePushShowTheServersText) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string count = tmp_ / "packs";
  const std::string hook = tmp_ / "pack-hook";
  writeFile(hook, "#!/bin/sh\nn=$(($(cat " + shellQuote(count) + " 2>/dev/null || echo 0) + 1))\n" +
                      "echo $n > " + shellQuote(count) + "\necho \"pack number $n\" >&2\n" +
                      "exec \"$@\"\n");
  ASSERT_EQ(runShell("chmod +x " + shellQuote(hook)), 0);
  server_->setServerConfig("uploadpack.packObjectsHook=" + hook + "\n");
  startApp(defaultEnv("list.txt"));
  waitReady();
  ASSERT_EQ(runShell("cd " + shellQuote(bare()) +
                     " && b=$(printf 'x\\n' | git hash-object -w --stdin)"
                     " && t=$({ git ls-tree main; printf '100644 blob %s\\tother.txt\\n' $b; } "
                     "| git mktree)"
                     " && c=$(git -c user.name=o -c user.email=o@o commit-tree $t -p main -m o)"
                     " && git update-ref refs/heads/main $c"),
            0);
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n203.0.113.7");
  // The pull fetched a pack too.
  EXPECT_GE(std::stoi("0" + readFile(count)), 2) << readFile(count);
  EXPECT_EQ(countText(stdoutPath(), "pack number"), 1u) << out();
  EXPECT_NE(out().find("remote: pack number 1"), std::string::npos) << out();
}

// The files in the working folder, but the repository's own, sorted.
std::vector<std::string> folderFiles(const std::string& folder) {
  std::vector<std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(folder);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it.depth() == 0 && it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory())
      files.push_back(it->path().lexically_relative(folder).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What an operator finds in repo: the list (and, once a cycle wrote it, the
// day's file) as the tip has them, the index at the tip with every other
// path skipped, so `git status` is clean; and the index cost no blob of the
// partial clone.
TEST_F(RepoEndToEnd, RepoShowsTheListAndTheDayFileAtTheTipAndGitStatusIsClean) {
  startServer();
  createBareRepository(remotes_, "list", "main",
                       {{"list.txt", "1.2.3.4\n"},
                        {"README.md", "about the list\n"},
                        {"docs/guide.txt", "how\n"},
                        {"logs/2000/1/1.txt", "an old day\n"}});
  ASSERT_EQ(runShell("git --git-dir=" + shellQuote(bare()) + " config uploadpack.allowFilter true"),
            0);
  auto env = defaultEnv("list.txt");
  env["REPO_LOG_DIR"] = "logs";
  startApp(env);
  waitReady();
  const std::string repo = workDir() + "/repo";
  const auto git = [&](const std::string& args) {
    std::string out;
    runShell("git -C " + shellQuote(repo) + " " + args + " 2>&1", &out);
    return out;
  };
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(folderFiles(repo), (std::vector<std::string>{".ipsnare-working-copy", "list.txt"}));

  trap("203.0.113.7");
  // The cycle's last line: the index was kept before it.
  ASSERT_TRUE(waitLog("The working copy's object store holds")) << log();
  const std::string day = gitOutput(bare(), "show --format= --name-only main -- logs");
  ASSERT_FALSE(day.empty());
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(folderFiles(repo),
            (std::vector<std::string>{".ipsnare-working-copy", "list.txt", day}));
  EXPECT_EQ(readFile(repo + "/list.txt"), showFile(bare(), "main", "list.txt"));
  EXPECT_EQ(readFile(repo + "/" + day), showFile(bare(), "main", day));
  const std::string tracked = git("ls-files -t");
  for (const std::string& line :
       std::vector<std::string>{"H list.txt\n", "H " + day + "\n", "S README.md\n",
                                "S docs/guide.txt\n", "S logs/2000/1/1.txt\n"})
    EXPECT_NE(tracked.find(line), std::string::npos) << line << " not in\n" << tracked;
  // History cut at the tip; the blobs the cycle never read stay on the remote.
  EXPECT_EQ(git("rev-list --count HEAD"), "1\n");
  const std::string missing = git("rev-list --objects --missing=print HEAD");
  for (const char* path : {"README.md", "docs/guide.txt", "logs/2000/1/1.txt"})
    EXPECT_NE(missing.find("?" + gitOutput(bare(), std::string("rev-parse main:") + path)),
              std::string::npos)
        << path << " was fetched";
}

// A push that gets no answer is ended at the operation's deadline although
// the stall limit is far away; the process ends through the fatal path
// naming the step, and the next start pushes the record it kept.
TEST_F(RepoEndToEnd, GitStepIsCutAtItsDeadlineAndTheNextStartPushesTheRecord) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  const std::string once = tmp_ / "held";
  server_->setBeforePush("test -e " + shellQuote(once) + " || { touch " + shellQuote(once) +
                         "; sleep 60; }");
  startApp(defaultEnv("list.txt"), {"--git-limits-ms=100000,4000"});
  waitReady();
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Pushing the changes")) << log();
  ASSERT_EQ(exitCode(40), 2) << log();
  EXPECT_NE(log().find("panic: push: no end within the time allowed (4 s"), std::string::npos)
      << log();
  // No git child outlives the trap.
  std::string children;
  // The bracket keeps the pattern from matching the shell that runs pgrep.
  runShell("pgrep -f " + shellQuote("[r]emote-http origin " + url("list")), &children);
  EXPECT_EQ(children, "");

  startApp(defaultEnv("list.txt"));
  ASSERT_TRUE(waitLog("Restored 1 queued connections from the journal")) << log();
  ASSERT_TRUE(waitLog("Update complete")) << log();
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "1.2.3.4\n203.0.113.7");
}

// A remote with a long history: the clone brings the tip alone, and a
// cycle on a large list pushes a thin pack of what changed.
TEST_F(RepoEndToEnd, CloneBringsTheTipAndPushesSendWhatChanged) {
  startServer();
  std::string list;
  for (int i = 0; i < 100000; ++i)
    list += std::to_string(10 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
            std::to_string(i % 256) + ".1\n";
  createBareRepository(remotes_, "list", "main", {{"list.txt", list}});
  // 300 commits of history on top, each touching a small file.
  ASSERT_EQ(runShell("cd " + shellQuote(bare()) +
                     " && { for i in $(seq 300); do echo \"commit refs/heads/main\"; "
                     "echo \"committer o <o@o> $((1700000000 + i)) +0000\"; echo 'data 2'; "
                     "echo 'h'; if [ $i = 1 ]; then echo 'from main^0'; fi; "
                     "echo \"M 100644 inline logs/$i.txt\"; echo 'data 2'; echo 'x'; echo; "
                     "done; } | git fast-import --quiet"),
            0);
  startApp(defaultEnv("list.txt"));
  waitReady();
  std::string count;
  runShell("git -C " + shellQuote(workDir() + "/repo") + " rev-list --count HEAD", &count);
  EXPECT_EQ(count, "1\n") << "the clone holds history below the tip";

  trap("203.0.113.7");
  trap("198.51.100.9");
  trap("203.0.113.9");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  const std::size_t pushed = pushedBytes(server_->requestLog());
  std::cout << "[ push     ] 3 addresses on 100,000 entries: " << pushed << " bytes\n";
  EXPECT_GT(pushed, 0u);
  EXPECT_LT(pushed, 20'000u) << "the push sent more than what changed";
  const std::string pushedList = showFile(bare(), "main", "list.txt");
  for (const char* address : {"203.0.113.7", "198.51.100.9", "203.0.113.9"})
    EXPECT_NE(pushedList.find(address), std::string::npos) << address;
}

// A server that allows partial clone: the blobs the update never reads stay
// on the remote (a 4 MiB file of noise beside the list), the list's blob is
// fetched when the update reads it, with the credentials, and the object
// store, replaced by a fresh clone of the tip whenever it grew at all, keeps
// the working copy going cycle after cycle.
TEST_F(RepoEndToEnd, PartialCloneLeavesUnreadBlobsOnTheRemoteAcrossFreshClones) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  ASSERT_EQ(
      runShell("cd " + shellQuote(bare()) +
               " && git config uploadpack.allowFilter true"
               " && git config uploadpack.allowAnySHA1InWant true"
               " && export GIT_DIR=. && b=$(head -c 4194304 /dev/urandom | git hash-object "
               "-w --stdin) && t=$({ git ls-tree main; printf '100644 blob %s\\tnoise.bin\\n' "
               "$b; } | git mktree) && c=$(git -c user.name=o -c user.email=o@o commit-tree $t "
               "-p main -m noise) && git update-ref refs/heads/main $c"),
      0);
  startApp(defaultEnv("list.txt"), {"--store-growth=1,0"});
  waitReady();
  const char* addresses[] = {"203.0.113.7", "198.51.100.9", "203.0.113.9"};
  for (int i = 0; i < 3; ++i) {
    trap(addresses[i]);
    ASSERT_TRUE(waitLog("Update complete", i + 1)) << log();
  }
  EXPECT_TRUE(running());
  EXPECT_EQ(showFile(bare(), "main", "list.txt"),
            "1.2.3.4\n203.0.113.7\n198.51.100.9\n203.0.113.9");
  std::string size;
  runShell("du -sb " + shellQuote(workDir() + "/repo/.git") + " | cut -f1", &size);
  EXPECT_LT(std::stoull(size), 1'000'000u) << "the unread blob was fetched";
  EXPECT_FALSE(fileExists(workDir() + "/repo/noise.bin"));
  EXPECT_FALSE(fileExists(workDir() + "/repo.next"));
  EXPECT_EQ(log().find("Compacting the working copy failed"), std::string::npos) << log();
  expectNoSecret(everyFile(workDir()), "a file under the work folder");
}

}  // namespace
}  // namespace ipsnare::repotest
