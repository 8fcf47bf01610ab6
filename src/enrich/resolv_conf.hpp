// The system resolver's time-outs as the host configures them in
// resolv.conf, which c-ares 1.18 does not read itself.
#pragma once

#include <string_view>

namespace ipsnare::enrich {

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// Per-query time-out and tries of the system resolver, from the "options
// timeout:N attempts:N" lines of a resolv.conf text; 5 s and 2 by default,
// as the C library's resolver reads them.
struct SystemResolverTiming {
  int timeoutMs = 5000;
  int tries = 2;
};
SystemResolverTiming systemResolverTiming(std::string_view resolvConf);

}  // namespace ipsnare::enrich
