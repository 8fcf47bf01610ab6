// reverseDNS: every address of a batch asked of the system resolver and the
// three public resolvers at once, one poll loop over all channels; the union
// of the names of the lookups that succeeded, per address.
#include "enrich/reverse_dns.hpp"

#include <ares.h>
#include <ares_dns.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>

#include "log/log.hpp"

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

struct StringDeleter {
  void operator()(char* text) const noexcept { ares_free_string(text); }
};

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

// ares_expand_name writes unusual bytes as escapes ("\.", "\032", "\195");
// the result is checked as text afterwards.
std::optional<std::string> expandName(const unsigned char* at, const unsigned char* message,
                                      int length, long& encodedLength) {
  char* raw = nullptr;
  if (ares_expand_name(at, message, length, &raw, &encodedLength) != ARES_SUCCESS) {
    return std::nullopt;
  }
  std::unique_ptr<char, StringDeleter> owned(raw);
  return std::string(raw);
}

// The PTR names in a DNS answer for `qname` (or for a name it is an alias
// of), record by record: each is checked with isValidHostName and keeps the
// final dot of the absolute name it is; an invalid one is dropped and the
// others kept. ARES_ENODATA when no PTR record answers the name,
// ARES_EBADRESP when the message is cut short.
int parsePtrAnswer(const unsigned char* message, int length, const std::string& qname,
                   std::vector<std::string>& names) {
  if (message == nullptr || length < HFIXEDSZ) return ARES_EBADRESP;
  const unsigned char* const end = message + length;
  const unsigned questions = DNS_HEADER_QDCOUNT(message);
  const unsigned answers = DNS_HEADER_ANCOUNT(message);
  const unsigned char* at = message + HFIXEDSZ;

  for (unsigned i = 0; i < questions; ++i) {
    long used = 0;
    if (!expandName(at, message, length, used)) return ARES_EBADRESP;
    at += used;
    if (end - at < QFIXEDSZ) return ARES_EBADRESP;
    at += QFIXEDSZ;
  }

  // The asked name and the targets of CNAME records met on the way
  // (classless delegations answer with a CNAME, then the PTR).
  constexpr size_t kMaxAliases = 8;
  std::vector<std::string> owners{qname};
  auto answersOwner = [&owners](const std::string& name) {
    return std::any_of(owners.begin(), owners.end(), [&name](const std::string& owner) {
      return strcasecmp(owner.c_str(), name.c_str()) == 0;
    });
  };

  size_t ptrRecords = 0;
  for (unsigned i = 0; i < answers; ++i) {
    long used = 0;
    auto owner = expandName(at, message, length, used);
    if (!owner) return ARES_EBADRESP;
    at += used;
    if (end - at < RRFIXEDSZ) return ARES_EBADRESP;
    const unsigned type = DNS_RR_TYPE(at);
    const unsigned cls = DNS_RR_CLASS(at);
    const unsigned dataLength = DNS_RR_LEN(at);
    at += RRFIXEDSZ;
    if (end - at < static_cast<long>(dataLength)) return ARES_EBADRESP;
    if (cls == C_IN && answersOwner(*owner)) {
      long nameLength = 0;
      if (type == T_CNAME && owners.size() < kMaxAliases) {
        if (auto target = expandName(at, message, length, nameLength)) owners.push_back(*target);
      } else if (type == T_PTR) {
        ++ptrRecords;
        auto name = expandName(at, message, length, nameLength);
        if (name && isValidHostName(*name)) names.push_back(*name + ".");
      }
    }
    at += dataLength;
  }
  return ptrRecords == 0 ? ARES_ENODATA : ARES_SUCCESS;
}

struct Lookup;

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
  std::vector<std::string> names;
  std::size_t nextSource = 0;  // system resolver: position in its source order
  bool listed = false;         // in progress->waiting
  Progress* progress = nullptr;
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
  if (status != ARES_SUCCESS) lookup.names.clear();
  if (lookup.resolver != 0 || isFinal(status))
    finish(lookup);
  else
    listWaiting(lookup);
}

void onPtrAnswer(void* arg, int status, int /*timeouts*/, unsigned char* message,
                 int length) noexcept {
  auto& lookup = *static_cast<Lookup*>(arg);
  try {
    if (status == ARES_SUCCESS)
      status = parsePtrAnswer(message, length, lookup.qname, lookup.names);
  } catch (const std::bad_alloc&) {
    status = ARES_ENOMEM;
  } catch (...) {
    status = kFailedInCallback;
  }
  settle(lookup, status);
}

// Names from the hosts file stay as written there.
void onHostsEntry(void* arg, int status, int /*timeouts*/, hostent* host) noexcept {
  auto& lookup = *static_cast<Lookup*>(arg);
  try {
    if (status == ARES_SUCCESS && host != nullptr) {
      auto keep = [&lookup](const char* name) {
        if (name == nullptr || !isValidHostName(name)) return;
        if (std::find(lookup.names.begin(), lookup.names.end(), name) == lookup.names.end()) {
          lookup.names.emplace_back(name);
        }
      };
      keep(host->h_name);
      for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
        keep(*alias);
      }
    }
  } catch (const std::bad_alloc&) {
    status = ARES_ENOMEM;
  } catch (...) {
    status = kFailedInCallback;
  }
  settle(lookup, status);
}

