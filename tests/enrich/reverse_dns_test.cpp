// reverseDNS against a real DNS responder on loopback: the system resolver
// (resolv.conf and hosts file bind-mounted inside the test's own namespace)
// and the three public resolvers pointed at loopback servers.
#include "enrich/reverse_dns.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "enrich/resolv_conf.hpp"
#include "fixtures/dns_responder.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/memory_file.hpp"
#include "fixtures/test_process.hpp"
#include "log/log.hpp"

namespace ipsnare::enrich {
namespace {

using json = nlohmann::json;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kSystemServer = "127.0.0.10";
constexpr std::uint16_t kPublicPort = 5300;
const std::array<std::string, 3> kPublicServers{"127.0.0.11", "127.0.0.12", "127.0.0.13"};
constexpr const char* kNobodyListens = "127.0.0.14";

// Failure texts as c-ares words them.
constexpr const char* kNotFound = "Domain name not found";
constexpr const char* kNoData = "DNS server returned answer with no data";
constexpr const char* kRefused = "DNS server refused query";
constexpr const char* kServerFailure = "DNS server returned general failure";
constexpr const char* kTimeout = "Timeout while contacting DNS servers";
constexpr const char* kUnreachable = "Could not contact DNS servers";

std::string ptrName(const std::string& ip) {
  auto a = net::IpAddress::parse(ip)->v4Bytes();
  return std::to_string(a[3]) + "." + std::to_string(a[2]) + "." + std::to_string(a[1]) + "." +
         std::to_string(a[0]) + ".in-addr.arpa";
}

net::IpAddress ip(const std::string& text) { return *net::IpAddress::parse(text); }

std::string traceLine(size_t resolver, const std::string& address, const std::string& error) {
  static const char* const kFormats[] = {"Failed to resolve reverse DNS using Cloduflare for ",
                                         "Failed to resolve reverse DNS using Google for ",
                                         "Failed to resolve reverse DNS using Yandex for "};
  return kFormats[resolver] + address + ": " + error;
}

// One server's answer for one address: names (an empty list is NOERROR
// without data), an error or silence; nothing at all is NXDOMAIN.
struct Answer {
  json value = nullptr;
};
Answer names(std::vector<json> list) { return {json(std::move(list))}; }
Answer rcode(int code) { return {json{{"rcode", code}}}; }
Answer silence() { return {json{{"silent", true}}}; }

// The answers of the system server, then Cloudflare, Google, Yandex.
struct Answers {
  Answer system, cloudflare, google, yandex;
  const Answer& operator[](size_t i) const {
    const Answer* all[] = {&system, &cloudflare, &google, &yandex};
    return *all[i];
  }
};

class ReverseDnsTest : public ::testing::Test {
 protected:
  ReverseDnsTest() { log::setLogLevel(log::LogLevel::Trace); }

  void SetUp() override {
    if (std::getenv("IPSNARE_NETNS") == nullptr ||
        std::string(std::getenv("IPSNARE_NETNS")) != "1") {
      GTEST_SKIP() << "needs its own network and mount namespace (IPSNARE_NETNS=1)";
    }
    settings_.publicServers = kPublicServers;
    settings_.port = kPublicPort;
    setResolvConf("options timeout:1 attempts:1\n");
    setHosts("127.0.0.1 localhost\n");
  }

  // The bind mounts point into the scratch folder, which goes with the
  // test: undo them, or the next test of this process meets dead mounts.
  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      EXPECT_EQ(::umount2(it->c_str(), MNT_DETACH), 0) << *it << ": " << std::strerror(errno);
    }
  }

  void bindOver(const std::string& source, const std::string& target) {
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << "bind " << source << " over " << target << ": " << std::strerror(errno);
    mounted_.push_back(target);
  }

  // Rewriting a bound file in place keeps the mount pointing at it.
  void setResolvConf(const std::string& options) {
    fixtures::writeFile(scratch_.path() + "/resolv.conf",
                        std::string("nameserver ") + kSystemServer + "\n" + options);
    if (std::find(mounted_.begin(), mounted_.end(), "/etc/resolv.conf") == mounted_.end()) {
      bindOver(scratch_.path() + "/resolv.conf", "/etc/resolv.conf");
    }
  }

