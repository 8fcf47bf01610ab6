// The flat per-address table of the queue.
#include "trap/address_counts.hpp"

#include <algorithm>
#include <bit>
#include <functional>

namespace ipsnare::trap {

// Rounds up to a power of two, at least 2: 1000 becomes 1024. The slots_ initializer repeats the
// sum because slots_ is declared, and so initialized, before capacity_.
AddressCounts::AddressCounts(std::size_t capacity)
    : slots_(std::make_unique<Slot[]>(std::bit_ceil(std::max<std::size_t>(capacity, 2)))),
      capacity_(std::bit_ceil(std::max<std::size_t>(capacity, 2))) {}

std::size_t AddressCounts::home(const net::IpAddress& ip) const {
  // The mask equals a modulo only because capacity_ is a power of two.
  return std::hash<net::IpAddress>()(ip) & (capacity_ - 1);
}

AddressCounts::Slot& AddressCounts::find(const net::IpAddress& ip) {
  // A quarter of the slots at least is free, so every search ends.
  for (std::size_t i = home(ip);; i = (i + 1) & (capacity_ - 1)) {
    Slot& slot = slots_[i];
    // Stopping at the first free slot is sound because entries are never removed singly, so no gap
    // opens inside a probe run.
    if (slot.count == 0 || slot.ip == ip) return slot;
  }
}

void AddressCounts::fill(Slot& slot, const net::IpAddress& ip, std::uint32_t count) {
  Slot* free = &slot;
  // With 1024 slots the 768th address still fits (3072 > 3072 is false); the 769th doubles the
  // table.
  if (4 * (size_ + 1) > 3 * capacity_) {
    grow();
    // grow() freed the array `slot` refers to, so the place is searched again.
    free = &find(ip);
  }
  free->ip = ip;
  free->count = count;
  ++size_;
}

void AddressCounts::grow() {
  auto old = std::move(slots_);
  const std::size_t oldCapacity = capacity_;
  capacity_ *= 2;
  slots_ = std::make_unique<Slot[]>(capacity_);
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    if (old[i].count == 0) continue;
    // Addresses in the old table are distinct, so a free slot is enough and none are compared.
    std::size_t j = home(old[i].ip);
    while (slots_[j].count != 0) j = (j + 1) & (capacity_ - 1);
    slots_[j] = old[i];
  }
}

void AddressCounts::clear() {
  // Sized for the round just ended, about half full.
  const std::size_t wanted = std::bit_ceil(std::max(kInitialCapacity, 2 * size_));
  // After 100 addresses `wanted` is 1024: a table of 4096 shrinks, one of 2048 is wiped in place.
  if (wanted * 4 <= capacity_) {
    slots_ = std::make_unique<Slot[]>(wanted);
    capacity_ = wanted;
  } else {
    std::fill_n(slots_.get(), capacity_, Slot{});
  }
  size_ = 0;
}

}  // namespace ipsnare::trap
