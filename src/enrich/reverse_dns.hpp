// Reverse DNS over c-ares: the system resolver (hosts file and DNS, as the
// host configures them) and three public resolvers, asked for the PTR names
// of many addresses at once; and the host-name check applied to every answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.hpp"

namespace ipsnare::enrich {

// The public resolvers, asked in this order after the system resolver.
struct PublicResolver {
  std::string_view name;           // operator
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

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// Per-query time-out and tries of the system resolver, from the "options
// timeout:N attempts:N" lines of a resolv.conf text; 5 s and 2 by default,
// as the C library's resolver reads them.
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
  ~ReverseDns();
  ReverseDns(const ReverseDns&) = delete;
  ReverseDns& operator=(const ReverseDns&) = delete;

  // Host names of each address, in the order given: the union of what the
  // system resolver and the three public resolvers answer, each name once.
  // Every lookup of the batch runs at the same time, so a silent resolver
  // costs its time-out once per batch. Never fails; a failed public lookup
  // leaves a trace line, written once the batch is done, address by address
  // (Cloudflare, Google, Yandex).
  std::vector<std::vector<std::string>> reverseDNS(std::span<const net::IpAddress> addresses);

  // The same for one address.
  std::vector<std::string> reverseDNS(const net::IpAddress& address);

  struct Channels;

 private:
  std::unique_ptr<Channels> channels_;
};

}  // namespace ipsnare::enrich