  void setHosts(const std::string& content) {
    fixtures::writeFile(scratch_.path() + "/hosts", content);
    if (std::find(mounted_.begin(), mounted_.end(), "/etc/hosts") == mounted_.end()) {
      bindOver(scratch_.path() + "/hosts", "/etc/hosts");
    }
  }

  using Table = std::vector<std::pair<std::string, Answers>>;

  // Starts the responder: the system server, then Cloudflare, Google, Yandex,
  // each with its answers for every address of the table.
  void startResponder(const Table& table, bool silentSystem = false,
                      std::array<int, 4> delayMs = {}, std::array<bool, 4> silent = {}) {
    json config;
    config["query_log"] = scratch_.path() + "/queries";
    config["inflight_log"] = scratch_.path() + "/inflight";
    std::array<std::string, 4> hosts{kSystemServer, kPublicServers[0], kPublicServers[1],
                                     kPublicServers[2]};
    for (size_t i = 0; i < 4; ++i) {
      json server;
      server["host"] = hosts[i];
      server["port"] = i == 0 ? 53 : kPublicPort;
      server["silent"] = (i == 0 && silentSystem) || silent[i];
      server["delay_ms"] = delayMs[i];
      server["records"] = json::object();
      for (const auto& [address, answers] : table) {
        if (!answers[i].value.is_null()) server["records"][ptrName(address)] = answers[i].value;
      }
      config["servers"].push_back(server);
    }
    responder_.emplace(config.dump(), scratch_.path());
  }

  // "HOST QNAME" of every query the responder received.
  std::vector<std::string> queries() {
    return fixtures::splitLines(fixtures::readFile(scratch_.path() + "/queries"));
  }

  // The most queries a server had received and not yet answered at once.
  size_t mostInFlight(const std::string& host) {
    size_t most = 0;
    for (const auto& line :
         fixtures::splitLines(fixtures::readFile(scratch_.path() + "/inflight"))) {
      if (line.rfind(host + " ", 0) == 0)
        most = std::max(most, std::stoul(line.substr(host.size())));
    }
    return most;
  }

  size_t queriesAt(const std::string& host) {
    size_t n = 0;
    for (const auto& q : queries()) n += q.rfind(host + " ", 0) == 0;
    return n;
  }

  std::vector<std::string> traceMessages() {
    std::vector<std::string> out;
    for (const auto& line : fixtures::splitLines(log_.text())) {
      if (line.find("level=trace") != std::string::npos) {
        out.push_back(fixtures::logMessageOf(line));
      }
    }
    return out;
  }

  std::vector<Names> reverseDNS(const std::vector<std::string>& addresses) {
    std::vector<Names> out;
    for (auto& found : reverseDNSWithOmitted(addresses)) {
      EXPECT_EQ(found.omitted, 0u);
      out.push_back(std::move(found.names));
    }
    return out;
  }

  std::vector<HostNames> reverseDNSWithOmitted(
      const std::vector<std::string>& addresses,
      budget::CycleBudget budget = budget::CycleBudget::unbounded()) {
    std::vector<net::IpAddress> ips;
    for (const auto& a : addresses) ips.push_back(ip(a));
    return ReverseDns(settings_).reverseDNS(ips, budget);
  }

  fixtures::ScratchDir scratch_;
  fixtures::CapturedLog log_;
  std::optional<fixtures::DnsResponder> responder_;
  std::vector<std::string> mounted_;
  ResolverSettings settings_;
};

TEST_F(ReverseDnsTest, NoRecordAnywhereGivesNothingAndOneTraceLinePerPublicResolver) {
  startResponder({{"203.0.113.9", {}}});
  auto budget = budget::CycleBudget::unbounded();
  EXPECT_EQ(ReverseDns(settings_).reverseDNS(ip("203.0.113.9"), budget), HostNames{});

  EXPECT_EQ(traceMessages(),
            (Names{traceLine(0, "203.0.113.9", kNotFound), traceLine(1, "203.0.113.9", kNotFound),
                   traceLine(2, "203.0.113.9", kNotFound)}));
  EXPECT_EQ(fixtures::splitLines(log_.text()).size(), 3u)
      << "the system resolver's failure is silent";
  auto asked = queries();
  std::sort(asked.begin(), asked.end());
  const std::string q = " " + ptrName("203.0.113.9");
  EXPECT_EQ(asked, (Names{kSystemServer + q, kPublicServers[0] + q, kPublicServers[1] + q,
                          kPublicServers[2] + q}));
}