void startHostsLookup(ares_channel channel, Lookup& lookup) {
  lookup.active = true;
  const net::IpAddress& address = *lookup.address;
  if (address.isV4()) {
    const auto b = address.v4Bytes();
    in_addr in{};
    std::memcpy(&in, b.data(), sizeof in);
    ares_gethostbyaddr(channel, &in, sizeof in, AF_INET, onHostsEntry, &lookup);
  } else {
    in6_addr in6{};
    std::memcpy(&in6, address.bytes().data(), sizeof in6);
    ares_gethostbyaddr(channel, &in6, sizeof in6, AF_INET6, onHostsEntry, &lookup);
  }
}

void startQuery(const Channel& channel, Lookup& lookup) {
  if (!channel.handle) {
    settle(lookup, kNoChannel);
    return;
  }
  lookup.active = true;
  ares_query(channel.handle.get(), lookup.qname.c_str(), C_IN, T_PTR, onPtrAnswer, &lookup);
}

// Starts the system lookup's next source; a hosts-file lookup completes at
// once, so this goes on until a query is under way or no source is left.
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
        startQuery(channels.system, lookup);  // without a channel: on to what follows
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

// Marks every unfinished lookup as cancelled.
void abandon(const std::vector<ares_channel>& channels, std::vector<Lookup>& lookups) {
  for (ares_channel channel : channels) ares_cancel(channel);
  for (auto& lookup : lookups) {
    if (!lookup.done) {
      lookup.active = false;
      lookup.done = true;
      lookup.status = ARES_ECANCELLED;
      lookup.names.clear();
    }
  }
}

// One poll(2) loop (no FD_SETSIZE limit) over the sockets of every channel
// until each lookup has its answer or gave up.
void drive(const ReverseDns::Channels& channels, const std::vector<ares_channel>& live,
           std::vector<Lookup>& lookups, Progress& progress) {
  std::vector<pollfd> fds;
  std::vector<std::size_t> owner;  // index into `live` of each pollfd
  std::vector<Lookup*> advancing;
  advancing.reserve(progress.waiting.capacity());
  for (;;) {
    // A hosts-file lookup settles at once and may list its lookup again.
    while (!progress.waiting.empty()) {
      advancing.swap(progress.waiting);
      for (Lookup* lookup : advancing) {
        lookup->listed = false;
        advanceSystem(channels, *lookup);
      }
      advancing.clear();
    }
    if (progress.finished == lookups.size()) return;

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
      abandon(live, lookups);
      return;
    }
    int timeoutMs = -1;
    if (wait != nullptr) {
      // Round up so that a sub-millisecond remainder does not spin.
      timeoutMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    }
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      abandon(live, lookups);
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

bool isValidHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

ReverseDns::ReverseDns(const ResolverSettings& settings) : channels_(std::make_unique<Channels>()) {
  channels_->system = systemChannel(kResolvConfPath);
  channels_->hosts = hostsChannel();
  channels_->systemOrder = sourceOrder(channels_->system);
  for (size_t i = 0; i < channels_->publics.size(); ++i) {
    channels_->publics[i] = publicChannel(settings.publicServers[i], settings.port);
  }
}

ReverseDns::~ReverseDns() = default;

std::vector<std::vector<std::string>> ReverseDns::reverseDNS(
    std::span<const net::IpAddress> addresses) {
  const std::size_t count = addresses.size();
  std::vector<std::vector<std::string>> result(count);
  if (count == 0) return result;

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
      if (r == 0) listWaiting(lookup);
    }
  }

  std::vector<ares_channel> live;
  for (const Channel* channel : {&channels_->system, &channels_->hosts, &channels_->publics[0],
                                 &channels_->publics[1], &channels_->publics[2]}) {
    if (channel->handle) live.push_back(channel->handle.get());
  }
  const CancelOnExit cancelOnExit(live);

  for (std::size_t r = 1; r < 4; ++r) {
    for (std::size_t i = 0; i < count; ++i) {
      startQuery(channels_->publics[r - 1], lookups[r * count + i]);
    }
  }
  drive(*channels_, live, lookups, progress);

  for (std::size_t i = 0; i < count; ++i) {
    std::set<std::string> names;
    for (std::size_t r = 0; r < 4; ++r) {
      Lookup& lookup = lookups[r * count + i];
      if (lookup.status == ARES_SUCCESS) {
        for (auto& name : lookup.names) names.insert(std::move(name));
      }
    }
    result[i].assign(names.begin(), names.end());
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

std::vector<std::string> ReverseDns::reverseDNS(const net::IpAddress& address) {
  auto all = reverseDNS(std::span<const net::IpAddress>(&address, 1));
  return std::move(all.front());
}

}  // namespace ipsnare::enrich
