// Records of raw tree objects: reading them in place, git's order, and the
// splice of a few new records into the carried bytes.
#include "git/raw_tree.hpp"

#include <algorithm>
#include <cstring>

namespace ipsnare::git {

namespace {

// The record at `pos`, or nothing when the bytes from there are no record.
std::optional<RawEntry> recordAt(std::string_view tree, std::size_t pos, std::size_t idBytes) {
  const std::size_t space = tree.find(' ', pos);
  if (space == std::string_view::npos) return std::nullopt;
  const std::size_t nul = tree.find('\0', space + 1);
  if (nul == std::string_view::npos || tree.size() - (nul + 1) < idBytes) return std::nullopt;
  RawEntry entry;
  entry.mode = tree.substr(pos, space - pos);
  entry.name = tree.substr(space + 1, nul - space - 1);
  entry.id = tree.substr(nul + 1, idBytes);
  entry.begin = pos;
  entry.end = nul + 1 + idBytes;
  return entry;
}

}  // namespace

std::string canonicalMode(std::string_view stored) {
  if (stored.empty() || stored.size() > 7) return std::string(stored);
  unsigned mode = 0;
  for (char c : stored) {
    if (c < '0' || c > '7') return std::string(stored);
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  // As git's canon_mode: the type bits decide, a file keeps only its
  // owner's executable bit, anything else is a submodule.
  switch (mode & 0170000) {
    case 0100000: return (mode & 0100) ? "100755" : "100644";
    case 0120000: return "120000";
    case 0040000: return "040000";
    default: return "160000";
  }
}

int compareTreeNames(std::string_view a, bool aIsTree, std::string_view b, bool bIsTree) {
  const std::size_t common = std::min(a.size(), b.size());
  if (common > 0) {
    if (const int cmp = std::memcmp(a.data(), b.data(), common); cmp != 0) return cmp;
  }
  const auto next = [common](std::string_view name, bool isTree) -> unsigned {
    if (common < name.size()) return static_cast<unsigned char>(name[common]);
    return isTree ? '/' : 0;
  };
  const unsigned ca = next(a, aIsTree);
  const unsigned cb = next(b, bIsTree);
  return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

std::optional<std::vector<Placement>> placeEntries(std::string_view tree,
                                                   const std::vector<TreeKey>& keys,
                                                   std::size_t idBytes) {
  std::vector<Placement> placed(keys.size());
  std::vector<bool> insertFound(keys.size(), false);
  std::size_t pos = 0;
  while (pos < tree.size()) {
    const auto entry = recordAt(tree, pos, idBytes);
    if (!entry) return std::nullopt;
    const bool isTree = canonicalMode(entry->mode) == "040000";
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!placed[k].existing && entry->name == keys[k].name) placed[k].existing = entry;
      if (!insertFound[k] &&
          compareTreeNames(entry->name, isTree, keys[k].name, keys[k].isTree) > 0) {
        placed[k].insertAt = entry->begin;
        insertFound[k] = true;
      }
    }
    pos = entry->end;
  }
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (!insertFound[k]) placed[k].insertAt = tree.size();
  return placed;
}

void spliceTree(std::string& tree, std::vector<TreeEdit> edits) {
  const auto at = [](const TreeEdit& e) {
    return e.placement.existing ? e.placement.existing->begin : e.placement.insertAt;
  };
  // From the back, so that the offsets still to come stay valid. A new
  // record goes before the record at its offset (that one sorts after it),
  // and new records at one offset in git's order.
  std::sort(edits.begin(), edits.end(), [&](const TreeEdit& x, const TreeEdit& y) {
    if (at(x) != at(y)) return at(x) > at(y);
    const bool xNew = !x.placement.existing, yNew = !y.placement.existing;
    if (xNew != yNew) return yNew;
    return compareTreeNames(x.name, x.mode == "40000", y.name, y.mode == "40000") > 0;
  });
  for (const auto& e : edits) {
    std::string record = e.mode + ' ' + e.name;
    record += '\0';
    record += e.id;
    const std::size_t from = at(e);
    const std::size_t replaced = e.placement.existing ? e.placement.existing->end - from : 0;
    tree.replace(from, replaced, record);
  }
}

std::optional<std::string> binaryId(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::string hexId(std::string_view binary) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(binary.size() * 2);
  for (char c : binary) {
    const auto byte = static_cast<unsigned char>(c);
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace ipsnare::git