struct UnionCase {
  const char* title;
  Answers answers;
  Names expected;
};

// One batch; each address gets its own names back, in the order asked.
TEST_F(ReverseDnsTest, UnionOfAllResolversPerAddress) {
  const std::vector<UnionCase> cases = {
      {"same name from all four",
       {names({"host.example."}), names({"host.example."}), names({"host.example."}),
        names({"host.example."})},
       {"host.example."}},
      {"names differing only in letter case are kept, each as spelled",
       {names({"Host.Example."}), names({"host.example."}), {}, names({"HOST.example."})},
       {"HOST.example.", "Host.Example.", "host.example."}},
      {"the same name twice in another case from one server",
       {{}, names({"a.example.", "A.example.", "a.example."}), {}, {}},
       {"A.example.", "a.example."}},
      {"several PTR records from one server, others from another",
       {{},
        names({"a.example.", "b.example.", "c.example."}),
        {},
        names({"d.example.", "a.example."})},
       {"a.example.", "b.example.", "c.example.", "d.example."}},
      {"only the system resolver knows it",
       {names({"sys.example."}), {}, {}, {}},
       {"sys.example."}},
      {"nobody knows it", {}, {}},
  };
  Table table;
  std::vector<std::string> addresses;
  for (size_t i = 0; i < cases.size(); ++i) {
    addresses.push_back("203.0.113." + std::to_string(100 + i));
    table.push_back({addresses.back(), cases[i].answers});
  }
  startResponder(table);
  auto found = reverseDNS(addresses);
  ASSERT_EQ(found.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    EXPECT_EQ(found[i], cases[i].expected);
  }
}

// Each cause at Cloudflare for its own address, all in one batch: the trace
// lines name it, come address by address (Cloudflare, Google, Yandex), and
// the silent query costs one time-out for the whole batch.
TEST_F(ReverseDnsTest, FailureCausesNamedInAddressOrder) {
  settings_.publicServers[2] = kNobodyListens;
  struct Case {
    Answer cloudflare;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{}, kNotFound},       {names({}), kNoData}, {rcode(5), kRefused}, {rcode(2), kServerFailure},
      {silence(), kTimeout},
  };
  Table table;
  std::vector<std::string> addresses;
  for (size_t i = 0; i < cases.size(); ++i) {
    addresses.push_back("203.0.113." + std::to_string(20 + i));
    table.push_back({addresses.back(), {{}, cases[i].cloudflare, names({"google.example."}), {}}});
  }
  startResponder(table);

  const auto start = std::chrono::steady_clock::now();
  auto found = reverseDNS(addresses);
  const auto took = std::chrono::steady_clock::now() - start;

  Names expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(found[i], Names{"google.example."}) << addresses[i];
    expected.push_back(traceLine(0, addresses[i], cases[i].error));
    expected.push_back(traceLine(2, addresses[i], kUnreachable));
  }
  EXPECT_EQ(traceMessages(), expected);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s) << "one time-out for the batch, not one per silent query";
}

// The system resolver's server is silent for every address: the batch
// waits for its time-out (1 s, one try, from resolv.conf) once.
TEST_F(ReverseDnsTest, SilentSystemResolverCostsOneTimeOutForManyAddresses) {
  constexpr size_t kAddresses = 60;
  Table table;
  std::vector<std::string> addresses;
  for (size_t i = 0; i < kAddresses; ++i) {
    addresses.push_back("198.51.100." + std::to_string(i + 1));
    table.push_back({addresses.back(), {{}, names({"cf.example."}), {}, {}}});
  }
  startResponder(table, /*silentSystem=*/true);

  const auto start = std::chrono::steady_clock::now();
  auto found = reverseDNS(addresses);
  const auto took = std::chrono::steady_clock::now() - start;

  for (const auto& n : found) EXPECT_EQ(n, Names{"cf.example."});
  size_t systemQueries = 0;
  for (const auto& q : queries())
    systemQueries += q.rfind(std::string(kSystemServer) + " ", 0) == 0;
  EXPECT_EQ(systemQueries, kAddresses);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s) << "in sequence this would take " << kAddresses << " s";
}

