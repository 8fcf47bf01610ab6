// Costs of the address reports' enrichment.
//
// BM_GeoAndAsnLookupPair and BM_HostNameCheck: one geoLookup + asnLookup pair
// once both databases are open (two status checks and two searches), and the
// host-name check of every PTR answer.
//
// BM_Reports*: the reports of 1,000 added addresses (repo::lookupAddressFacts:
// one reverse-DNS batch, then the database lookups) against a loopback DNS
// responder whose four servers answer after 50 ms, and the same with the
// system resolver silent (its real default time-outs). Each also times a few
// addresses asked one at a time and prints the extrapolation to 1,000 and the
// ratio.
//
// BM_ReverseDns10000OneSilentResolver: one reverse-DNS batch of 10,000
// addresses, the system resolver and two public ones answering after 50 ms
// and the third public one silent. The batch must stay within twice the
// single time-out plus what the window costs (10,000 / window rounds of 50 ms
// per resolver); it prints the batch time, that bound and their ratio.
//
// They talk to loopback only and bind-mount /etc/resolv.conf, so they run
// only in a namespace of their own:
//   tests/netns-exec build/bench/enrich/enrich_bench
// Needs perl with MaxMind::DB::Writer (scripts/deps) and python3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "enrich/enrich.hpp"
#include "enrich/geo.hpp"
#include "enrich/provision.hpp"
#include "enrich/reverse_dns.hpp"
#include "fixtures/dns_responder.hpp"
#include "fixtures/memory_file.hpp"
#include "fixtures/mmdb_writer.hpp"
#include "fixtures/test_process.hpp"
#include "log/log.hpp"
#include "repo/address_report.hpp"

namespace {

using namespace ipsnare;

// A City and an ASN database with 4096 /24 networks each, about the depth of
// the real trees for IPv4.
void writeDatabases(const std::string& dir) {
  std::string cityRecords;
  std::vector<fixtures::AsnEntry> asnRecords;
  for (int i = 0; i < 4096; ++i) {
    std::string net = std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".0.0/24";
    if (i) cityRecords += ",";
    cityRecords += R"({"network":")" + net + R"(","data":{"country":{"names":{"en":"Country )" +
                   std::to_string(i % 200) + R"("}},"city":{"names":{"en":"City )" +
                   std::to_string(i) + R"("}},"postal":{"code":")" + std::to_string(10000 + i) +
                   R"("}}})";
    asnRecords.push_back({net, 64512u + static_cast<unsigned>(i), "Org " + std::to_string(i)});
  }
  const std::string city =
      R"({"database_type":"GeoLite2-City","types":{"country":"map","city":"map","postal":"map",)"
      R"("names":"map","en":"utf8_string","code":"utf8_string"},"records":[)" +
      cityRecords + "]}";
  fixtures::writeMmdbs({{dir + "/GeoLite2-City.mmdb", city},
                        {dir + "/GeoLite2-ASN.mmdb", fixtures::asnLayout(asnRecords)}});
}

void BM_GeoAndAsnLookupPair(benchmark::State& state) {
  auto address = net::IpAddress::fromV4(16, 7, 0, 9);
  // A missing database must never send the benchmark to the real mirror.
  enrich::ProvisionSettings settings;
  settings.mirrorBase = "http://127.0.0.1:1/";
  enrich::GeoDatabases databases(settings);
  auto budget = budget::CycleBudget::unbounded();
  for (auto _ : state) {
    auto city = databases.geoLookup(address, budget);
    auto asn = databases.asnLookup(address, budget);
    if (!city || !asn) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(city->city.data());
    benchmark::DoNotOptimize(asn->number);
  }
}
BENCHMARK(BM_GeoAndAsnLookupPair);

void BM_HostNameCheck(benchmark::State& state) {
  const std::string name = "static.203-0-113-7.clients.your-server.example.";
  for (auto _ : state) benchmark::DoNotOptimize(enrich::isValidHostName(name));
}
BENCHMARK(BM_HostNameCheck);

constexpr int kAddresses = 1000;
constexpr int kAnswerDelayMs = 50;
const char* const kSystemServer = "127.0.0.10";
const char* const kPublicServers[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
constexpr std::uint16_t kPublicPort = 5300;

net::IpAddress reportAddress(int i) {
  return net::IpAddress::fromV4(static_cast<std::uint8_t>(16 + i / 256),
                                static_cast<std::uint8_t>(i % 256), 0, 9);
}

std::string ptrName(const net::IpAddress& address) {
  const auto b = address.v4Bytes();
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
         std::to_string(b[0]) + ".in-addr.arpa";
}

// The responder on loopback (every server answers each address with one
// name after kAnswerDelayMs; the system server may be silent) and
// /etc/resolv.conf pointing the system resolver at it, with the C library's
// default time-outs.
class LoopbackDns {
 public:
  // `silent`: 0 the system server, 1 to 3 a public one, -1 none.
  LoopbackDns(int silent, int addresses = kAddresses) {
    std::string records;
    for (int i = 0; i < addresses; ++i) {
      if (i != 0) records += ",";
      records +=
          "\"" + ptrName(reportAddress(i)) + "\": [\"host-" + std::to_string(i) + ".example.\"]";
    }
    std::string servers;
    auto server = [&](const char* host, int port, bool silent) {
      if (!servers.empty()) servers += ",";
      servers += std::string("{\"host\": \"") + host + "\", \"port\": " + std::to_string(port) +
                 ", \"silent\": " + (silent ? "true" : "false") +
                 ", \"delay_ms\": " + std::to_string(kAnswerDelayMs) + ", \"records\": {" +
                 records + "}}";
    };
    server(kSystemServer, 53, silent == 0);
    for (int i = 0; i < 3; ++i) server(kPublicServers[i], kPublicPort, silent == i + 1);
    const std::string dir = std::filesystem::current_path();
    fixtures::writeFile(dir + "/resolv.conf", std::string("nameserver ") + kSystemServer + "\n");
    responder_.emplace("{\"query_log\": \"/dev/null\", \"servers\": [" + servers + "]}", dir);
    const std::string conf = dir + "/resolv.conf";
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot bind-mount resolv.conf");
    }
  }
  ~LoopbackDns() { ::umount2("/etc/resolv.conf", MNT_DETACH); }
  LoopbackDns(const LoopbackDns&) = delete;
  LoopbackDns& operator=(const LoopbackDns&) = delete;

 private:
  std::optional<fixtures::DnsResponder> responder_;
};

