// Walks beneath a folder, both ways a kernel may offer: a symbolic link
// anywhere on the path is named and nothing is opened or made through it.
#include "sys/open_beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ipsnare::sys {
namespace {

namespace fs = std::filesystem;

// Runs each test once per LinkWalk value on a fresh scratch tree. SetUp builds top/a/b and a
// sibling folder outside, then opens top as the descriptor the walks start from. The tests hand
// that descriptor and GetParam() to makeFoldersBeneath and openBeneath, then compare the results
// with what is on disk.
class Beneath : public ::testing::TestWithParam<LinkWalk> {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/ipsnare-beneath-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ / "top/a/b");
    fs::create_directories(dir_ / "outside");
    folder_ = UniqueFd(::open((dir_ / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  UniqueFd folder_;
};

TEST_P(Beneath, LinksOnThePathAreNamedAndNotFollowed) {
  const struct Case {
    const char* name;
    const char* linkAt;  // beneath "top"
    const char* target;
    std::vector<std::string> path;
    // Counted from 1: for {"a", "l", "f.txt"} with the link at a/l it is 2.
    std::size_t link;  // components up to the link
  } cases[] = {
      {"first folder", "l", "../outside", {"l", "f.txt"}, 1},
      {"inner folder", "a/l", "../../outside", {"a", "l", "f.txt"}, 2},
      {"the file", "a/b/f.txt", "../../../outside/f.txt", {"a", "b", "f.txt"}, 3},
      {"a link inside", "a/l", "b", {"a", "l", "f.txt"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.target, dir_ / "top" / c.linkAt);
    // Leaves out the last component, the file name, so only the folders before it are made.
    const std::span<const std::string> folders(c.path.data(), c.path.size() - 1);
    const BeneathResult made = makeFoldersBeneath(folder_.get(), folders, GetParam());
    const BeneathResult opened =
        openBeneath(folder_.get(), c.path, O_WRONLY | O_CREAT, 0644, GetParam());
    EXPECT_FALSE(opened.fd);
    EXPECT_NE(opened.error, 0);
    EXPECT_EQ(opened.link, c.link);
    // With the link at the file itself, 3 equals the path size: the folders a and b hold no link,
    // so there is none for the folder walk to name.
    if (c.link < c.path.size()) {
      EXPECT_EQ(made.link, c.link);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    // Removes the link, not its target. Two rows use a/l, and create_symlink throws if the name is
    // still taken.
    fs::remove(dir_ / "top" / c.linkAt);
  }
}

TEST_P(Beneath, PlainPathsAreMadeAndOpened) {
  const std::vector<std::string> path{"x", "y", "f.txt"};
  const std::span<const std::string> folders(path.data(), 2);
  EXPECT_EQ(makeFoldersBeneath(folder_.get(), folders, GetParam()).error, 0);
  BeneathResult opened = openBeneath(folder_.get(), path, O_WRONLY | O_CREAT, 0644, GetParam());
  ASSERT_TRUE(opened.fd) << opened.error;
  ASSERT_EQ(::write(opened.fd.get(), "z", 1), 1);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "top/x/y/f.txt"));
  // No components at all, "..", ".", a slash inside a component and an empty component: each must
  // give EINVAL.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{}, {"..", "f"}, {".", "f"}, {"a/b"}, {""}})
    EXPECT_EQ(openBeneath(folder_.get(), bad, O_RDONLY, 0, GetParam()).error, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(BothWays, Beneath,
                         ::testing::Values(LinkWalk::Openat2, LinkWalk::NoFollow),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names.
                           return info.param == LinkWalk::Openat2 ? "Openat2" : "NoFollow";
                         });

}  // namespace
}  // namespace ipsnare::sys
