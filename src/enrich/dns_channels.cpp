// Making the c-ares channels: library set-up once per process, the options
// of each resolver, and the host's own configuration read where c-ares 1.18
// leaves it out.
#include "enrich/dns_channels.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "enrich/resolv_conf.hpp"
#include "net/ip_address.hpp"

namespace ipsnare::enrich {
namespace {

// Larger socket buffers than the default, so a batch's burst of queries and
// answers is not dropped at the socket (the kernel caps them at its limits).
constexpr int kSocketBufferBytes = 1 << 20;

int initLibrary() {
  static std::once_flag once;
  static int rc = ARES_SUCCESS;
  std::call_once(once, [] { rc = ares_library_init(ARES_LIB_INIT_ALL); });
  return rc;
}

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
// of `timeoutMs`. Error answers (REFUSED, SERVFAIL) are reported as
// such rather than as "could not contact".
Channel publicChannel(std::string_view server, std::uint16_t port, int timeoutMs) {
  auto ip = net::IpAddress::parse(server);
  if (!ip) return Channel{nullptr, "invalid DNS server address '" + std::string(server) + "'"};
  ares_options options{};
  options.flags = ARES_FLAG_NOCHECKRESP;
  options.timeout = timeoutMs;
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

}  // namespace

ResolverChannels openResolverChannels(std::span<const std::string, 3> publicServers,
                                      std::uint16_t port, int publicTimeoutMs,
                                      const char* resolvConfPath) {
  ResolverChannels channels;
  channels.system = systemChannel(resolvConfPath);
  channels.hosts = hostsChannel();
  channels.systemOrder = sourceOrder(channels.system);
  for (std::size_t i = 0; i < channels.publics.size(); ++i) {
    channels.publics[i] = publicChannel(publicServers[i], port, publicTimeoutMs);
  }
  return channels;
}

}  // namespace ipsnare::enrich