bool inOwnNamespace(benchmark::State& state) {
  const char* netns = std::getenv("IPSNARE_NETNS");
  if (netns != nullptr && std::string(netns) == "1") return true;
  state.SkipWithError("talks to loopback servers of its own: run it under tests/netns-exec");
  return false;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `sample` addresses are also asked one at a time, and extrapolated.
void reportsOfManyAddresses(benchmark::State& state, bool silentSystem, int sample) {
  if (!inOwnNamespace(state)) {
    for (auto _ : state) {
    }
    return;
  }
  std::optional<LoopbackDns> dns;
  try {
    dns.emplace(silentSystem ? 0 : -1);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    for (auto _ : state) {
    }
    return;
  }
  enrich::ProvisionSettings provision;
  provision.mirrorBase = "http://127.0.0.1:1/";  // the databases are present
  enrich::GeoDatabases databases(provision);
  enrich::ResolverSettings resolvers;
  resolvers.publicServers = {kPublicServers[0], kPublicServers[1], kPublicServers[2]};
  resolvers.port = kPublicPort;
  const repo::Enrichment enrichment{resolvers, databases};
  std::vector<net::IpAddress> addresses;
  for (int i = 0; i < kAddresses; ++i) addresses.push_back(reportAddress(i));
  std::optional<fixtures::CapturedLog> quiet(
      std::in_place, sys::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));

  double batchSeconds = 0;
  int withoutName = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto budget = budget::CycleBudget::unbounded();
    auto facts = repo::lookupAddressFacts(enrichment, addresses, budget);
    batchSeconds = secondsSince(start);
    withoutName = 0;
    for (const auto& f : facts) withoutName += f.hostnames.empty() || !f.place ? 1 : 0;
  }

  // The same reports asked one address at a time, as a cycle of one address
  // would: a sample, extrapolated.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < sample; ++i) {
    auto budget = budget::CycleBudget::unbounded();
    repo::lookupAddressFacts(enrichment, std::span<const net::IpAddress>(&addresses[i], 1), budget);
  }
  const double oneAtATime = secondsSince(start) * kAddresses / sample;
  quiet.reset();

  state.counters["batch_s"] = batchSeconds;
  state.counters["one_at_a_time_s"] = oneAtATime;
  state.counters["ratio"] = oneAtATime / batchSeconds;
  state.counters["incomplete_reports"] = withoutName;
}

void BM_Reports1000AnswerAfter50ms(benchmark::State& state) {
  reportsOfManyAddresses(state, false, 20);
}
BENCHMARK(BM_Reports1000AnswerAfter50ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Reports1000SilentSystemResolver(benchmark::State& state) {
  // Each address alone waits for the whole time-out: two are enough.
  reportsOfManyAddresses(state, true, 2);
}
BENCHMARK(BM_Reports1000SilentSystemResolver)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_ReverseDns10000OneSilentResolver(benchmark::State& state) {
  constexpr int kMany = 10000;
  if (!inOwnNamespace(state)) {
    for (auto _ : state) {
    }
    return;
  }
  std::optional<LoopbackDns> dns;
  try {
    dns.emplace(3, kMany);  // Yandex
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    for (auto _ : state) {
    }
    return;
  }
  enrich::ResolverSettings resolvers;
  resolvers.publicServers = {kPublicServers[0], kPublicServers[1], kPublicServers[2]};
  resolvers.port = kPublicPort;
  std::vector<net::IpAddress> addresses;
  for (int i = 0; i < kMany; ++i) addresses.push_back(reportAddress(i));
  std::optional<fixtures::CapturedLog> quiet(
      std::in_place, sys::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));

  double batchSeconds = 0;
  int withoutName = 0;
  for (auto _ : state) {
    auto budget = budget::CycleBudget::unbounded();
    const auto start = std::chrono::steady_clock::now();
    auto found = enrich::ReverseDns(resolvers).reverseDNS(addresses, budget);
    batchSeconds = secondsSince(start);
    withoutName = 0;
    for (const auto& f : found) withoutName += f.names.empty() ? 1 : 0;
  }
  quiet.reset();

  const double timeOut = enrich::kPublicTimeoutMs / 1000.0;
  const double rounds = (kMany + enrich::kQueryWindow - 1) / enrich::kQueryWindow;
  const double windowCost = rounds * kAnswerDelayMs / 1000.0;
  const double bound = 2 * timeOut + windowCost;
  state.counters["batch_s"] = batchSeconds;
  state.counters["single_timeout_s"] = timeOut;
  state.counters["window_cost_s"] = windowCost;
  state.counters["bound_s"] = bound;
  state.counters["batch_over_bound"] = batchSeconds / bound;
  state.counters["addresses_without_name"] = withoutName;
}
BENCHMARK(BM_ReverseDns10000OneSilentResolver)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  auto dir = std::filesystem::temp_directory_path() /
             ("ipsnare-enrich-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  writeDatabases(dir);
  std::filesystem::current_path(dir);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