// Each hostile name is served beside a good one, by the system resolver and
// by Cloudflare: the good names are kept, the hostile ones dropped, and
// neither lookup counts as failed.
TEST_F(ReverseDnsTest, ValidNamesBesideInvalidOnesAreKept) {
  const std::string label(63, 'a');
  const std::vector<json> hostile = {
      "evil/x.example.",
      "at@x.example.",
      "*.example.",
      "it's.example.",
      json::array({"line\nbreak", "example"}),
      json::array({"sp ace", "example"}),
      json::array({"dot.inside", "example"}),
      json::array({"back\\slash", "example"}),
      json::array({std::string("nul\0x", 5), "example"}),
      json::array({"\x1b[31m", "example"}),
      json::array({"\xc3\xa9t\xc3\xa9", "example"}),
      label + "." + label + "." + label + "." + label + ".example.",
  };
  Table table;
  std::vector<std::string> addresses;
  for (size_t i = 0; i < hostile.size(); ++i) {
    addresses.push_back("203.0.113." + std::to_string(40 + i));
    table.push_back({addresses.back(),
                     {names({hostile[i], "sys.example."}), names({"good.example.", hostile[i]}),
                      names({"under_score.example."}), names({hostile[i]})}});
  }
  startResponder(table);
  auto found = reverseDNS(addresses);
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i].dump());
    EXPECT_EQ(found[i], (Names{"good.example.", "sys.example.", "under_score.example."}));
  }
  EXPECT_EQ(traceMessages(), Names{}) << "an answer of invalid names only is no failure either";
}

// Names from DNS are absolute and keep their final dot, one-label names
// too; names from the hosts file get the final dot when they hold a dot (so
// the hosts file and DNS agree on one spelling) and stay as written when
// they hold none; the hosts file answers before DNS is asked (as "hosts:
// files dns" says).
TEST_F(ReverseDnsTest, SingleLabelAndHostsFileNames) {
  setHosts(
      "127.0.0.1 localhost\n203.0.113.50 trap-host.example trap-alias bad'alias.example\n"
      "203.0.113.52 peer.example\n");
  startResponder({{"203.0.113.50", {names({"dns.example."}), {}, {}, {}}},
                  {"203.0.113.51", {names({"localhost."}), names({"single."}), {}, {}}},
                  {"203.0.113.52", {{}, names({"peer.example."}), {}, {}}}});
  auto found = reverseDNS({"203.0.113.50", "203.0.113.51", "127.0.0.1", "203.0.113.52"});
  EXPECT_EQ(found[0], (Names{"trap-alias", "trap-host.example."}));
  EXPECT_EQ(found[1], (Names{"localhost.", "single."}));
  EXPECT_EQ(found[2], Names{"localhost"});
  EXPECT_EQ(found[3], Names{"peer.example."}) << "hosts file and DNS give one name";

  for (const auto& q : queries()) {
    EXPECT_NE(q, std::string(kSystemServer) + " " + ptrName("203.0.113.50"))
        << "the hosts file answered first";
  }
  // The public resolvers ask DNS only, whatever the hosts file says.
  EXPECT_EQ(traceMessages().size(), 3u * 2 + 2 + 2);
}

