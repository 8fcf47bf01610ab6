// The queue's per-address counts: a flat table with open addressing
// (linear probing, at most three quarters full).
//
// Why not std::unordered_map: every new address would cost an allocation
// and a node somewhere else in memory, on the listener's hot path. Here a
// lookup is one probe into one array, nothing is allocated unless the
// table grows, and the queue keeps two tables and reuses them from take to
// take, so in steady service the listeners touch only memory already in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/ip_address.hpp"

namespace ipsnare::trap {

class AddressCounts {
 public:
  static constexpr std::size_t kInitialCapacity = 1024;

  AddressCounts() : AddressCounts(kInitialCapacity) {}
  explicit AddressCounts(std::size_t capacity);

  // The count of an address; 0 stands for an address not in the table, so
  // counts kept here are never 0.
  struct Slot {
    net::IpAddress ip;
    std::uint32_t count = 0;
  };

  // The address's slot, or the free slot where it belongs (count 0).
  Slot& find(const net::IpAddress& ip);

  // Puts the address, which find answered with the free slot `slot`, into
  // the table; the table grows first when it would be more than three
  // quarters full. Nothing grows for an address that is only looked up.
  void fill(Slot& slot, const net::IpAddress& ip, std::uint32_t count);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Empties the table for another round; a table far larger than this
  // round needed is made smaller.
  void clear();

 private:
  void grow();
  std::size_t home(const net::IpAddress& ip) const;

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_;  // a power of two
  std::size_t size_ = 0;
};

}  // namespace ipsnare::trap
