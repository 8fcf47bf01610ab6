// Listen-address parsing and resolution: the host:port text of one LISTEN
// element, read with the rules a mature network runtime applies to
// "listen tcp HOST:PORT".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/ip_address.hpp"
#include "net/socket_address.hpp"
#include "result/result.hpp"

namespace ipsnare::net {

// The pieces of a listen address, before any name is looked up.
struct ListenAddress {
  std::string host;             // without brackets and zone; empty = all local addresses
  std::string zone;             // IPv6 zone after "%", if any
  std::optional<IpAddress> ip;  // set when host is an IP literal
  std::string service;          // set when the port is a service name to look up
  std::uint16_t port = 0;       // the numeric port (0 = the system chooses)
};

// Splits and checks the text without touching the network or any file:
//   ""            all local addresses, system-chosen port
//   ":8080"       all local addresses, dual-stack
//   "[::1]:80"    IPv6 literal, brackets required; "[fe80::1%eth0]:80" with zone
//   "host:http"   a name and a service, looked up by resolveListenAddress
// Errors read like "address 99999: invalid port".
Result<ListenAddress> parseListenAddress(std::string_view text);

// A concrete socket address to bind.
struct ListenTarget {
  SocketAddress address;
  // An AF_INET6 wildcard socket with IPV6_V6ONLY off: IPv4 peers arrive
  // IPv4-mapped on the same socket.
  bool dualStack = false;
};

// Parses, then resolves host names (getaddrinfo, IPv4 preferred) and service
// names (the services database, tcp). The error text is the part after
// "listen tcp: ", e.g. "lookup nosuch.invalid: no such host".
Result<ListenTarget> resolveListenAddress(std::string_view text);

// "a.b.c.d:port", "[addr%zone]:port", or ":port" for the wildcard.
std::string listenTargetText(const ListenTarget& target);

}  // namespace ipsnare::net
