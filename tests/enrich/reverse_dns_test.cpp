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

#include "enrich/enrich.hpp"
#include "enrich/fixtures.hpp"

namespace ipsnare::enrich {
namespace {

using json = nlohmann::json;
using Names = std::vector<std::string>;

constexpr const char* kSystemServer = "127.0.0.10";
constexpr std::uint16_t kPublicPort = 5300;
const std::array<std::string, 3> kPublicServers{"127.0.0.11", "127.0.0.12", "127.0.0.13"};

constexpr const char* kCloudflareLine = "Failed to resolve reverse DNS using Cloduflare for ";
constexpr const char* kGoogleLine = "Failed to resolve reverse DNS using Google for ";
constexpr const char* kYandexLine = "Failed to resolve reverse DNS using Yandex for ";

std::string ptrName(const std::string& ip) {
  auto a = net::IpAddress::parse(ip)->v4Bytes();
  return std::to_string(a[3]) + "." + std::to_string(a[2]) + "." + std::to_string(a[1]) + "." +
         std::to_string(a[0]) + ".in-addr.arpa";
}

net::IpAddress ip(const std::string& text) { return *net::IpAddress::parse(text); }

// One server of the responder: its answers for one address, or silence.
struct ServerAnswers {
  std::vector<json> names;  // names for the test address; empty: NXDOMAIN
  bool silent = false;
};

class ReverseDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("IPSNARE_NETNS") == nullptr ||
        std::string(std::getenv("IPSNARE_NETNS")) != "1") {
      GTEST_SKIP() << "needs its own network and mount namespace (IPSNARE_NETNS=1)";
    }
    settings_.publicServers = kPublicServers;
    settings_.port = kPublicPort;
    test::writeFile(scratch_.path() + "/resolv.conf", std::string("nameserver ") + kSystemServer +
                                                          "\noptions timeout:1 attempts:1\n");
    bindOver(scratch_.path() + "/resolv.conf", "/etc/resolv.conf");
    setHosts("127.0.0.1 localhost\n");
  }

  static void bindOver(const std::string& source, const char* target) {
    ASSERT_EQ(::mount(source.c_str(), target, nullptr, MS_BIND, nullptr), 0)
        << "bind " << source << " over " << target << ": " << std::strerror(errno);
  }

  void setHosts(const std::string& content) {
    // Rewriting the bound file in place keeps the mount pointing at it.
    test::writeFile(scratch_.path() + "/hosts", content);
    if (!hostsBound_) bindOver(scratch_.path() + "/hosts", "/etc/hosts");
    hostsBound_ = true;
  }

  using Table = std::vector<std::pair<std::string, std::array<ServerAnswers, 4>>>;

  // Starts the responder: the system server, then Cloudflare, Google, Yandex,
  // each with its answers for every address of the table.
  void startResponder(const Table& table) {
    json config;
    config["query_log"] = scratch_.path() + "/queries";
    std::array<std::string, 4> hosts{kSystemServer, kPublicServers[0], kPublicServers[1],
                                     kPublicServers[2]};
    for (size_t i = 0; i < 4; ++i) {
      json server;
      server["host"] = hosts[i];
      server["port"] = i == 0 ? 53 : kPublicPort;
      server["silent"] = false;
      server["records"] = json::object();
      for (const auto& [address, answers] : table) {
        server["silent"] = server["silent"].get<bool>() || answers[i].silent;
        if (!answers[i].names.empty()) server["records"][ptrName(address)] = answers[i].names;
      }
      config["servers"].push_back(server);
    }
    test::writeFile(scratch_.path() + "/dns.json", config.dump());
    responder_.emplace(std::vector<std::string>{"python3", test::fixturePath("dns_responder.py"),
                                                scratch_.path() + "/dns.json"});
    ASSERT_EQ(responder_->readLine(), "ready");
  }

  void startResponder(const std::string& address, const std::array<ServerAnswers, 4>& answers) {
    startResponder(Table{{address, answers}});
  }

  std::vector<std::string> queriedServers() {
    std::vector<std::string> out;
    for (const auto& line : test::readLines(scratch_.path() + "/queries")) {
      out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
  }

  std::vector<std::string> traceLines() {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.find("level=trace") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // A resolver set for one lookup, as a cycle makes one for its addresses.
  std::vector<std::string> reverseDNS(const net::IpAddress& address) {
    return ReverseDns(settings_).reverseDNS(address);
  }

  test::ScratchDir scratch_;
  test::LogCapture log_;
  std::optional<test::ChildProcess> responder_;
  bool hostsBound_ = false;
  ResolverSettings settings_;
};

TEST_F(ReverseDnsTest, NoRecordAnywhereGivesNothingAndOneTraceLinePerPublicResolver) {
  startResponder("203.0.113.9", {});
  EXPECT_EQ(reverseDNS(ip("203.0.113.9")), Names{});

  auto lines = traceLines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(log_.lines());
  EXPECT_NE(lines[0].find(std::string(kCloudflareLine) + "203.0.113.9: Domain name not found"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(std::string(kGoogleLine) + "203.0.113.9: "), std::string::npos);
  EXPECT_NE(lines[2].find(std::string(kYandexLine) + "203.0.113.9: "), std::string::npos);
  EXPECT_EQ(log_.lines().size(), 3u) << "the system resolver's failure is silent";
  EXPECT_EQ(queriedServers(),
            (Names{kSystemServer, kPublicServers[0], kPublicServers[1], kPublicServers[2]}));
}

struct UnionCase {
  const char* title;
  std::array<ServerAnswers, 4> answers;
  Names expected;
};

TEST_F(ReverseDnsTest, UnionOfAllResolversAsExactTexts) {
  const std::vector<UnionCase> cases = {
      {"same name from all four",
       {{{{"host.example."}}, {{"host.example."}}, {{"host.example."}}, {{"host.example."}}}},
       {"host.example."}},
      {"names differing only in case are two names",
       {{{{"Host.Example."}}, {{"host.example."}}, {}, {}}},
       {"Host.Example.", "host.example."}},
      {"several PTR records from one server, others from another",
       {{{}, {{"a.example.", "b.example.", "c.example."}}, {}, {{"d.example.", "a.example."}}}},
       {"a.example.", "b.example.", "c.example.", "d.example."}},
      {"only the system resolver knows it", {{{{"sys.example."}}, {}, {}, {}}}, {"sys.example."}},
  };
  Table table;
  for (size_t i = 0; i < cases.size(); ++i) {
    table.push_back({"203.0.113." + std::to_string(100 + i), cases[i].answers});
  }
  startResponder(table);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.title);
    const std::string& address = table[i].first;
    auto names = reverseDNS(ip(address));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.expected);
  }
}

