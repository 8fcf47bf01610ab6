// Settling the lookups of a reverse-DNS batch: the c-ares callbacks, the
// system resolver's walk over its sources, the resolvers' windows.
#include "enrich/dns_batch.hpp"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "enrich/dns_answer.hpp"
#include "net/socket_address.hpp"

namespace ipsnare::enrich {
namespace {

// Raises the shared count together with the flag; advanceSystem stops as soon as done is set.
void finish(Lookup& lookup) noexcept {
  lookup.done = true;
  ++lookup.progress->finished;
}

// Cancellation and destruction are final too: the channel is being shut down, so a system lookup
// must not move on to another source.
bool isFinal(int status) {
  return status == ARES_SUCCESS || status == ARES_ECANCELLED || status == ARES_EDESTRUCTION;
}

// A public lookup ends with its first answer; the system resolver goes on to
// its next source (hosts file or DNS) after a failure.
void settle(Lookup& lookup, int status) noexcept {
  lookup.active = false;
  lookup.status = status;
  // Names count only beside a success, so whatever a failed step left in the lookup is dropped
  // here.
  if (status != ARES_SUCCESS) {
    lookup.names.clear();
    lookup.omitted = 0;
  }
  // Resolver 0 is the system resolver. Its failed lookup is only listed, because this may run
  // inside a c-ares callback; advanceSystem starts the next source.
  if (lookup.resolver != 0 || isFinal(status))
    finish(lookup);
  else
    listWaiting(lookup);
}

int statusOf(const PtrAnswer& answer) {
  switch (answer.status) {
    // Names can come with an empty list, when every PTR name was invalid. That is still a success,
    // so the system resolver looks no further.
    case AnswerStatus::Names: return ARES_SUCCESS;
    case AnswerStatus::NoData: return ARES_ENODATA;
    case AnswerStatus::Malformed: break;
  }
  return ARES_EBADRESP;
}

void onPtrAnswer(void* arg, int status, int /*timeouts*/, unsigned char* message,
                 int length) noexcept {
  auto& lookup = *static_cast<Lookup*>(arg);
  // The queue is told the status c-ares gave, before parsing can replace it below.
  lookup.queue->ended(status);
  // An exception leaving this noexcept callback would end the process, so each one becomes a
  // status and the lookup is still settled.
  try {
    if (status == ARES_SUCCESS) {
      // A null message or negative length becomes an empty span, which the parser reports as
      // malformed and statusOf turns into ARES_EBADRESP.
      const std::size_t size = message == nullptr || length < 0 ? 0 : std::size_t(length);
      PtrAnswer answer = parsePtrAnswer(std::span<const std::uint8_t>(message, size), lookup.qname);
      status = statusOf(answer);
      lookup.names = std::move(answer.names);
      lookup.omitted = answer.omitted;
    }
  } catch (const std::bad_alloc&) {
    status = ARES_ENOMEM;
  } catch (...) {
    status = kFailedInCallback;
  }
  settle(lookup, status);
}

// Names from the hosts file are written as DNS gives them: a name with a
// dot ends in a dot, so both sources agree on one spelling.
void onHostsEntry(void* arg, int status, int /*timeouts*/, hostent* host) noexcept {
  auto& lookup = *static_cast<Lookup*>(arg);
  try {
    if (status == ARES_SUCCESS && host != nullptr) {
      HostNameSet names;
      auto keep = [&names](const char* name) {
        if (name != nullptr && isValidHostName(name)) names.offer(absoluteHostName(name));
      };
      // The main name is offered before the aliases, so it takes the first place under the set's
      // limit.
      keep(host->h_name);
      for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
        keep(*alias);
      }
      lookup.omitted = names.omitted();
      lookup.names = names.takeNames();
    }
  } catch (const std::bad_alloc&) {
    status = ARES_ENOMEM;
  } catch (...) {
    status = kFailedInCallback;
  }
  settle(lookup, status);
}

// The address in the socket form the system resolver takes, through the
// net module's one conversion.
void startHostsLookup(ares_channel channel, Lookup& lookup) {
  // Set before the call, since c-ares may run onHostsEntry before returning; set afterwards, it
  // would undo settle's reset and the lookup would look busy for good.
  lookup.active = true;
  const net::SocketAddress socket = net::socketAddressOf(net::Endpoint{*lookup.address});
  if (socket.family() == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &socket.storage, sizeof in);
    ares_gethostbyaddr(channel, &in.sin_addr, sizeof in.sin_addr, AF_INET, onHostsEntry, &lookup);
  } else {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &socket.storage, sizeof in6);
    ares_gethostbyaddr(channel, &in6.sin6_addr, sizeof in6.sin6_addr, AF_INET6, onHostsEntry,
                       &lookup);
  }
}

}  // namespace

