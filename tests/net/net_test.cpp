// Private ranges, the ranges of this host and its link, listen-address parsing and resolution,
// endpoint texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <vector>

#include "net/endpoint_text.hpp"
#include "net/host_range.hpp"
#include "net/ip_address.hpp"
#include "net/listen_address.hpp"
#include "net/private_ip.hpp"

using namespace ipsnare::net;

namespace {

std::vector<std::uint8_t> bytesOf(const char* text) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, text, &v6) == 1) return {v6.s6_addr, v6.s6_addr + 16};
  in_addr v4{};
  EXPECT_EQ(inet_pton(AF_INET, text, &v4), 1) << text;
  auto* p = reinterpret_cast<std::uint8_t*>(&v4);
  return {p, p + 4};
}

void requireNamespace() {
  const char* netns = std::getenv("IPSNARE_NETNS");
  if (!netns || std::string(netns) != "1") GTEST_SKIP() << "needs its own network namespace";
}

}  // namespace

TEST(IsPrivateIP, RangesExactly) {
  struct Case {
    const char* ip;
    bool isPrivate;
  } cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"192.168.1.1", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.169.0.1", false},
      {"127.0.0.1", false},
      {"169.254.0.1", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"11.0.0.1", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:172.20.0.1", true},
      {"::ffff:192.168.0.9", true},
      {"::ffff:198.51.100.7", false},
      {"fd00::1", true},
      {"fd00:ffff::1", true},
      {"fd12:3456::1", false},
      {"fdff::1", false},
      {"fc00::1", false},
      {"::1", false},
      {"2001:db8::1", false},
      {"fe80::1", false},
      {"::", false},
      // Not mapped (byte 10 is not 0xff): the IPv4 rule does not apply.
      {"::10.0.0.1", false},
      {"::fffe:10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrivateIP(bytesOf(c.ip)), c.isPrivate) << c.ip;
  std::uint8_t odd[5] = {10, 0, 0, 1, 0};
  EXPECT_FALSE(isPrivateIP(odd));
  EXPECT_FALSE(isPrivateIP({}));
}

TEST(HostRangeOf, RangesExactly) {
  struct Case {
    const char* ip;
    HostRange range;
  } cases[] = {
      {"0.0.0.0", HostRange::ThisNetwork},
      {"0.255.255.255", HostRange::ThisNetwork},
      {"1.0.0.0", HostRange::None},
      {"126.255.255.255", HostRange::None},
      {"127.0.0.0", HostRange::Loopback},
      {"127.0.0.1", HostRange::Loopback},
      {"127.255.255.255", HostRange::Loopback},
      {"128.0.0.0", HostRange::None},
      {"169.253.255.255", HostRange::None},
      {"169.254.0.0", HostRange::LinkLocal},
      {"169.254.169.254", HostRange::LinkLocal},
      {"169.254.255.255", HostRange::LinkLocal},
      {"169.255.0.0", HostRange::None},
      {"223.255.255.255", HostRange::None},
      {"224.0.0.0", HostRange::Multicast},
      {"239.255.255.255", HostRange::Multicast},
      {"240.0.0.0", HostRange::Reserved},
      {"255.255.255.255", HostRange::Reserved},
      // Shared address space and the private ranges are not this host's.
      {"100.64.0.1", HostRange::None},
      {"100.127.255.255", HostRange::None},
      {"10.0.0.1", HostRange::None},
      {"198.51.100.7", HostRange::None},
      // IPv6 peers are never IPv4 ranges, ::1 and the mapped-looking
      // compatible form included.
      {"::1", HostRange::None},
      {"::", HostRange::None},
      {"fe80::1", HostRange::None},
      {"ff02::1", HostRange::None},
      {"::127.0.0.1", HostRange::None},
  };
  // The parse result is dereferenced unchecked, so a new row must hold a valid address literal.
  for (const auto& c : cases) EXPECT_EQ(hostRangeOf(*IpAddress::parse(c.ip)), c.range) << c.ip;
}

// The defaults describe an empty result, so a row names only what differs: {":0", nullptr} expects
// no host, no literal, port 0, no service and no zone. Rows with an error have just that text
// compared.
struct ParseCase {
  const char* text;
  const char* error;  // nullptr: parses
  const char* host = "";
  const char* ip = nullptr;  // the literal's text form, when there is one
  int port = 0;
  // Set when the port is a name: "localhost:http" leaves "http" here and port 0, as parsing does
  // not look the name up.
  const char* service = "";
  const char* zone = "";
};

TEST(ParseListenAddress, Table) {
  const ParseCase cases[] = {
      {"", nullptr},
      {":8080", nullptr, "", nullptr, 8080},
      {":0", nullptr},
      {":", nullptr},
      {":+80", nullptr, "", nullptr, 80},
      {":65535", nullptr, "", nullptr, 65535},
      {"127.0.0.1:2222", nullptr, "127.0.0.1", "127.0.0.1", 2222},
      {"0.0.0.0:1", nullptr, "0.0.0.0", "0.0.0.0", 1},
      {"[::]:1", nullptr, "::", "::", 1},
      {"[::1]:80", nullptr, "::1", "::1", 80},
      {"[::ffff:127.0.0.1]:5", nullptr, "::ffff:127.0.0.1", "127.0.0.1", 5},
      {"[fe80::1%lo]:80", nullptr, "fe80::1", "fe80::1", 80, "", "lo"},
      {"localhost:http", nullptr, "localhost", nullptr, 0, "http"},
      {"1.2.3.4%x:1", nullptr, "1.2.3.4%x", nullptr, 1},
      {" :80", nullptr, " ", nullptr, 80},
      {"127.0.0.1:99999", "address 99999: invalid port"},
      {":65536", "address 65536: invalid port"},
      {":-1", "address -1: invalid port"},
      {":99999999999999999999999", "address 99999999999999999999999: invalid port"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]::80", "address [::1]::80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseListenAddress(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->service, c.service);
    EXPECT_EQ(r->zone, c.zone);
    // A row without a literal demands that none was found, so a name or an empty host taken for an
    // address fails here.
    if (c.ip) {
      ASSERT_TRUE(r->ip.has_value());
      EXPECT_EQ(r->ip->toString(), c.ip);
    } else {
      EXPECT_FALSE(r->ip.has_value());
    }
  }
}

TEST(ResolveListenAddress, FamiliesAndNames) {
  requireNamespace();
  struct Case {
    const char* text;
    int family;
    bool dualStack;
    const char* target;
  } cases[] = {
      {"", AF_INET6, true, ":0"},
      {":8080", AF_INET6, true, ":8080"},
      {"[::]:8080", AF_INET6, true, ":8080"},
      {"0.0.0.0:8080", AF_INET6, true, ":8080"},
      {"127.0.0.1:8080", AF_INET, false, "127.0.0.1:8080"},
      {"127.0.0.1:http", AF_INET, false, "127.0.0.1:80"},
      {"localhost:HTTP", AF_INET, false, "127.0.0.1:80"},
      {"[::1]:7", AF_INET6, false, "[::1]:7"},
      {"[::ffff:127.0.0.1]:7", AF_INET, false, "127.0.0.1:7"},
      {"[fe80::1%lo]:7", AF_INET6, false, "[fe80::1%lo]:7"},
      {"[fe80::1%1]:7", AF_INET6, false, "[fe80::1%lo]:7"},
  };
  // The row with zone "%1" expects "%lo" back, which holds only while loopback has interface index
  // 1.
  ASSERT_EQ(if_nametoindex("lo"), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolveListenAddress(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->address.family(), c.family);
    EXPECT_EQ(r->dualStack, c.dualStack);
    EXPECT_EQ(listenTargetText(*r), c.target);
  }
}

TEST(ResolveListenAddress, Errors) {
  requireNamespace();
  auto badService = resolveListenAddress(":nosuchservice");
  ASSERT_FALSE(badService.ok());
  EXPECT_EQ(badService.error(), "lookup tcp/nosuchservice: unknown port");

  // The port is checked before the host is looked up.
  auto badPort = resolveListenAddress("nosuch.invalid:70000");
  ASSERT_FALSE(badPort.ok());
  EXPECT_EQ(badPort.error(), "address 70000: invalid port");

  // Only the prefix is compared, because the rest is the resolver's own wording; names under
  // .invalid are reserved never to exist.
  auto badHost = resolveListenAddress("nosuch.invalid:1");
  ASSERT_FALSE(badHost.ok());
  EXPECT_EQ(badHost.error().rfind("lookup nosuch.invalid: ", 0), 0u) << badHost.error();
}

// A mapped peer prints like an IPv4 one, without brackets. A scope of 0 adds no zone, a known
// index prints the interface name, and one with no interface, here 4242, prints as the number.
TEST(EndpointText, Forms) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(51514);
  inet_pton(AF_INET, "203.0.113.7", &v4.sin_addr);
  EXPECT_EQ(endpointText(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "203.0.113.7:51514");

  struct Case {
    const char* ip;
    std::uint32_t scope;
    const char* text;
  } cases[] = {
      {"::ffff:198.51.100.7", 0, "198.51.100.7:4711"},
      {"2001:db8::1", 0, "[2001:db8::1]:4711"},
      {"::1", 0, "[::1]:4711"},
      {"fe80::1", 1, "[fe80::1%lo]:4711"},
      {"fe80::1", 4242, "[fe80::1%4242]:4711"},
  };
  for (const auto& c : cases) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // Ports are stored in network order; without htons a little-endian host would read 4711
    // (0x1267) back as 26386 (0x6712).
    v6.sin6_port = htons(4711);
    v6.sin6_scope_id = c.scope;
    inet_pton(AF_INET6, c.ip, &v6.sin6_addr);
    EXPECT_EQ(endpointText(reinterpret_cast<sockaddr*>(&v6), sizeof v6), c.text) << c.ip;
  }
}