TEST_F(ReverseDnsTest, SilentResolverTimesOutAndTheOthersAreStillAsked) {
  std::array<ServerAnswers, 4> answers{};
  answers[1].silent = true;
  answers[2].names = {"google.example."};
  answers[3].names = {"yandex.example."};
  startResponder("203.0.113.30", answers);

  auto start = std::chrono::steady_clock::now();
  auto names = reverseDNS(ip("203.0.113.30"));
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(names, (Names{"google.example.", "yandex.example."}));
  auto lines = traceLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::string(kCloudflareLine) + "203.0.113.30: Timeout"),
            std::string::npos)
      << lines[0];
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(12));
}

TEST_F(ReverseDnsTest, UnreachableResolverFailsAtOnce) {
  settings_.publicServers = {kPublicServers[0], kPublicServers[1], "127.0.0.14"};
  std::array<ServerAnswers, 4> answers{};
  answers[1].names = {"cf.example."};
  startResponder("203.0.113.31", answers);
  EXPECT_EQ(reverseDNS(ip("203.0.113.31")), Names{"cf.example."});
  auto lines = traceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(kYandexLine), std::string::npos);
}

// Each hostile name is served beside a good one. The DNS library refuses
// some answers whole (the lookup then fails); whatever it lets through must
// still never reach the caller unless it is a plain host name.
TEST_F(ReverseDnsTest, HostileNamesAreDropped) {
  const std::string label(63, 'a');
  struct Case {
    json hostile;
    bool libraryPasses;  // as far as we know; the result is checked either way
  };
  const std::vector<Case> cases = {
      {"evil/x.example.", true},
      {"at@x.example.", false},
      {"*.example.", false},
      {"it's.example.", false},
      {json::array({"line\nbreak", "example"}), false},
      {json::array({"sp ace", "example"}), false},
      {json::array({"dot.inside", "example"}), false},
      {json::array({std::string("nul\0x", 5), "example"}), false},
      {json::array({"\xc3\xa9t\xc3\xa9", "example"}), false},
      {label + "." + label + "." + label + "." + label + ".example.", false},
  };
  Table table;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::array<ServerAnswers, 4> answers{};
    answers[1].names = {cases[i].hostile, "good.example."};
    answers[2].names = {"under_score.example."};
    table.push_back({"203.0.113." + std::to_string(40 + i), answers});
  }
  startResponder(table);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.hostile.dump());
    const std::string& address = table[i].first;
    size_t before = traceLines().size();

    auto names = reverseDNS(ip(address));
    for (const auto& name : names) EXPECT_TRUE(isValidHostName(name)) << name;
    bool refused = traceLines().size() > before + 1;  // Yandex has no record
    if (c.libraryPasses) {
      EXPECT_FALSE(refused) << "the filter itself is not exercised";
    }
    Names expected =
        refused ? Names{"under_score.example."} : Names{"good.example.", "under_score.example."};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
  }
}

TEST_F(ReverseDnsTest, SystemResolverReadsTheHostsFileAndPublicOnesDoNot) {
  setHosts("127.0.0.1 localhost\n203.0.113.50 trap-host.example trap-alias bad'alias.example\n");
  startResponder("203.0.113.50", {});
  auto names = reverseDNS(ip("203.0.113.50"));
  std::sort(names.begin(), names.end());
  // A hosts-file name with dots gets the final dot of an absolute name; a
  // one-label alias stays as it is; the quoted alias is dropped.
  EXPECT_EQ(names, (Names{"trap-alias", "trap-host.example."}));
  EXPECT_EQ(traceLines().size(), 3u) << "the public resolvers must ask DNS, not the hosts file";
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
