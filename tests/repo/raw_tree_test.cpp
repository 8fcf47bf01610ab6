// The raw tree edits against git itself: a record spliced into a tree gives
// the very bytes that `git mktree` writes for the same entries, whatever
// the names (git's order has a trap: a tree's name sorts as if it ended in
// "/"), and a record that replaces another changes only that record.
#include "git/raw_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/test_process.hpp"

namespace ipsnare::git {
namespace {

using fixtures::runShell;
using fixtures::shellQuote;

constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr const char* kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

struct Named {
  std::string name;
  bool isTree;
};

class RawTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(runShell("git init -q --bare " + shellQuote(dir_.path())), 0); }

  // The raw bytes git's own writer gives for the entries.
  std::string mktree(const std::vector<Named>& entries) const {
    std::string input;
    for (const auto& e : entries) {
      input += e.isTree ? std::string("040000 tree ") + kEmptyTree
                        : std::string("100644 blob ") + kEmptyBlob;
      input += "\t" + e.name + '\0';
    }
    const std::string file = dir_ / "entries";
    fixtures::writeFile(file, input);
    std::string id, raw;
    runShell(
        "git --git-dir=" + shellQuote(dir_.path()) + " mktree -z --missing < " + shellQuote(file),
        &id);
    runShell("git --git-dir=" + shellQuote(dir_.path()) + " cat-file tree " + id.substr(0, 40),
             &raw);
    return raw;
  }

  static TreeEdit edit(const Placement& placement, const Named& entry) {
    return {placement, entry.isTree ? "40000" : "100644", entry.name,
            *binaryId(entry.isTree ? kEmptyTree : kEmptyBlob)};
  }

  fixtures::TempDir dir_;
};

TEST_F(RawTree, InsertedRecordsLandWhereGitsOwnWriterPutsThem) {
  // Names whose order depends on bytes below and above "/" and on whether
  // the entry is a tree.
  const std::vector<Named> all = {
      {"a", false},       {"a-b", false},       {"a.b", true},    {"a0", false},
      {"ab", true},       {"b", true},          {"b.txt", false}, {"A", false},
      {" lead", false},   {"z\xc3\xa9", false}, {"logs", true},   {"logs.txt", false},
      {"logs-old", true}, {"~", false},
  };
  for (std::size_t skip = 0; skip < all.size(); ++skip) {
    for (const bool asTree : {false, true}) {
      std::vector<Named> others;
      for (std::size_t i = 0; i < all.size(); ++i)
        if (i != skip) others.push_back(all[i]);
      const Named added{all[skip].name, asTree};
      std::string tree = mktree(others);
      const auto placed = placeEntries(tree, {{added.name, added.isTree}}, 20);
      ASSERT_TRUE(placed);
      EXPECT_FALSE((*placed)[0].existing) << added.name;
      spliceTree(tree, {edit((*placed)[0], added)});
      std::vector<Named> expected = others;
      expected.push_back(added);
      EXPECT_EQ(tree, mktree(expected))
          << "inserting " << added.name << (asTree ? " as a tree" : "");
    }
  }
}

TEST_F(RawTree, TwoEditsInOnePassAndAReplacementTouchOnlyTheirRecords) {
  std::string tree = mktree({{"a", false}, {"list.txt", false}, {"m", true}, {"z", false}});
  const auto placed = placeEntries(tree, {{"list.txt", false}, {"logs", true}, {"0", false}}, 20);
  ASSERT_TRUE(placed);
  ASSERT_TRUE((*placed)[0].existing);
  EXPECT_EQ((*placed)[0].existing->name, "list.txt");
  EXPECT_EQ(canonicalMode((*placed)[0].existing->mode), "100644");
  const std::string newId(20, '\x11');
  std::vector<TreeEdit> edits = {edit((*placed)[1], {"logs", true}),
                                 {(*placed)[0], "100644", "list.txt", newId},
                                 edit((*placed)[2], {"0", false})};
  spliceTree(tree, edits);
  // Git's writer, with the replaced record's id patched in.
  std::string expected = mktree(
      {{"0", false}, {"a", false}, {"list.txt", false}, {"logs", true}, {"m", true}, {"z", false}});
  const std::string record = std::string("100644 list.txt") + '\0';
  expected.replace(expected.find(record) + record.size(), 20, newId);
  EXPECT_EQ(tree, expected);
}

TEST(RawTreeRecords, ModesReadAsGitReadsThemAndCutTreesAreRefused) {
  struct Case {
    const char* stored;
    const char* canonical;
  } modes[] = {{"40000", "040000"},  {"040000", "040000"}, {"100644", "100644"},
               {"100664", "100644"}, {"100755", "100755"}, {"100700", "100755"},
               {"120000", "120000"}, {"160000", "160000"}, {"0", "160000"},
               {"10x644", "10x644"}};
  for (const auto& c : modes) EXPECT_EQ(canonicalMode(c.stored), c.canonical) << c.stored;

  const std::string record = std::string("100644 a") + '\0' + std::string(20, 'x');
  EXPECT_TRUE(placeEntries(record, {{"b", false}}, 20));
  for (const std::size_t cut : {record.size() - 1, std::size_t{8}, std::size_t{3}})
    EXPECT_FALSE(placeEntries(record.substr(0, cut), {{"b", false}}, 20)) << cut;
  EXPECT_EQ(hexId(*binaryId("00ff7a")), "00ff7a");
  EXPECT_FALSE(binaryId("0F"));
  EXPECT_FALSE(binaryId("abc"));
}

}  // namespace
}  // namespace ipsnare::git