std::string reverseName(const net::IpAddress& address) {
  std::string name;
  if (address.isV4()) {
    const auto b = address.v4Bytes();
    for (int i = 3; i >= 0; --i) name += std::to_string(b[static_cast<size_t>(i)]) + ".";
    return name + "in-addr.arpa";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto& bytes = address.bytes();
  for (int i = 15; i >= 0; --i) {
    const unsigned byte = bytes[static_cast<size_t>(i)];
    // The low half of each byte goes first: an address starting 2001:db8 ends in
    // "8.b.d.0.1.0.0.2.ip6.arpa".
    name += kHex[byte & 0xf];
    name += '.';
    name += kHex[byte >> 4];
    name += '.';
  }
  return name + "ip6.arpa";
}

void listWaiting(Lookup& lookup) noexcept {
  // One entry per lookup at a time keeps the list within its reserved room; a failed reallocation
  // in this noexcept function would end the process.
  if (lookup.listed) return;
  lookup.listed = true;
  lookup.progress->waiting.push_back(&lookup);  // room reserved for every lookup
}

void queueQuery(Lookup& lookup) {
  lookup.active = true;
  lookup.queue->waiting.push_back(&lookup);  // room reserved for every address
}

void pump(ResolverQueue& queue, std::size_t window) {
  // Entries stay in the vector and only the index moves. Without a channel, or once cut off, the
  // whole rest is settled regardless of the window.
  while (queue.next < queue.waiting.size()) {
    Lookup& lookup = *queue.waiting[queue.next];
    if (!queue.channel->handle) {
      ++queue.next;
      settle(lookup, kNoChannel);
    } else if (queue.cutOff) {
      ++queue.next;
      settle(lookup, ARES_ETIMEOUT);
    } else if (queue.inFlight < window) {
      // Both counters move before the query, because c-ares may call onPtrAnswer before ares_query
      // returns.
      ++queue.next;
      ++queue.inFlight;
      ares_query(queue.channel->handle.get(), lookup.qname.c_str(), C_IN, T_PTR, onPtrAnswer,
                 &lookup);
    } else {
      return;
    }
  }
}

void advanceSystem(const ResolverChannels& channels, Lookup& lookup) {
  // With the order "fb", a hosts lookup that fails within its call clears active, and the loop
  // goes straight on to queue the DNS query. If the answer is still pending, active ends the loop.
  while (!lookup.done && !lookup.active) {
    if (lookup.nextSource >= channels.systemOrder.size()) {
      finish(lookup);
      return;
    }
    // The index advances before the source starts, so no source is tried twice.
    switch (channels.systemOrder[lookup.nextSource++]) {
      case 'f':
        if (channels.hosts.handle) startHostsLookup(channels.hosts.handle.get(), lookup);
        break;
      case 'b':
        if (channels.system.handle) queueQuery(lookup);  // without a channel: on to what follows
        break;
      default: break;
    }
  }
}

void abandon(const std::vector<ares_channel>& channels, std::vector<Lookup>& lookups, int status) {
  // ares_cancel runs the callbacks of pending queries at once, which marks those lookups done with
  // ARES_ECANCELLED. The test below therefore also takes such lookups, to give them the caller's
  // status; other finished ones keep their result.
  for (ares_channel channel : channels) ares_cancel(channel);
  for (auto& lookup : lookups) {
    if (!lookup.done || lookup.status == ARES_ECANCELLED) {
      lookup.active = false;
      lookup.done = true;
      lookup.status = status;
      lookup.names.clear();
      lookup.omitted = 0;
    }
  }
}

HostNames mergeNames(std::span<Lookup* const> lookups) {
  HostNameSet set;
  std::size_t largestAnswer = 0;
  for (const Lookup* lookup : lookups) {
    if (lookup->status != ARES_SUCCESS) continue;
    for (const auto& name : lookup->names) set.offer(name);
    // Omitted names are known only by number, so lookups cannot be compared on them and the
    // largest single answer serves as a lower bound.
    largestAnswer = std::max(largestAnswer, lookup->names.size() + lookup->omitted);
  }
  HostNames out;
  out.names = set.names();
  // Two lookups keep the same 10 names and one omitted 5 more: max(10, 15) - 10 gives 5. The set
  // never keeps more than its distinct names, so this cannot go below zero.
  out.omitted = std::max(set.distinct(), largestAnswer) - out.names.size();
  // Sorting comes after the cap, so the order of the lookups, not the alphabet, decides which
  // names are kept.
  std::sort(out.names.begin(), out.names.end());
  return out;
}

std::string failureText(const ResolverChannels& channels, const Lookup& lookup) {
  // Public resolvers count from 1, so resolver 1 reads publics[0]. Both special statuses are
  // handled before ares_strerror, which knows only c-ares codes.
  if (lookup.status == kNoChannel) return channels.publics[lookup.resolver - 1].error;
  if (lookup.status == kFailedInCallback) return "failed to read the answer";
  return ares_strerror(lookup.status);
}

}  // namespace ipsnare::enrich
