// FirstIndexMap: an open-addressing hash map from a 32-bit key to the list
// position of the first entry with that key. Eight bytes a slot, so a
// million-entry list costs about 16 MB instead of a node-based map's ~70 MB.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace ipsnare::blacklist {

class FirstIndexMap {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Keeps the smaller position when the key is already present.
  void insert(std::uint32_t key, std::uint32_t position) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = find(key);
    if (slot.position == kNone) {
      slot = Slot{key, position};
      ++size_;
    } else if (position < slot.position) {
      slot.position = position;
    }
  }

  // Inserts many (key, position) pairs. The slots they land in are fetched
  // ahead, so the cache misses of a table far larger than the cache overlap
  // instead of coming one after the other.
  void insertAll(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    reserve(size_ + pairs.size());
    constexpr size_t kAhead = 16;
    size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i + kAhead < pairs.size())
        __builtin_prefetch(&slots_[mix(pairs[i + kAhead].first) & mask], 1);
      insert(pairs[i].first, pairs[i].second);
    }
  }

  // Room for count keys without rehashing.
  void reserve(size_t count) {
    size_t wanted = 16;
    while (wanted < count * 2) wanted *= 2;
    if (wanted > slots_.size()) rehash(wanted);
  }

  // The first position stored for key, or kNone.
  std::uint32_t lookup(std::uint32_t key) const {
    if (size_ == 0) return kNone;
    return const_cast<FirstIndexMap*>(this)->find(key).position;
  }

  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t position = kNone;
  };

  static std::uint32_t mix(std::uint32_t x) {
    // Keys are often masked networks with zero low bits, so mix them well.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
  }

  Slot& find(std::uint32_t key) {
    size_t mask = slots_.size() - 1;
    for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position == kNone || slot.key == key) return slot;
    }
  }

  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

  void rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (const Slot& slot : old)
      if (slot.position != kNone) find(slot.key) = slot;
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace ipsnare::blacklist
