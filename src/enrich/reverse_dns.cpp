// reverseDNS: every address of a batch asked of the system resolver and the
// three public resolvers, one poll loop over all channels, each resolver
// with a window of queries in flight; the union of the names of the lookups
// that succeeded, per address, capped.
#include "enrich/reverse_dns.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>

#include "log/log.hpp"
#include "net/socket_address.hpp"

namespace ipsnare::enrich {
namespace {

// Statuses of our own beside c-ares' (all of which are >= 0).
constexpr int kNoChannel = -1;         // the resolver's channel could not be made
constexpr int kFailedInCallback = -2;  // reading the answer threw

// Larger socket buffers than the default, so a batch's burst of queries and
// answers is not dropped at the socket (the kernel caps them at its limits).
constexpr int kSocketBufferBytes = 1 << 20;

int initLibrary() {
  static std::once_flag once;
  static int rc = ARES_SUCCESS;
  std::call_once(once, [] { rc = ares_library_init(ARES_LIB_INIT_ALL); });
  return rc;
}

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const noexcept { ares_destroy(channel); }
};
using ChannelHandle = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// A channel, or the reason it could not be made (the failure text of every
// lookup that would have used it).
struct Channel {
  ChannelHandle handle;
  std::string error;
};

}  // namespace

struct ReverseDns::Channels {
  Channel system;                  // DNS as resolv.conf configures it
  Channel hosts;                   // the hosts file only
  std::string systemOrder;         // 'f' hosts file, 'b' DNS, as the host orders them
  std::array<Channel, 3> publics;  // kPublicResolvers order
};

namespace {

Channel makeChannel(ares_options& options, int mask) {
  Channel channel;
  if (int rc = initLibrary(); rc != ARES_SUCCESS) {
    channel.error = ares_strerror(rc);
    return channel;
  }
  ares_channel raw = nullptr;
  const int rc = ares_init_options(&raw, &options, mask);
  channel.handle.reset(raw);
  if (rc != ARES_SUCCESS) {
    channel.handle.reset();
    channel.error = ares_strerror(rc);
  }
  return channel;
}

// UDP to `port` of `server` only, DNS alone (never the hosts file), one try
// of kPublicTimeoutMs. Error answers (REFUSED, SERVFAIL) are reported as
// such rather than as "could not contact".
Channel publicChannel(std::string_view server, std::uint16_t port) {
  auto ip = net::IpAddress::parse(server);
  if (!ip) return Channel{nullptr, "invalid DNS server address '" + std::string(server) + "'"};
  ares_options options{};
  options.flags = ARES_FLAG_NOCHECKRESP;
  options.timeout = kPublicTimeoutMs;
  options.tries = 1;
  char lookups[] = "b";
  options.lookups = lookups;
  options.socket_send_buffer_size = kSocketBufferBytes;
  options.socket_receive_buffer_size = kSocketBufferBytes;
  Channel channel =
      makeChannel(options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS |
                               ARES_OPT_SOCK_SNDBUF | ARES_OPT_SOCK_RCVBUF);
  if (!channel.handle) return channel;
  const std::string text = ip->toString();
  const std::string csv = (ip->isV4() ? text : "[" + text + "]") + ":" + std::to_string(port);
  if (int rc = ares_set_servers_ports_csv(channel.handle.get(), csv.c_str()); rc != ARES_SUCCESS) {
    return Channel{nullptr, ares_strerror(rc)};
  }
  return channel;
}

std::string readText(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The host's DNS servers, search rules and source order as c-ares reads
// them, with the time-outs of the C library's resolver: c-ares 1.18 reads
// neither "options timeout:" nor "attempts:" and would default to 4 tries.
// It still doubles the time-out on every round over the servers, so with
// the defaults (5 s, 2 attempts) a silent server costs 5 + 10 = 15 s where
// the C library takes 10 s, and two silent servers 30 s (C library: 20 s).
// The batch runs all its queries at once, so that is paid once per batch.
Channel systemChannel(const char* resolvConfPath) {
  const SystemResolverTiming timing = systemResolverTiming(readText(resolvConfPath));
  ares_options options{};
  options.timeout = timing.timeoutMs;
  options.tries = timing.tries;
  options.socket_send_buffer_size = kSocketBufferBytes;
  options.socket_receive_buffer_size = kSocketBufferBytes;
  return makeChannel(
      options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_SNDBUF | ARES_OPT_SOCK_RCVBUF);
}

// The sources the host asks, in its order ("fb": hosts file, then DNS), as
// c-ares reads them from resolv.conf, nsswitch.conf or host.conf.
std::string sourceOrder(const Channel& system) {
  std::string order = "fb";
  if (!system.handle) return order;
  ares_options saved{};
  int mask = 0;
  if (ares_save_options(system.handle.get(), &saved, &mask) != ARES_SUCCESS) return order;
  if ((mask & ARES_OPT_LOOKUPS) != 0 && saved.lookups != nullptr) order = saved.lookups;
  ares_destroy_options(&saved);
  return order;
}

Channel hostsChannel() {
  ares_options options{};
  char lookups[] = "f";
  options.lookups = lookups;
  return makeChannel(options, ARES_OPT_LOOKUPS);
}

// "7.113.0.203.in-addr.arpa" or the 32 nibbles under "ip6.arpa".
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
    name += kHex[byte & 0xf];
    name += '.';
    name += kHex[byte >> 4];
    name += '.';
  }
  return name + "ip6.arpa";
}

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
// public ones). Callbacks only record; the batch's loop starts what follows.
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

