// The lookups of one reverse-DNS batch: one per address and resolver, the
// per-resolver windows of queries in flight, the c-ares callbacks that
// settle them, and the merge of one address's answers. Callbacks only
// record; the poll loop (dns_poll_loop) starts what follows.
#pragma once

#include <ares.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "enrich/dns_channels.hpp"
#include "enrich/reverse_dns.hpp"
#include "net/ip_address.hpp"

namespace ipsnare::enrich {

// Statuses of our own beside c-ares' (all of which are >= 0).
inline constexpr int kNoChannel = -1;         // the resolver's channel could not be made
inline constexpr int kFailedInCallback = -2;  // reading the answer threw

struct Lookup;
struct ResolverQueue;

// Where the batch stands, kept as the callbacks settle lookups so that the
// loop's rounds never walk every lookup: how many are done, and the system
// lookups that wait for their next source (each listed at most once, so the
// list's reserved room is never exceeded inside a callback).
struct Progress {
  std::size_t finished = 0;
  std::vector<Lookup*> waiting;
};

// One address asked of one resolver (0: the system resolver, 1 to 3: the
// public ones).
struct Lookup {
  std::size_t resolver = 0;
  const net::IpAddress* address = nullptr;
  std::string qname;
  bool active = false;  // a query or hosts-file lookup is under way
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> names;  // at most the cap
  std::size_t omitted = 0;         // further distinct names of this answer
  std::size_t nextSource = 0;      // system resolver: position in its source order
  bool listed = false;             // in progress->waiting
  Progress* progress = nullptr;
  ResolverQueue* queue = nullptr;  // the resolver whose DNS queries it makes
};

// The DNS queries of one resolver: those waiting for room in its window,
// how many are in flight, and whether it has been given up for this batch.
struct ResolverQueue {
  const Channel* channel = nullptr;
  std::vector<Lookup*> waiting;  // in the order of the addresses
  std::size_t next = 0;          // first of `waiting` not started yet
  std::size_t inFlight = 0;
  std::size_t timeoutsInARow = 0;
  std::size_t cutOffAfter = 0;
  bool cutOff = false;

  // Counts a query's end; a run of time-outs gives the resolver up.
  void ended(int status) noexcept {
    --inFlight;
    if (status == ARES_ETIMEOUT) {
      if (++timeoutsInARow >= cutOffAfter) cutOff = true;
    } else if (status != ARES_ECANCELLED && status != ARES_EDESTRUCTION) {
      timeoutsInARow = 0;
    }
  }
};

// "7.113.0.203.in-addr.arpa" or the 32 nibbles under "ip6.arpa".
std::string reverseName(const net::IpAddress& address);

// Lists a system lookup for the loop to start its next source.
void listWaiting(Lookup& lookup) noexcept;

// Queues the lookup's DNS query behind its resolver's window.
void queueQuery(Lookup& lookup);

// Starts queued queries while the window has room. A resolver without a
// channel fails its lookups at once; one given up times them out.
void pump(ResolverQueue& queue, std::size_t window);

// Starts the system lookup's next source; a hosts-file lookup completes at
// once, so this goes on until a query is queued or no source is left.
void advanceSystem(const ResolverChannels& channels, Lookup& lookup);

// Ends every unfinished lookup with `status`: the cancelled queries' own
// callbacks run first and are overruled.
void abandon(const std::vector<ares_channel>& channels, std::vector<Lookup>& lookups, int status);

// The names of one address from its four lookups: the system resolver's
// first, then the public ones' in table order, up to the cap. The omitted
// count is exact when one answer holds every name, else a lower bound.
HostNames mergeNames(std::span<Lookup* const> lookups);

// The text of a failed public lookup for its trace line.
std::string failureText(const ResolverChannels& channels, const Lookup& lookup);

}  // namespace ipsnare::enrich
