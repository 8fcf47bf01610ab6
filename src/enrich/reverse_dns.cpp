// reverseDNS: the system resolver, then the three public resolvers one after
// the other; the union of the names of the lookups that succeeded.
#include "enrich/reverse_dns.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "enrich/enrich.hpp"
#include "log/log.hpp"

namespace ipsnare::enrich {
namespace {

Status initLibrary() {
  static std::once_flag once;
  static int rc = ARES_SUCCESS;
  std::call_once(once, [] { rc = ares_library_init(ARES_LIB_INIT_ALL); });
  if (rc != ARES_SUCCESS) return fail(ares_strerror(rc));
  return {};
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  int timeouts = 0;
  std::vector<std::string> names;
};

// c-ares drops the final dot of the names it parses; the answer had it.
// A one-label name (a hosts-file alias such as "localhost") stays as it is.
std::string absoluteName(const char* raw) {
  std::string name(raw);
  if (name.find('.') != std::string::npos && name.back() != '.') name += '.';
  return name;
}

void onHost(void* arg, int status, int timeouts, struct hostent* host) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  lookup->timeouts = timeouts;
  if (status != ARES_SUCCESS || host == nullptr) return;
  // Several PTR records arrive as aliases; h_name repeats one of them or,
  // from the hosts file, is the canonical name of the line.
  if (host->h_name != nullptr && host->h_name[0] != '\0') {
    lookup->names.push_back(absoluteName(host->h_name));
  }
  for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    std::string name = absoluteName(*alias);
    bool seen = false;
    for (const auto& n : lookup->names) seen = seen || n == name;
    if (!seen) lookup->names.push_back(std::move(name));
  }
}

// Drives the channel with poll(2) (no FD_SETSIZE limit) until the callback ran.
void runChannel(ares_channel channel, const Lookup& lookup) {
  while (!lookup.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = pollfd{socks[i], events, 0};
    }
    timeval tv{};
    timeval* wait = ares_timeout(channel, nullptr, &tv);
    int timeoutMs = -1;
    if (wait != nullptr) {
      // Round up so that a sub-millisecond remainder does not spin.
      timeoutMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    } else if (count == 0) {
      // Nothing pending and no callback: let c-ares settle the query.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      if (!lookup.done) ares_cancel(channel);
      return;
    }
    int ready = ::poll(fds, count, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ares_cancel(channel);
      return;
    }
    if (ready == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      short got = fds[i].revents;
      if (got == 0) continue;
      ares_socket_t readable = (got & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t writable = (got & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(channel, readable, writable);
    }
  }
}

}  // namespace

void Resolver::ChannelDeleter::operator()(ares_channeldata* channel) const {
  ares_destroy(channel);
}

Result<std::vector<std::string>> Resolver::lookupAddr(const net::IpAddress& address) {
  if (!channel_) return fail(error_);
  Lookup lookup;
  if (address.isV4()) {
    auto b = address.v4Bytes();
    in_addr in{};
    std::memcpy(&in, b.data(), 4);
    ares_gethostbyaddr(channel_.get(), &in, sizeof in, AF_INET, onHost, &lookup);
  } else {
    in6_addr in6{};
    std::memcpy(&in6, address.bytes().data(), 16);
    ares_gethostbyaddr(channel_.get(), &in6, sizeof in6, AF_INET6, onHost, &lookup);
  }
  runChannel(channel_.get(), lookup);
  if (!lookup.done) return fail(ares_strerror(ARES_ECANCELLED));
  if (lookup.status != ARES_SUCCESS) {
    // gethostbyaddr folds a time-out into "not found"; the count tells.
    if (lookup.status == ARES_ENOTFOUND && lookup.timeouts > 0) {
      return fail(ares_strerror(ARES_ETIMEOUT));
    }
    return fail(ares_strerror(lookup.status));
  }
  return std::move(lookup.names);
}

Resolver resolver(std::string_view server, std::uint16_t port) {
  if (auto st = initLibrary(); !st) return Resolver(st.error());
  auto ip = net::IpAddress::parse(server);
  if (!ip) return Resolver("invalid DNS server address '" + std::string(server) + "'");

  ares_options opts{};
  opts.timeout = kPublicTimeoutMs;
  opts.tries = 1;
  char lookups[] = "b";  // DNS only: the hosts file must not answer for them
  opts.lookups = lookups;
  ares_channel raw = nullptr;
  int rc = ares_init_options(&raw, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
  if (rc != ARES_SUCCESS) {
    if (raw != nullptr) ares_destroy(raw);
    return Resolver(ares_strerror(rc));
  }
  Resolver r(raw);
  std::string text = ip->toString();
  std::string csv = ip->isV4() ? text : "[" + text + "]";
  csv += ":" + std::to_string(port);
  rc = ares_set_servers_ports_csv(raw, csv.c_str());
  if (rc != ARES_SUCCESS) return Resolver(ares_strerror(rc));
  return r;
}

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

Resolver systemResolver(const char* resolvConfPath) {
  if (auto st = initLibrary(); !st) return Resolver(st.error());
  // The c-ares of Debian 12 ignores "options timeout:N attempts:N" and
  // defaults to 4 tries with doubling time-outs, 75 s for a silent server
  // per address. Take the time-outs from resolv.conf as the C library's
  // resolver does, with its defaults (5 s, 2 attempts); everything else
  // (servers, search, the hosts file) stays c-ares' own reading.
  std::string conf;
  if (std::ifstream in(resolvConfPath); in) {
    std::ostringstream text;
    text << in.rdbuf();
    conf = text.str();
  }
  const SystemResolverTiming timing = systemResolverTiming(conf);
  ares_options opts{};
  opts.timeout = timing.timeoutMs;
  opts.tries = timing.tries;
  ares_channel raw = nullptr;
  int rc = ares_init_options(&raw, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) {
    if (raw != nullptr) ares_destroy(raw);
    return Resolver(ares_strerror(rc));
  }
  return Resolver(raw);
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

ReverseDns::ReverseDns(const ResolverSettings& settings)
    : system_(systemResolver()),
      public_{resolver(settings.publicServers[0], settings.port),
              resolver(settings.publicServers[1], settings.port),
              resolver(settings.publicServers[2], settings.port)} {}

std::vector<std::string> ReverseDns::reverseDNS(const net::IpAddress& address) {
  const std::string text = address.toString();
  std::set<std::string> names;
  auto keep = [&names](std::vector<std::string>& found) {
    for (auto& name : found) {
      if (isValidHostName(name)) names.insert(std::move(name));
    }
  };

  // The system resolver's failures are silent.
  if (auto found = system_.lookupAddr(address); found) keep(found.value());

  for (size_t i = 0; i < kPublicResolvers.size(); ++i) {
    auto found = public_[i].lookupAddr(address);
    if (!found) {
      log::logFormatted(log::LogLevel::Trace, kPublicResolvers[i].failureFormat, text,
                        found.error());
      continue;
    }
    keep(found.value());
  }
  return {names.begin(), names.end()};
}

}  // namespace ipsnare::enrich
