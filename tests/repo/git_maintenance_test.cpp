// Object store compaction on a real working copy: many commit-and-push
// cycles against a local bare remote (with another writer pushing too),
// compaction after each push, then the repository checked by libgit2 on the
// same handle and by git fsck on a copy.
#include "repo/git_maintenance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/git_remote.hpp"
#include "fixtures/test_process.hpp"
#include "repo/git_client.hpp"
#include "repo/update_cycle.hpp"

namespace ipsnare::repo::git {
namespace {

namespace fs = std::filesystem;
using fixtures::shellQuote;

constexpr int kListLines = 20'000;

std::string ipText(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::string appendLines(std::string list, std::uint32_t first, int count) {
  for (int i = 0; i < count; ++i) list += ipText(first + static_cast<std::uint32_t>(i)) + "\n";
  return list;
}

// Disk used by every file under the folder, as du counts it.
std::uint64_t diskBytes(const std::string& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_blocks) * 512u;
  }
  return total;
}

std::size_t looseObjectCount(const std::string& gitDir) {
  std::size_t count = 0;
  for (const auto& dir : fs::directory_iterator(gitDir + "/objects")) {
    const auto name = dir.path().filename().string();
    if (name.size() == 2 && std::isxdigit(name[0]) && std::isxdigit(name[1]))
      count += static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), {}));
  }
  return count;
}

// Lines of /proc/self/maps and targets of /proc/self/fd that name a removed
// file under the folder: pack files the process still holds.
std::vector<std::string> removedFilesHeld(const std::string& dir) {
  std::vector<std::string> held;
  for (const auto& line : fixtures::splitLines(fixtures::readFile("/proc/self/maps")))
    if (line.find(dir) != std::string::npos && line.find("(deleted)") != std::string::npos)
      held.push_back(line);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.find(dir) != std::string::npos &&
        target.find("(deleted)") != std::string::npos)
      held.push_back(target);
  }
  return held;
}

// Another writer: a git clone that appends to the list and pushes.
void pushFromElsewhere(const std::string& bare, const std::string& scratch,
                       const std::string& list) {
  const std::string git = "git -c user.name=Other -c user.email=other@example.invalid ";
  fs::remove_all(scratch);
  ASSERT_EQ(fixtures::runShell(git + "clone -q " + shellQuote(bare) + " " + shellQuote(scratch)),
            0);
  fixtures::writeFile(scratch + "/list.txt", list);
  ASSERT_EQ(fixtures::runShell(git + "-C " + shellQuote(scratch) + " commit -qam other && " + git +
                               "-C " + shellQuote(scratch) + " push -q origin main"),
            0);
}

class CompactObjectStore : public ::testing::Test {
 protected:
  void SetUp() override {
    initLibrary();
    list_ = appendLines("", 0x01000000u, kListLines);
    fixtures::createBareRepository(dir_.path(), "list", "main", {{"list.txt", list_}});
    auto cloned = cloneRepository(url(), work(), {});
    ASSERT_TRUE(cloned.ok()) << cloned.error();
    repo_ = std::move(cloned).value();
    auto origin = lookupOrigin(repo_.get());
    ASSERT_TRUE(origin.ok()) << origin.error();
    origin_ = std::move(origin).value();
  }

  std::string bare() const { return dir_ / "list.git"; }
  std::string url() const { return "file://" + bare(); }
  std::string work() const { return dir_ / "work"; }
  std::string gitDir() const { return work() + "/.git"; }

  // One cycle as the update task runs it: rewrite the whole list, stage,
  // commit, push.
  void commitAndPush(int lines) {
    list_ = appendLines(list_, 0xC6000000u + next_, lines);
    next_ += static_cast<std::uint32_t>(lines);
    fixtures::writeFile(work() + "/list.txt", list_);
    ASSERT_TRUE(stagePath(repo_.get(), "list.txt").ok());
    auto commit = commitAll(repo_.get(), "main", "Add new addresses\n", kRobotName, kRobotEmail);
    ASSERT_TRUE(commit.ok()) << commit.error();
    const auto pushed = push(origin_.get(), "main", {});
    ASSERT_EQ(pushed.outcome, PushOutcome::Pushed) << pushed.message;
  }

  std::string tipList() {
    auto tip = localBranchTip(repo_.get(), "main");
    EXPECT_TRUE(tip.ok()) << tip.error();
    if (!tip) return {};
    auto content = readFileAtCommit(repo_.get(), *tip, "list.txt", std::size_t{1} << 30);
    EXPECT_TRUE(content.ok()) << content.error();
    return content ? *content : std::string();
  }

  fixtures::TempDir dir_;
  Repository repo_;
  Remote origin_;
  std::string list_;
  std::uint32_t next_ = 0;
};