void finish(Lookup& lookup) noexcept {
  lookup.done = true;
  ++lookup.progress->finished;
}

// Lists a system lookup for the loop to start its next source.
void listWaiting(Lookup& lookup) noexcept {
  if (lookup.listed) return;
  lookup.listed = true;
  lookup.progress->waiting.push_back(&lookup);  // room reserved for every lookup
}

bool isFinal(int status) {
  return status == ARES_SUCCESS || status == ARES_ECANCELLED || status == ARES_EDESTRUCTION;
}

// A public lookup ends with its first answer; the system resolver goes on to
// its next source (hosts file or DNS) after a failure.
void settle(Lookup& lookup, int status) noexcept {
  lookup.active = false;
  lookup.status = status;
  if (status != ARES_SUCCESS) {
    lookup.names.clear();
    lookup.omitted = 0;
  }
  if (lookup.resolver != 0 || isFinal(status))
    finish(lookup);
  else
    listWaiting(lookup);
}

int statusOf(const PtrAnswer& answer) {
  switch (answer.status) {
    case AnswerStatus::Names: return ARES_SUCCESS;
    case AnswerStatus::NoData: return ARES_ENODATA;
    case AnswerStatus::Malformed: break;
  }
  return ARES_EBADRESP;
}

void onPtrAnswer(void* arg, int status, int /*timeouts*/, unsigned char* message,
                 int length) noexcept {
  auto& lookup = *static_cast<Lookup*>(arg);
  lookup.queue->ended(status);
  try {
    if (status == ARES_SUCCESS) {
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

// Queues the lookup's DNS query behind its resolver's window.
void queueQuery(Lookup& lookup) {
  lookup.active = true;
  lookup.queue->waiting.push_back(&lookup);  // room reserved for every address
}

// Starts queued queries while the window has room. A resolver without a
// channel fails its lookups at once; one given up times them out.
void pump(ResolverQueue& queue, std::size_t window) {
  while (queue.next < queue.waiting.size()) {
    Lookup& lookup = *queue.waiting[queue.next];
    if (!queue.channel->handle) {
      ++queue.next;
      settle(lookup, kNoChannel);
    } else if (queue.cutOff) {
      ++queue.next;
      settle(lookup, ARES_ETIMEOUT);
    } else if (queue.inFlight < window) {
      ++queue.next;
      ++queue.inFlight;
      ares_query(queue.channel->handle.get(), lookup.qname.c_str(), C_IN, T_PTR, onPtrAnswer,
                 &lookup);
    } else {
      return;
    }
  }
}

// Starts the system lookup's next source; a hosts-file lookup completes at
// once, so this goes on until a query is queued or no source is left.
void advanceSystem(const ReverseDns::Channels& channels, Lookup& lookup) {
  while (!lookup.done && !lookup.active) {
    if (lookup.nextSource >= channels.systemOrder.size()) {
      finish(lookup);
      return;
    }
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

// Cancels whatever is still under way on every channel when the batch ends
// early, so no callback can reach the lookups after they are gone.
class CancelOnExit {
 public:
  explicit CancelOnExit(std::vector<ares_channel> channels) : channels_(std::move(channels)) {}
  ~CancelOnExit() {
    for (ares_channel channel : channels_) ares_cancel(channel);
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  std::vector<ares_channel> channels_;
};

// Ends every unfinished lookup with `status`: the cancelled queries' own
// callbacks run first and are overruled.
void abandon(const std::vector<ares_channel>& channels, std::vector<Lookup>& lookups, int status) {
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

// Says alive on the budget's schedule and tells how long the next wait may
// last so that the schedule and the deadline are kept.
class Heartbeat {
 public:
  explicit Heartbeat(budget::CycleBudget& budget) : budget_(budget) { beat(); }

  // Says alive when due.
  void tick() {
    if (budget_.alivePeriod().count() > 0 && budget::Clock::now() >= next_) beat();
  }

  // `waitMs` (-1: no limit) shortened to the next beat and the deadline.
  int bound(int waitMs) const {
    const auto now = budget::Clock::now();
    auto limit = [&waitMs, &now](budget::Clock::time_point until) {
      if (until == budget::Clock::time_point::max()) return;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      if (waitMs < 0 || ms < waitMs) waitMs = ms;
    };
    limit(budget_.deadline());
    if (budget_.alivePeriod().count() > 0) limit(next_);
    return waitMs;
  }

 private:
  void beat() {
    budget_.alive();
    next_ = budget::Clock::now() + budget_.alivePeriod();
  }

  budget::CycleBudget& budget_;
  budget::Clock::time_point next_{};
};

// One poll(2) loop (no FD_SETSIZE limit) over the sockets of every channel
// until each lookup has its answer, gave up, or the budget ran out.
void drive(const ReverseDns::Channels& channels, const std::vector<ares_channel>& live,
           std::vector<Lookup>& lookups, Progress& progress, std::span<ResolverQueue> queues,
           std::size_t window, budget::CycleBudget& budget) {
  Heartbeat heartbeat(budget);
  std::vector<pollfd> fds;
  std::vector<std::size_t> owner;  // index into `live` of each pollfd
  std::vector<Lookup*> advancing;
  advancing.reserve(progress.waiting.capacity());
  for (;;) {
    // Hosts-file lookups settle at once, and so do the lookups of a resolver
    // that is given up: go round until only queries in flight are left.
    bool moved = true;
    while (moved) {
      moved = false;
      while (!progress.waiting.empty()) {
        moved = true;
        advancing.swap(progress.waiting);
        for (Lookup* lookup : advancing) {
          lookup->listed = false;
          advanceSystem(channels, *lookup);
        }
        advancing.clear();
      }
      for (auto& queue : queues) pump(queue, window);
    }
    if (progress.finished == lookups.size()) return;
    if (budget.expired()) {
      abandon(live, lookups, ARES_ETIMEOUT);
      return;
    }

    fds.clear();
    owner.clear();
    timeval buffers[8]{};
    timeval* wait = nullptr;
    for (std::size_t c = 0; c < live.size(); ++c) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(live[c], socks, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds.push_back(pollfd{socks[i], events, 0});
        owner.push_back(c);
      }
      wait = ares_timeout(live[c], wait, &buffers[c]);
    }
    if (fds.empty() && wait == nullptr) {
      // Nothing can finish what is left; should not happen.
      abandon(live, lookups, ARES_ECANCELLED);
      return;
    }
    int timeoutMs = -1;
    if (wait != nullptr) {
      // Round up so that a sub-millisecond remainder does not spin.
      timeoutMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    }
    const int ready = ::poll(fds.data(), fds.size(), heartbeat.bound(timeoutMs));
    heartbeat.tick();
    if (ready < 0) {
      if (errno == EINTR) continue;
      abandon(live, lookups, ARES_ECANCELLED);
      return;
    }
    // Every channel is processed each round: that also runs its time-outs.
    for (std::size_t c = 0; c < live.size(); ++c) {
      bool any = false;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        const short got = fds[i].revents;
        if (owner[i] != c || got == 0) continue;
        any = true;
        const ares_socket_t readable =
            (got & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
        const ares_socket_t writable = (got & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
        ares_process_fd(live[c], readable, writable);
      }
      if (!any) ares_process_fd(live[c], ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }
}

// The names of one address from its four lookups: the system resolver's
// first, then the public ones' in table order, up to the cap. The omitted
// count is exact when one answer holds every name, else a lower bound.
HostNames mergeNames(std::span<Lookup* const> lookups) {
  HostNameSet set;
  std::size_t largestAnswer = 0;
  for (const Lookup* lookup : lookups) {
    if (lookup->status != ARES_SUCCESS) continue;
    for (const auto& name : lookup->names) set.offer(name);
    largestAnswer = std::max(largestAnswer, lookup->names.size() + lookup->omitted);
  }
  HostNames out;
  out.names = set.names();
  out.omitted = std::max(set.distinct(), largestAnswer) - out.names.size();
  std::sort(out.names.begin(), out.names.end());
  return out;
}

std::string failureText(const ReverseDns::Channels& channels, const Lookup& lookup) {
  if (lookup.status == kNoChannel) return channels.publics[lookup.resolver - 1].error;
  if (lookup.status == kFailedInCallback) return "failed to read the answer";
  return ares_strerror(lookup.status);
}

}  // namespace

SystemResolverTiming systemResolverTiming(std::string_view resolvConf) {
  SystemResolverTiming timing;
  int timeoutSeconds = timing.timeoutMs / 1000;
  // "name:N" sets `out` to N clamped to [low, high], as the C library's
  // resolver does; anything but digits after the colon is ignored.
  auto takeNumber = [](const std::string& word, std::string_view name, int low, int high,
                       int& out) {
    if (word.compare(0, name.size(), name) != 0) return;
    const std::string digits = word.substr(name.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return;
    out = std::clamp(digits.size() > 4 ? high : std::stoi(digits), low, high);
  };
  std::istringstream lines{std::string(resolvConf)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "options") continue;
    while (words >> word) {
      takeNumber(word, "timeout:", 1, 30, timeoutSeconds);
      takeNumber(word, "attempts:", 1, 5, timing.tries);
    }
  }
  timing.timeoutMs = timeoutSeconds * 1000;
  return timing;
}

ReverseDns::ReverseDns(const ResolverSettings& settings)
    : channels_(std::make_unique<Channels>()),
      window_(std::max<std::size_t>(settings.window, 1)),
      timeoutsInARow_(std::max<std::size_t>(settings.timeoutsInARow, 1)) {
  channels_->system = systemChannel(kResolvConfPath);
  channels_->hosts = hostsChannel();
  channels_->systemOrder = sourceOrder(channels_->system);
  for (size_t i = 0; i < channels_->publics.size(); ++i) {
    channels_->publics[i] = publicChannel(settings.publicServers[i], settings.port);
  }
}

ReverseDns::~ReverseDns() = default;

std::vector<HostNames> ReverseDns::reverseDNS(std::span<const net::IpAddress> addresses,
                                              budget::CycleBudget& budget) {
  const std::size_t count = addresses.size();
  std::vector<HostNames> result(count);
  if (count == 0) return result;

  // One queue per resolver that makes DNS queries: the system resolver's
  // DNS source, then each public resolver.
  std::array<ResolverQueue, 4> queues;
  queues[0].channel = &channels_->system;
  for (std::size_t r = 1; r < 4; ++r) queues[r].channel = &channels_->publics[r - 1];
  for (auto& queue : queues) {
    queue.cutOffAfter = timeoutsInARow_;
    queue.waiting.reserve(count);
  }

  // Resolver-major: the system lookups first, then each public resolver's.
  // The system lookups start from the loop, listed as waiting.
  std::vector<Lookup> lookups(4 * count);
  Progress progress;
  progress.waiting.reserve(count);
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t i = 0; i < count; ++i) {
      Lookup& lookup = lookups[r * count + i];
      lookup.resolver = r;
      lookup.address = &addresses[i];
      lookup.qname = reverseName(addresses[i]);
      lookup.progress = &progress;
      lookup.queue = &queues[r];
      if (r == 0)
        listWaiting(lookup);
      else
        queueQuery(lookup);
    }
  }

  std::vector<ares_channel> live;
  for (const Channel* channel : {&channels_->system, &channels_->hosts, &channels_->publics[0],
                                 &channels_->publics[1], &channels_->publics[2]}) {
    if (channel->handle) live.push_back(channel->handle.get());
  }
  const CancelOnExit cancelOnExit(live);
  drive(*channels_, live, lookups, progress, queues, window_, budget);

  std::array<Lookup*, 4> ofAddress{};
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t r = 0; r < 4; ++r) ofAddress[r] = &lookups[r * count + i];
    result[i] = mergeNames(ofAddress);
  }

  // The system resolver's failures are silent.
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = addresses[i].toString();
    for (std::size_t r = 1; r < 4; ++r) {
      const Lookup& lookup = lookups[r * count + i];
      if (lookup.status == ARES_SUCCESS) continue;
      log::logFormatted(log::LogLevel::Trace, kPublicResolvers[r - 1].failureFormat, text,
                        failureText(*channels_, lookup));
    }
  }
  return result;
}

HostNames ReverseDns::reverseDNS(const net::IpAddress& address, budget::CycleBudget& budget) {
  auto all = reverseDNS(std::span<const net::IpAddress>(&address, 1), budget);
  return std::move(all.front());
}

}  // namespace ipsnare::enrich
