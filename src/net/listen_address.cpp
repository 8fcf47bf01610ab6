// Listen-address parsing: host:port splitting, port and service rules, and
// the resolution of names to one socket address.
#include "net/listen_address.hpp"

#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "net/endpoint_text.hpp"
#include "net/socket_address.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::net {
namespace {

// Puts the offending text in front of the reason. Callers pass the whole host:port for splitting
// errors but only the port for a range error, hence "address 99999: invalid port".
Error addressError(std::string_view addr, std::string_view what) {
  return fail("address " + std::string(addr) + ": " + std::string(what));
}

// Both views point into the text given to splitHostPort, so they must not outlive it;
// parseListenAddress copies what it keeps into strings.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// host:port with the usual rules: the last colon splits, an IPv6 host must
// stand in brackets, and stray brackets are refused.
Result<HostPort> splitHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return addressError(text, "missing port in address");
  std::string_view host;
  // Where the search for stray brackets starts. A bracketed host moves both past its own pair, so
  // "[::1]:80" passes while "[a[b]:80" is still refused.
  size_t openFrom = 0, closeFrom = 0;
  // front() needs a non-empty text, which the colon found above guarantees.
  if (text.front() == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return addressError(text, "missing ']' in address");
    if (end + 1 == text.size()) return addressError(text, "missing port in address");
    // The closing bracket must be followed directly by the last colon. "[::1]:80:90" has a colon
    // there but a later one too, so it has too many; "[::1]x:80" has none there and counts as
    // missing its port.
    if (end + 1 != colon) {
      if (text[end + 1] == ':') return addressError(text, "too many colons in address");
      return addressError(text, "missing port in address");
    }
    host = text.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = text.substr(0, colon);
    // An IPv6 host without brackets ends up here: "::1:80" splits into "::1" and "80", and the
    // colons left in the host refuse it.
    if (host.find(':') != std::string_view::npos)
      return addressError(text, "too many colons in address");
  }
  if (text.find('[', openFrom) != std::string_view::npos)
    return addressError(text, "unexpected '[' in address");
  if (text.find(']', closeFrom) != std::string_view::npos)
    return addressError(text, "unexpected ']' in address");
  return HostPort{host, text.substr(colon + 1)};
}

// Decimal ports take an optional sign; anything with another character is a
// service name. Huge numbers saturate so that they fail the range check
// instead of wrapping into it.
struct PortText {
  bool isNumber = false;
  long long value = 0;
};

// An empty port reads as the number 0, and so does a sign with no digits after it. The sign is
// kept in the result so that the caller's range check can refuse "-1".
PortText readPort(std::string_view s) {
  if (s.empty()) return {true, 0};
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return {false, 0};
    // Capping at every digit keeps n * 10 far below the long long limit however long the text is:
    // "99999999999" ends as 1073741824, still well above 65535.
    n = std::min<long long>(n * 10 + (c - '0'), 1LL << 30);
  }
  return {true, negative ? -n : n};
}

// The lookup uses the lowercased name, while the error quotes the name as it was written.
Result<std::uint16_t> lookupService(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  // A missing entry can come back as a return value of 0 with a null result, so both are checked.
  if (getservbyname_r(lower.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found)
    return fail("lookup tcp/" + name + ": unknown port");
  return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// The first IPv4 address of the name, else its first IPv6 address.
Result<IpAddress> lookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Takes ownership before rc is looked at, so every return below frees the list. After a failure
  // raw is still null and nothing is freed.
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
      return fail("lookup " + host + ": no such host");
    return fail("lookup " + host + ": " + sys::lowerResolverErrorText(rc));
  }
  std::optional<IpAddress> v6;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    const auto endpoint = endpointOf(ai->ai_addr, ai->ai_addrlen);
    if (!endpoint) continue;
    // Returns at once even if an IPv6 address came earlier; that one is only a fallback for when
    // the whole list holds no IPv4 address.
    if (ai->ai_family == AF_INET) return endpoint->ip;
    if (ai->ai_family == AF_INET6 && !v6) v6 = endpoint->ip;
  }
  if (v6) return *v6;
  return fail("lookup " + host + ": no suitable address found");
}

// An interface name wins over a number, so an interface named "7" is found by name first. Text
// that is neither gives 0, the same as no zone.
std::uint32_t zoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  if (unsigned idx = if_nametoindex(zone.c_str()); idx != 0) return idx;
  std::uint32_t n = 0;
  for (char c : zone) {
    // The bound is tested before the multiplication: at most 0x0fffffff * 10 + 9 = 2684354559,
    // which still fits in 32 bits.
    if (c < '0' || c > '9' || n > 0x0fffffff) return 0;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view text) {
  ListenAddress out;
  if (text.empty()) return out;  // all local addresses, a port of the system's choice
  auto split = splitHostPort(text);
  if (!split) return fail(split.error());

  PortText port = readPort(split->port);
  if (port.isNumber) {
    if (port.value < 0 || port.value > 65535) return addressError(split->port, "invalid port");
    out.port = static_cast<std::uint16_t>(port.value);
  } else {
    out.service = std::string(split->port);
  }

  std::string_view host = split->host;
  // For "[fe80::1%eth0]:80" the host is "fe80::1%eth0", which splits into the literal "fe80::1"
  // and the zone "eth0".
  if (size_t pct = host.rfind('%'); pct != std::string_view::npos && pct > 0) {
    // A zone only belongs to an IPv6 literal; anything else stays a name.
    auto ip = IpAddress::parse(host.substr(0, pct));
    if (ip && !ip->isV4() && host.substr(0, pct).find(':') != std::string_view::npos) {
      out.host = std::string(host.substr(0, pct));
      out.zone = std::string(host.substr(pct + 1));
      out.ip = ip;
      return out;
    }
  }
  out.host = std::string(host);
  // A host that is no literal leaves ip unset, which is how resolveListenAddress knows that it has
  // a name to look up.
  if (!host.empty()) out.ip = IpAddress::parse(host);
  return out;
}

// The service is resolved before the host, so an unknown service name fails without waiting for a
// host lookup.
Result<ListenTarget> resolveListenAddress(std::string_view text) {
  auto parsed = parseListenAddress(text);
  if (!parsed) return fail(parsed.error());
  ListenAddress& la = *parsed;

  std::uint16_t port = la.port;
  if (!la.service.empty()) {
    auto found = lookupService(la.service);
    if (!found) return fail(found.error());
    port = *found;
  }

  std::optional<IpAddress> ip = la.ip;
  if (!la.host.empty() && !ip) {
    auto found = lookupHost(la.host);
    if (!found) return fail(found.error());
    ip = *found;
  }

  ListenTarget t;
  // An empty host and either unspecified address ("::", "0.0.0.0") take
  // every local address on one dual-stack socket.
  if (!ip || *ip == IpAddress() || (ip->isV4() && ip->v4Value() == 0)) {
    t.address = socketAddress6Of(Endpoint{IpAddress(), port, 0});
    t.dualStack = true;
  } else {
    t.address = socketAddressOf(Endpoint{*ip, port, zoneIndex(la.zone)});
  }
  return t;
}

// The port is read back from the socket address, so a target whose address holds port 0 prints as
// ":0".
std::string listenTargetText(const ListenTarget& target) {
  if (target.dualStack) {
    const auto endpoint = endpointOf(target.address.get(), target.address.length);
    return ":" + std::to_string(endpoint ? endpoint->port : 0);
  }
  return endpointText(target.address.get(), target.address.length);
}

}  // namespace ipsnare::net
