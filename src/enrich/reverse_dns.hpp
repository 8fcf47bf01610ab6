// Reverse DNS over c-ares: a resolver bound to one server or to the host's
// own configuration, and the host-name check applied to every answer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.hpp"
#include "result/result.hpp"

struct ares_channeldata;

namespace ipsnare::enrich {

// The public resolvers, asked in this order after the system resolver.
struct PublicResolver {
  std::string_view name;           // as it appears in the trace line
  std::string_view address;        // well-known anycast address
  std::string_view failureFormat;  // trace line when its lookup fails
};

// "Cloduflare" is spelled this way in the operators' log searches; keep it.
inline constexpr std::array<PublicResolver, 3> kPublicResolvers{{
    {"Cloudflare", "1.1.1.1", "Failed to resolve reverse DNS using Cloduflare for %s: %s"},
    {"Google", "8.8.8.8", "Failed to resolve reverse DNS using Google for %s: %s"},
    {"Yandex", "77.88.8.8", "Failed to resolve reverse DNS using Yandex for %s: %s"},
}};

inline constexpr std::uint16_t kDnsPort = 53;
// Per-query limit for a public resolver; one try, so a silent server costs
// exactly this long.
inline constexpr int kPublicTimeoutMs = 5000;

// One c-ares channel. A channel that could not be set up keeps its error and
// fails every lookup with it, so making a resolver itself never fails.
class Resolver {
 public:
  // PTR names of the address, as the answer has them (final dot restored),
  // unchecked. Blocks until c-ares gives up; no deadline of its own.
  Result<std::vector<std::string>> lookupAddr(const net::IpAddress& address);

 private:
  struct ChannelDeleter {
    void operator()(ares_channeldata* channel) const;
  };
  explicit Resolver(ares_channeldata* channel) : channel_(channel) {}
  explicit Resolver(std::string error) : error_(std::move(error)) {}

  std::unique_ptr<ares_channeldata, ChannelDeleter> channel_;
  std::string error_;

  friend Resolver resolver(std::string_view server, std::uint16_t port);
  friend Resolver systemResolver(const char* resolvConfPath);
};

// A resolver that sends its queries over UDP to `port` of `server` only
// (DNS alone, no hosts file), 5 s per query, one try.
Resolver resolver(std::string_view server, std::uint16_t port = kDnsPort);

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// The host's own resolver: resolv.conf and the hosts file, with the
// time-outs the C library's resolver would use (see systemResolverTiming).
Resolver systemResolver(const char* resolvConfPath = kResolvConfPath);

// Per-query time-out and tries of the system resolver, from the "options
// timeout:N attempts:N" lines of a resolv.conf text; 5 s and 2 by default.
struct SystemResolverTiming {
  int timeoutMs = 5000;
  int tries = 2;
};
SystemResolverTiming systemResolverTiming(std::string_view resolvConf);

// Letters, digits, hyphen, underscore and dots; labels of 1 to 63 bytes; at
// most 253 bytes without the final dot. PTR answers are outside input and end
// up inside quotes in commit messages and log files.
bool isValidHostName(std::string_view name);

// The resolvers reverseDNS asks: built-in values, a seam for tests, which
// point them at loopback.
struct ResolverSettings {
  std::array<std::string, 3> publicServers{std::string(kPublicResolvers[0].address),
                                           std::string(kPublicResolvers[1].address),
                                           std::string(kPublicResolvers[2].address)};
  std::uint16_t port = kDnsPort;
};

// The resolver set of one update cycle: the system resolver and the three
// public ones, each channel made once and used for every address of the
// cycle.
class ReverseDns {
 public:
  explicit ReverseDns(const ResolverSettings& settings);

  // Host names from the system resolver and the three public resolvers,
  // each name once; never fails. A failed public lookup leaves a trace line.
  std::vector<std::string> reverseDNS(const net::IpAddress& address);

 private:
  Resolver system_;
  std::array<Resolver, 3> public_;
};

}  // namespace ipsnare::enrich