TEST_F(CompactObjectStore, ManyCyclesStayValidSmallAndUsable) {
  CompactPolicy policy;
  policy.maxLooseBytes = 512u << 10;  // a few cycles of this list
  policy.maxPacks = 3;                // so roll-ups of packs happen too

  int compactions = 0;
  for (int cycle = 1; cycle <= 36; ++cycle) {
    ASSERT_NO_FATAL_FAILURE(commitAndPush(3));
    if (cycle % 9 == 0) {
      // Another writer moves the branch; the pull brings its objects in as
      // a pack of their own.
      list_ = appendLines(list_, 0xCB000000u + static_cast<std::uint32_t>(cycle), 2);
      ASSERT_NO_FATAL_FAILURE(pushFromElsewhere(bare(), dir_ / "other", list_));
      const auto pulled = pull(repo_.get(), origin_.get(), "main", {});
      ASSERT_TRUE(pulled.ok()) << pulled.error();
    }
    const auto before = diskBytes(gitDir());
    auto outcome = compactObjectStore(repo_.get(), policy);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    if (!outcome->compacted) continue;
    ++compactions;
    EXPECT_EQ(outcome->looseKept, 0u);
    EXPECT_EQ(looseObjectCount(gitDir()), 0u) << "cycle " << cycle;
    EXPECT_LE(outcome->packsAfter, policy.maxPacks) << "cycle " << cycle;
    EXPECT_LT(diskBytes(gitDir()), before) << "cycle " << cycle;
    EXPECT_LT(outcome->objectBytesAfter, outcome->objectBytesBefore) << "cycle " << cycle;
    EXPECT_FALSE(fs::exists(gitDir() + "/logs/HEAD")) << "cycle " << cycle;
  }
  EXPECT_GE(compactions, 3);

  // Nothing holds removed packs open.
  EXPECT_EQ(removedFilesHeld(work()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(gitDir() + "/objects/compact-staging"));

  // Every version of the list is still readable through the same handle.
  EXPECT_EQ(tipList(), list_);
  git_revwalk* rawWalk = nullptr;
  ASSERT_EQ(git_revwalk_new(&rawWalk, repo_.get()), 0);
  std::unique_ptr<git_revwalk, decltype(&git_revwalk_free)> walk(rawWalk, git_revwalk_free);
  ASSERT_EQ(git_revwalk_push_head(walk.get()), 0);
  int versions = 0;
  for (git_oid id; git_revwalk_next(&id, walk.get()) == 0; ++versions) {
    auto content = readFileAtCommit(repo_.get(), id, "list.txt", std::size_t{1} << 30);
    ASSERT_TRUE(content.ok()) << content.error();
  }
  EXPECT_EQ(versions, 1 + 36 + 4);

  // git itself finds nothing wrong (on a copy, so git writes nothing here).
  const std::string copy = dir_ / "copy";
  std::string fsck;
  ASSERT_EQ(
      fixtures::runShell("cp -a " + shellQuote(work()) + " " + shellQuote(copy) + " && git -C " +
                             shellQuote(copy) + " fsck --full --strict --no-dangling 2>&1",
                         &fsck),
      0)
      << fsck;
  EXPECT_EQ(fsck, "");

  // The same handle still commits and pushes, and fetches what others push.
  ASSERT_NO_FATAL_FAILURE(commitAndPush(3));
  EXPECT_EQ(fixtures::showFile(bare(), "main", "list.txt"), list_);
  list_ = appendLines(list_, 0xCB100000u, 2);
  ASSERT_NO_FATAL_FAILURE(pushFromElsewhere(bare(), dir_ / "other", list_));
  const auto pulled = pull(repo_.get(), origin_.get(), "main", {});
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  EXPECT_EQ(tipList(), list_);
  EXPECT_EQ(fixtures::readFile(work() + "/list.txt"), list_);

  // Packed everything: within twice a fresh clone plus 32 MB.
  auto compacted = compactObjectStore(repo_.get(), CompactPolicy{.maxLooseBytes = 0});
  ASSERT_TRUE(compacted.ok()) << compacted.error();
  auto fresh = cloneRepository(url(), dir_ / "fresh", {});
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  const auto ours = diskBytes(gitDir());
  const auto clone = diskBytes(dir_ / "fresh/.git");
  EXPECT_LE(ours, 2 * clone + (32u << 20)) << ours << " vs fresh clone " << clone;
}

TEST_F(CompactObjectStore, UnreadableObjectFailsBeforeAnythingIsRemoved) {
  for (int cycle = 0; cycle < 3; ++cycle) ASSERT_NO_FATAL_FAILURE(commitAndPush(3));
  // A loose object that cannot be read: an earlier version of the list
  // (blobs are not cached, so libgit2 has to read it from the file).
  std::string hex;
  ASSERT_EQ(fixtures::runShell("git -C " + shellQuote(work()) + " rev-parse HEAD~1:list.txt", &hex),
            0);
  hex = hex.substr(0, GIT_OID_HEXSZ);
  const std::string object = gitDir() + "/objects/" + hex.substr(0, 2) + "/" + hex.substr(2);
  ASSERT_TRUE(fs::exists(object));
  const std::string saved = fixtures::readFile(object);
  fixtures::writeFile(object, saved.substr(0, 5));

  const auto looseBefore = looseObjectCount(gitDir());
  std::vector<fs::path> packsBefore;
  for (const auto& entry : fs::directory_iterator(gitDir() + "/objects/pack"))
    packsBefore.push_back(entry.path());
  auto outcome = compactObjectStore(repo_.get(), CompactPolicy{.maxLooseBytes = 0});
  EXPECT_FALSE(outcome.ok());

  EXPECT_EQ(looseObjectCount(gitDir()), looseBefore);
  std::vector<fs::path> packsAfter;
  for (const auto& entry : fs::directory_iterator(gitDir() + "/objects/pack"))
    packsAfter.push_back(entry.path());
  std::sort(packsBefore.begin(), packsBefore.end());
  std::sort(packsAfter.begin(), packsAfter.end());
  EXPECT_EQ(packsAfter, packsBefore);
  EXPECT_FALSE(fs::exists(gitDir() + "/objects/compact-staging"));

  // Repaired, the next compaction goes through.
  fixtures::writeFile(object, saved);
  outcome = compactObjectStore(repo_.get(), CompactPolicy{.maxLooseBytes = 0});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(looseObjectCount(gitDir()), 0u);
  EXPECT_EQ(tipList(), list_);
}

}  // namespace
}  // namespace ipsnare::repo::git
