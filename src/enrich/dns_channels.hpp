// The c-ares channels of one resolver set: the system resolver as the host
// configures it (DNS and the hosts file apart, in the host's order) and one
// channel per public resolver, each bound to its one server.
#pragma once

#include <ares.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ipsnare::enrich {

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

struct ResolverChannels {
  Channel system;                  // DNS as resolv.conf configures it
  Channel hosts;                   // the hosts file only
  std::string systemOrder;         // 'f' hosts file, 'b' DNS, as the host orders them
  std::array<Channel, 3> publics;  // kPublicResolvers order
};

// The system resolver's channels with the time-outs of `resolvConfPath`,
// and one public channel per server, on `port`, one try of `publicTimeoutMs`.
ResolverChannels openResolverChannels(std::span<const std::string, 3> publicServers,
                                      std::uint16_t port, int publicTimeoutMs,
                                      const char* resolvConfPath);

}  // namespace ipsnare::enrich