// Answers too large for a report: whatever arrives, an address keeps at
// most kMaxHostNames names and says how many it left out. Answers over 512
// bytes come truncated over UDP and whole over TCP.
TEST_F(ReverseDnsTest, NamesPerAddressAreCappedAndTheRestCounted) {
  std::vector<json> flood;  // 2,000 short names: about 42 KB over TCP
  for (int i = 0; i < 2000; ++i) flood.push_back("n" + std::to_string(10000 + i) + ".x.");
  std::vector<json> longNames;  // 50 names of 253 bytes: about 13 KB over TCP
  for (int i = 0; i < 50; ++i) {
    const std::string label(61, static_cast<char>('a' + i % 26));
    longNames.push_back(std::string(63, 'l') + "." + std::string(63, 'm') + "." +
                        std::string(63, 'n') + "." + label.substr(0, 59) + std::to_string(10 + i) +
                        ".");
  }
  std::vector<json> spellings;  // host.example. in twelve letter cases
  for (int i = 0; i < 12; ++i) {
    std::string name = "host.example.";
    for (int bit = 0; bit < 4; ++bit)
      if ((i >> bit) & 1) name[static_cast<size_t>(bit)] = static_cast<char>(name[bit] - 32);
    spellings.push_back(name);
  }
  struct Case {
    const char* title;
    Answers answers;
    size_t kept;
    size_t omitted;
    std::vector<std::string> mustKeep;
  };
  const std::vector<Case> cases = {
      {"2,000 names from every public resolver",
       {{}, names(flood), names(flood), names(flood)},
       kMaxHostNames,
       2000 - kMaxHostNames,
       {}},
      {"names in different letter case count apart",
       {names({"A.example."}), names({"a.EXAMPLE.", "b.example."}), names({"B.Example."}), {}},
       4,
       0,
       {"A.example.", "a.EXAMPLE.", "b.example.", "B.Example."}},
      {"twelve spellings of one name from one server",
       {{}, names(spellings), {}, {}},
       kMaxHostNames,
       12 - kMaxHostNames,
       {}},
      {"50 names of 253 bytes", {{}, {}, names(longNames), {}}, kMaxHostNames, 40, {}},
      // 2,001 names in all; no one answer holds them all, so the count is
      // a lower bound: the largest answer's.
      {"the system resolver's names come first",
       {names({"sys.example."}), names(flood), {}, {}},
       kMaxHostNames,
       2000 - kMaxHostNames,
       {"sys.example."}},
  };
  Table table;
  std::vector<std::string> addresses;
  for (size_t i = 0; i < cases.size(); ++i) {
    addresses.push_back("203.0.113." + std::to_string(60 + i));
    table.push_back({addresses.back(), cases[i].answers});
  }
  startResponder(table);
  auto found = reverseDNSWithOmitted(addresses);
  ASSERT_EQ(found.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    EXPECT_EQ(found[i].names.size(), cases[i].kept);
    EXPECT_EQ(found[i].omitted, cases[i].omitted);
    size_t bytes = 0;
    for (const auto& name : found[i].names) {
      EXPECT_TRUE(isValidHostName(name)) << name;
      bytes += name.size();
    }
    EXPECT_LE(bytes, kMaxHostNames * 254) << "the names of one report line stay bounded";
    for (const auto& name : cases[i].mustKeep) {
      EXPECT_NE(std::find(found[i].names.begin(), found[i].names.end(), name), found[i].names.end())
          << name;
    }
  }
  EXPECT_EQ(traceMessages().size(), 0u + 1 + 2 + 2 + 2) << "only the resolvers with no record fail";
}

// A window of 4: each public resolver never has more than 4 queries
// outstanding, and does have 4 while there is work.
TEST_F(ReverseDnsTest, EachResolverHasAtMostTheWindowInFlight) {
  settings_.window = 4;
  Table table;
  std::vector<std::string> addresses;
  for (int i = 0; i < 20; ++i) {
    addresses.push_back("198.51.100." + std::to_string(i + 1));
    table.push_back({addresses.back(), {{}, names({"cf.example."}), names({"g.example."}), {}}});
  }
  startResponder(table, false, {0, 100, 100, 100});
  auto found = reverseDNS(addresses);
  for (const auto& n : found) EXPECT_EQ(n, (Names{"cf.example.", "g.example."}));
  for (const auto& host : kPublicServers) {
    EXPECT_EQ(queriesAt(host), addresses.size()) << host;
    EXPECT_EQ(mostInFlight(host), 4u) << host;
  }
}

// Google is silent: after 3 time-outs in a row it is asked no more; its
// other lookups count as timed out at once, and the batch costs one
// time-out instead of one per window's worth of addresses.
TEST_F(ReverseDnsTest, ASilentResolverIsGivenUpAfterTimeOutsInARow) {
  settings_.window = 4;
  settings_.timeoutsInARow = 3;
  Table table;
  std::vector<std::string> addresses;
  for (int i = 0; i < 30; ++i) {
    addresses.push_back("198.51.100." + std::to_string(i + 1));
    table.push_back({addresses.back(), {{}, names({"cf.example."}), {}, names({"y.example."})}});
  }
  startResponder(table, false, {}, {false, false, true, false});
  const auto start = std::chrono::steady_clock::now();
  auto found = reverseDNS(addresses);
  const auto took = std::chrono::steady_clock::now() - start;

  Names expected;
  for (size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(found[i], (Names{"cf.example.", "y.example."}));
    expected.push_back(traceLine(1, addresses[i], kTimeout));
  }
  EXPECT_EQ(traceMessages(), expected);
  EXPECT_EQ(queriesAt(kPublicServers[1]), 4u) << "one window, then given up";
  EXPECT_LT(took, 15s) << "asked window by window this would take 40 s";
}

