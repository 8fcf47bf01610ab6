// Tree objects as git stores them: one record per entry, "<mode> <name>\0"
// followed by the entry's object id in binary, in git's name order. The
// update cycle changes one or two entries of trees whose other entries
// anyone with push access chose (names with "/", modes that disagree with
// the object's type, a million of them): those are carried byte for byte,
// never parsed into a listing and written back through a tool that judges
// them. git offers no command that replaces one entry of a tree, so the few
// lines that splice records live here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipsnare::git {

// One record of a raw tree; the views point into the tree's bytes.
struct RawEntry {
  std::string_view mode;  // octal text as stored: "40000", "100644", ...
  std::string_view name;
  std::string_view id;    // binary
  std::size_t begin = 0;  // the record's first byte in the tree
  std::size_t end = 0;    // one past its last
};

// The mode the way git reads a stored one (and ls-tree prints it):
// "040000", "100644", "100755", "120000" or "160000"; a text that is no
// octal number as it stands.
std::string canonicalMode(std::string_view stored);

// Git's order of tree entries: names compared as bytes, the name of a tree
// as if it were followed by "/". Negative, zero or positive.
int compareTreeNames(std::string_view a, bool aIsTree, std::string_view b, bool bIsTree);

// An entry the caller is about to place: its name, and whether it will be a
// tree (which decides its place in git's order).
struct TreeKey {
  std::string name;
  bool isTree = false;
};

// Where a key goes in a tree: the first entry of that name, if there is
// one; else the offset of the first record that sorts after the key (the
// tree's size when none does).
struct Placement {
  std::optional<RawEntry> existing;
  std::size_t insertAt = 0;
};

// Places every key in one pass over the tree. Nothing for a tree whose
// records are cut short or malformed; `idBytes` is the length of a binary
// object id (20, or 32 in a SHA-256 repository).
std::optional<std::vector<Placement>> placeEntries(std::string_view tree,
                                                   const std::vector<TreeKey>& keys,
                                                   std::size_t idBytes);

// A record to write where its placement says: replacing the existing entry
// or inserted at `insertAt`.
struct TreeEdit {
  Placement placement;
  std::string mode;  // as stored: "100644", "100755", "40000"
  std::string name;
  std::string id;  // binary
};

// Makes the edits in the tree's bytes, in place (a wide tree is not held
// twice); every other byte is carried as it was. The placements come from
// placeEntries over these bytes and name distinct entries.
void spliceTree(std::string& tree, std::vector<TreeEdit> edits);

// Object ids between their hexadecimal and binary forms; nothing for text
// that is not an even run of lower-case hexadecimal digits.
std::optional<std::string> binaryId(std::string_view hex);
std::string hexId(std::string_view binary);

}  // namespace ipsnare::git
