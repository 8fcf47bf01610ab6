// Keeps the working copy's .git bounded over thousands of cycles.
//
// Every cycle stores the whole rewritten list as a new loose object (zlib
// only, no deltas), and every fetch that brings another writer's commit adds
// a pack with a full copy of the list. compactObjectStore folds the loose
// objects and the small packs into one new pack with deltas, then removes
// what that pack makes redundant, and drops the reflogs.
//
// libgit2 1.5 cannot reuse the deltas of existing packs: every object put
// into a new pack is re-read, re-deltified and re-compressed. Repacking the
// whole history on every compaction would cost time in proportion to the
// history (about 30 s of CPU for 2,000 versions of a 100,000-entry list,
// measured), so packs are rolled up geometrically instead: the loose
// objects always, and the smallest packs while they hold fewer than
// `geometricFactor` times the objects rolled up so far. Each object is
// rewritten a logarithmic number of times over its life, and the number of
// packs stays small. A roll-up that reaches the largest pack still rewrites
// everything; that happens each time the object count has doubled.
//
// Nothing is unlinked that is not present in a pack that stays: the new
// pack or one of the packs left alone. Objects that no reference reaches
// (the commit of a rejected push) are therefore kept, packed as deltas.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>

#include "result/result.hpp"

namespace ipsnare::repo::git {

struct CompactPolicy {
  // Compaction starts when the loose objects take this much disk (allocated
  // blocks, so many small objects count as what they really cost). 8 MiB is
  // about 27 versions of a 100,000-entry list or 3 of a 1,000,000-entry list
  // (about 300 KB and 3 MB per loose version), and leaves most of the 32 MB
  // headroom over a fresh clone to the packs and to the pack being written.
  std::uint64_t maxLooseBytes = 8u << 20;
  // ... or when there are this many loose objects (a cycle writes 3 to 8).
  std::size_t maxLooseObjects = 2000;
  // ... or when there are more packs than this: each pack fetched from
  // another writer or written here holds at least one full copy of the list.
  // Compaction also rolls up the smallest packs until at most this many
  // remain (the new one included).
  std::size_t maxPacks = 6;
  // A pack is rolled up while it holds fewer than this many times the
  // objects rolled up before it (git's geometric repacking, factor 2).
  unsigned geometricFactor = 2;
  // Threads for delta search; 0 means one per CPU. Measured on two cores,
  // two threads were slower than one on small roll-ups, and one thread
  // leaves the other core to the listeners.
  unsigned threads = 1;
  // Upper bound for the delta search window's memory (pack.windowMemory,
  // written to the repository's own config). Packing versions of a
  // 1,000,000-entry list peaked at 314 MB with libgit2's unbounded window of
  // 10 objects, at 67 MB with a 40 MB bound and 128 MB with 80 MB, the pack
  // the same size each time. 0 leaves the setting alone.
  std::uint64_t windowMemory = 64u << 20;
};

struct CompactOutcome {
  bool compacted = false;               // false: below every threshold, nothing done
  std::size_t objectsPacked = 0;        // objects written into the new pack
  std::size_t looseRemoved = 0;         // loose objects unlinked
  std::size_t looseKept = 0;            // loose objects not found in any pack that stays
  std::size_t packsRemoved = 0;         // packs rolled up and unlinked
  std::size_t packsAfter = 0;           // packs left, the new one included
  std::uint64_t packBytes = 0;          // disk used by the new pack and its index
  std::uint64_t objectBytesBefore = 0;  // disk used under objects/ before
  std::uint64_t objectBytesAfter = 0;   // ... and after
};

// Compacts the object store of the working copy when a threshold of the
// policy is passed; otherwise only measures. Safe at any point between two
// git operations of the same thread. The new pack is written to a staging
// folder and renamed into place pack first, index last, so a crash leaves
// either a complete new pack or none (at worst a pack file without index,
// which no reader looks at). The repository handle's caches are
// reset afterwards, so it no longer holds removed pack files open.
Result<CompactOutcome> compactObjectStore(git_repository* repo, const CompactPolicy& policy = {});

}  // namespace ipsnare::repo::git