struct CountingSink : budget::AliveSink {
  void alive() override { ++calls; }
  int calls = 0;
};

// A budget of 1.5 s with Cloudflare silent (5 s time-out): the batch says
// alive every 100 ms while it waits, ends at the deadline, and what was
// unanswered then counts as timed out; the answers already in are kept.
TEST_F(ReverseDnsTest, TheBatchEndsAtTheBudgetsDeadlineAndSaysAliveWhileWaiting) {
  Table table;
  std::vector<std::string> addresses;
  for (int i = 0; i < 5; ++i) {
    addresses.push_back("198.51.100." + std::to_string(i + 1));
    table.push_back({addresses.back(), {{}, {}, names({"g.example."}), {}}});
  }
  startResponder(table, false, {}, {false, true, false, false});
  CountingSink sink;
  const auto start = std::chrono::steady_clock::now();
  auto found =
      reverseDNSWithOmitted(addresses, budget::CycleBudget::startingNow(1500ms, &sink, 100ms));
  const auto took = std::chrono::steady_clock::now() - start;

  for (const auto& n : found) EXPECT_EQ(n.names, Names{"g.example."});
  size_t timeouts = 0;
  for (const auto& line : traceMessages()) timeouts += line.find(kTimeout) != std::string::npos;
  EXPECT_EQ(timeouts, addresses.size());
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4500ms) << "the deadline, not the 5 s time-out";
  EXPECT_GE(sink.calls, 5) << "woken for alive() while the only query left is silent";
}

TEST(HostNameRule, AcceptsOnlyPlainHostNames) {
  const std::string label63(63, 'x');
  const std::string label64(64, 'x');
  // 4 labels of 63 plus 3 dots: 255 bytes; trim to exactly 253.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"host.example.", true},
      {"host.example", true},
      {"localhost", true},
      {"localhost.", true},
      {"a-b_c.9.example.", true},
      {label63 + ".example.", true},
      {name253, true},
      {name253 + ".", true},
      {name253 + "z", false},
      {label64 + ".example.", false},
      {"", false},
      {".", false},
      {"..", false},
      {".host.example.", false},
      {"host..example.", false},
      {"host.example..", false},
      {"it's.example.", false},
      {"line\nbreak.example.", false},
      {"sp ace.example.", false},
      {"evil/x.example.", false},
      {"*.example.", false},
      {"dot\\.inside.example.", false},
      {"nul\\000x.example.", false},
      {std::string("nul\0x.example.", 14), false},
      {"\xc3\xa9t\xc3\xa9.example.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidHostName(c.name), c.valid) << "'" << c.name << "'";
  }
}

TEST(SystemResolverTiming, ReadsTheCLibraryOptionsWithItsDefaults) {
  struct Case {
    const char* conf;
    int timeoutMs;
    int tries;
  };
  const Case cases[] = {
      {"", 5000, 2},
      {"nameserver 127.0.0.53\n", 5000, 2},
      {"options timeout:1 attempts:1\n", 1000, 1},
      {"options rotate\noptions   attempts:3\n", 5000, 3},
      {"options timeout:0 attempts:9\n", 1000, 5},
      {"options timeout:99999999999\n", 30000, 2},
      {"options timeout:x attempts:\n", 5000, 2},
      {"# options timeout:1\n", 5000, 2},
      {"nameserver 1.2.3.4 options timeout:1\n", 5000, 2},
  };
  for (const auto& c : cases) {
    const auto timing = systemResolverTiming(c.conf);
    EXPECT_EQ(timing.timeoutMs, c.timeoutMs) << c.conf;
    EXPECT_EQ(timing.tries, c.tries) << c.conf;
  }
}

}  // namespace
}  // namespace ipsnare::enrich
