// End-to-end tests of the address reports and the per-day log file: a
// loopback DNS responder as the system and public resolvers, MaxMind DB
// files written by the real writer in the working directory, a .env file,
// and the pushed commit checked to the byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <thread>

#include "enrich/dns_answer.hpp"
#include "fixtures/dns_responder.hpp"
#include "fixtures/mmdb_writer.hpp"
#include "fixtures/proc_status.hpp"
#include "git/redact.hpp"
#include "repo/address_report.hpp"
#include "repo/repo_test_support.hpp"

namespace ipsnare::repotest {
namespace {

using namespace fixtures;

// 203.0.113.0/24 fully described (a quote in the city on purpose);
// 198.51.100.0/24 with a country that has no English name.
const char* kCityLayout = R"({"database_type": "GeoLite2-City",
  "types": {"country": "map", "city": "map", "postal": "map", "names": "map",
            "en": "utf8_string", "de": "utf8_string", "code": "utf8_string"},
  "records": [
    {"network": "203.0.113.0/24", "data": {
       "country": {"names": {"en": "Germany"}},
       "city": {"names": {"en": "Frankfurt am Main's"}},
       "postal": {"code": "60311"}}},
    {"network": "198.51.100.0/24", "data": {"country": {"names": {"de": "Deutschland"}}}}
  ]})";

const std::string kAsnLayout =
    asnLayout({{"203.0.113.0/24", 64500, "Example Networks"}, {"198.51.100.0/24", 64501}});

// reverseDNS gives its names in no fixed order: sorts each line's run of
// hostname fragments so texts can be compared to the byte otherwise. (Host
// names in these tests hold no quote.)
std::string sortHostnames(const std::string& text) {
  static const std::string marker = " hostname='";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto first = text.find(marker, pos);
    if (first == std::string::npos) break;
    out += text.substr(pos, first - pos);
    std::vector<std::string> names;
    std::size_t p = first;
    while (text.compare(p, marker.size(), marker) == 0) {
      const auto close = text.find('\'', p + marker.size());
      names.push_back(text.substr(p, close + 1 - p));
      p = close + 1;
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += n;
    pos = p;
  }
  return out + text.substr(pos);
}

// "YYYY-MM-DDThh:mm:ss" then "Z" or "+hh:mm"/"-hh:mm", then one space.
bool isTimeFragment(const std::string& t) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() < shape.size() + 2) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
      return false;
  const std::string zone = t.substr(shape.size(), t.size() - shape.size() - 1);
  if (t.back() != ' ') return false;
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && std::isdigit(zone[1]) &&
         std::isdigit(zone[2]) && zone[3] == ':' && std::isdigit(zone[4]) && std::isdigit(zone[5]);
}

class Reports : public RepoEndToEnd {
 protected:
  void SetUp() override {
    RepoEndToEnd::SetUp();
    if (IsSkipped()) return;
    // The system resolver and the three "public" ones, all on loopback.
    writeFile(tmp_ / "resolv.conf", "nameserver 127.0.0.11\n");
    queryLog_ = tmp_ / "dns-queries.log";
    dns_ = std::make_unique<DnsResponder>(R"({"query_log": ")" + queryLog_ + R"(", "servers": [
      {"host": "127.0.0.11", "port": 53, "records": {
         "7.113.0.203.in-addr.arpa": ["trap-7.example.", "Alias.example."]}},
      {"host": "127.0.0.12", "port": 53, "records": {
         "7.113.0.203.in-addr.arpa": ["trap-7.example.", "public.example."]}},
      {"host": "127.0.0.13", "port": 53, "records": {}},
      {"host": "127.0.0.14", "port": 53, "records": {}}]})",
                                          tmp_.path());
  }
  void TearDown() override {
    dns_.reset();
    RepoEndToEnd::TearDown();
  }

  void placeDatabase(const std::string& file, const std::string& layout) {
    writeMmdb(workDir() + "/" + file, layout);
  }

  // The configuration comes from a .env file in the working directory.
  void startFromEnvFile(const std::string& logDir) {
    std::string env = "LISTEN=:" + std::to_string(kListenPort) + "\n" +
                      "GIT_REPO=" + server_->url("list") + "\n" + "GIT_USER=" + kUser + "\n" +
                      "GIT_PASS='" + kPassword + "'\n" + "GIT_BRANCH=main\nREPO_FILE=list.txt\n";
    if (!logDir.empty()) env += "REPO_LOG_DIR=" + logDir + "\n";
    writeFile(workDir() + "/.env", env);
    startApp({}, {"--public-resolvers=127.0.0.12,127.0.0.13,127.0.0.14"}, 4000);
  }

  std::string commitMessage() const {
    std::string raw;
    runShell("git --git-dir=" + shellQuote(bare()) + " cat-file commit main", &raw);
    return raw.substr(raw.find("\n\n") + 2);
  }

  std::string todayPath(const std::string& logDir) const {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return logDir + "/" + std::to_string(local.tm_year + 1900) + "/" +
           std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday) + ".txt";
  }

  // Each day-file line is the time fragment, then the given rest.
  static void expectDayLines(const std::string& day, const std::vector<std::string>& rests) {
    std::size_t pos = 0;
    for (const auto& rest : rests) {
      const auto space = day.find(' ', pos);
      ASSERT_NE(space, std::string::npos) << day;
      EXPECT_TRUE(isTimeFragment(day.substr(pos, space + 1 - pos))) << day;
      EXPECT_EQ(day.substr(space + 1, rest.size()), rest) << day;
      pos = space + 1 + rest.size();
    }
    EXPECT_EQ(pos, day.size()) << day;
  }

  std::string queryLog_;
  std::unique_ptr<DnsResponder> dns_;
};

TEST_F(Reports, CommitMessageAndDayFileToTheByte) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "192.0.2.0/24"}});
  placeDatabase("GeoLite2-City.mmdb", kCityLayout);
  placeDatabase("GeoLite2-ASN.mmdb", kAsnLayout);
  startFromEnvFile("logs");
  waitReady();
  trap("203.0.113.7");
  trap("198.51.100.9");
  ASSERT_TRUE(waitLog("Update complete")) << log();

  const std::string first =
      " hostname='Alias.example.' hostname='public.example.' hostname='trap-7.example.'"
      " country='Germany' city='Frankfurt am Main's' postal='60311'"
      " asn.id='64500' asn.name='Example Networks'\n";
  const std::string second = " country='' city='' postal='' asn.id='64501' asn.name=''\n";
  const std::string message = commitMessage();
  EXPECT_EQ(sortHostnames(message),
            "Add 2 new addresses\n-------------------------------\n"
            "203.0.113.7" +
                first + "198.51.100.9" + second);
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), "192.0.2.0/24\n203.0.113.7\n198.51.100.9");
  const std::string path = todayPath("logs");
  EXPECT_EQ(gitOutput(bare(), "show --format= --name-only main"), "list.txt\n" + path);
  const std::string day = showFile(bare(), "main", path);
  // Both lines of a record carry the names in the same order.
  const auto names = [](const std::string& text) {
    return text.substr(text.find(" hostname="), text.find(" country=") - text.find(" hostname="));
  };
  EXPECT_EQ(names(day), names(message));
  expectDayLines(sortHostnames(day), {"server=':2222' addr='203.0.113.7'" + first,
                                      "server=':2222' addr='198.51.100.9'" + second});
  EXPECT_EQ(log().find("Failed to lookup"), std::string::npos) << log();
  EXPECT_EQ((log() + out()).find(kPassword), std::string::npos);
}

// GeoLite2 values are outside text: a line feed, an escape sequence or a
// NUL in them is written as \xNN, so they cannot forge a report line, drive
// a terminal or cut the commit message short.
TEST_F(Reports, ControlCharactersInDatabaseValuesAreEscaped) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "192.0.2.0/24"}});
  placeDatabase("GeoLite2-City.mmdb", R"({"database_type": "GeoLite2-City",
    "types": {"country": "map", "city": "map", "postal": "map", "names": "map",
              "en": "utf8_string", "code": "utf8_string"},
    "records": [{"network": "198.51.100.0/24", "data": {
       "country": {"names": {"en": "Nowhere\n198.51.100.66 country='Forged'"}},
       "city": {"names": {"en": "\u001b[2J\u001b]0;owned\u0007"}},
       "postal": {"code": "12\u00003"}}}]})");
  placeDatabase("GeoLite2-ASN.mmdb", asnLayout("198.51.100.0/24", 64501, R"(Net\u007f\u009b31m)"));
  startFromEnvFile("logs");
  waitReady();
  trap("198.51.100.9");
  ASSERT_TRUE(waitLog("Update complete")) << log();

  const std::string tail =
      " country='Nowhere\\x0a198.51.100.66 country='Forged'' city='\\x1b[2J\\x1b]0;owned\\x07'"
      " postal='12\\x003' asn.id='64501' asn.name='Net\\x7f\\x9b31m'\n";
  EXPECT_EQ(commitMessage(),
            "Add 1 new addresses\n-------------------------------\n198.51.100.9" + tail);
  expectDayLines(showFile(bare(), "main", todayPath("logs")),
                 {"server=':2222' addr='198.51.100.9'" + tail});
}

// A database value is outside bytes, and not always UTF-8: the commit holds
// them exactly as the day's file does (git's commit-tree would re-encode
// them as Latin-1).
TEST_F(Reports, BytesThatAreNotUtf8ReachTheCommitAsTheyReachTheDayFile) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "192.0.2.0/24"}});
  // The writer only writes UTF-8: a marker byte is patched to 0xE9 after.
  const std::string asn = workDir() + "/GeoLite2-ASN.mmdb";
  placeDatabase("GeoLite2-ASN.mmdb", asnLayout("198.51.100.0/24", 64501, R"(Caf\u0001 Net)"));
  std::string bytes = readFile(asn);
  const auto marker = bytes.find("Caf\x01 Net");
  ASSERT_NE(marker, std::string::npos);
  bytes[marker + 3] = '\xe9';
  writeFile(asn, bytes);
  startFromEnvFile("logs");
  waitReady();
  trap("198.51.100.9");
  ASSERT_TRUE(waitLog("Update complete")) << log();

  const std::string tail = " asn.id='64501' asn.name='Caf\xe9 Net'\n";
  EXPECT_EQ(commitMessage(),
            "Add 1 new addresses\n-------------------------------\n198.51.100.9" + tail);
  expectDayLines(showFile(bare(), "main", todayPath("logs")),
                 {"server=':2222' addr='198.51.100.9'" + tail});
}

TEST_F(Reports, MissingCityDatabaseCostsOnlyThePlaceAndSkippedAddressesAreNotLookedUp) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "198.51.100.0/24"}});
  placeDatabase("GeoLite2-ASN.mmdb", kAsnLayout);  // the City mirror is a closed port
  startFromEnvFile("");
  waitReady();
  trap("198.51.100.9");  // covered: no report, no lookup
  trap("203.0.113.7");
  ASSERT_TRUE(waitLog("Update complete")) << log();

  EXPECT_EQ(sortHostnames(commitMessage()),
            "Add 1 new addresses\n-------------------------------\n203.0.113.7"
            " hostname='Alias.example.' hostname='public.example.' hostname='trap-7.example.'"
            " asn.id='64500' asn.name='Example Networks'\n");
  EXPECT_EQ(countText(stderrPath(), "Failed to lookup geo for 203.0.113.7: "), 1u) << log();
  EXPECT_EQ(log().find("Failed to lookup ASN"), std::string::npos) << log();
  const std::string queries = readFile(queryLog_);
  EXPECT_EQ(queries.find("9.100.51.198"), std::string::npos) << queries;
  for (const char* host : {"127.0.0.11 ", "127.0.0.12 ", "127.0.0.13 ", "127.0.0.14 "})
    EXPECT_EQ(countText(queryLog_, std::string(host) + "7.113.0.203.in-addr.arpa"), 1u)
        << host << "\n"
        << queries;
  // No REPO_LOG_DIR: the commit holds the list file only.
  EXPECT_EQ(gitOutput(bare(), "show --format= --name-only main"), "list.txt");
}

TEST_F(Reports, TwoCyclesOfADayAppendToOneFileInNestedFolders) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "192.0.2.1"}});
  placeDatabase("GeoLite2-City.mmdb", kCityLayout);
  placeDatabase("GeoLite2-ASN.mmdb", kAsnLayout);
  startFromEnvFile("logs/trap");
  waitReady();
  trap("198.51.100.9");
  ASSERT_TRUE(waitLog("Update complete")) << log();
  trap("198.51.100.10");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (countText(stderrPath(), "Update complete") < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string tail = " country='' city='' postal='' asn.id='64501' asn.name=''\n";
  const std::string path = todayPath("logs/trap");
  expectDayLines(showFile(bare(), "main", path), {"server=':2222' addr='198.51.100.9'" + tail,
                                                  "server=':2222' addr='198.51.100.10'" + tail});
  EXPECT_EQ(commitCount(bare(), "main"), 3);

  struct stat info {};
  ASSERT_EQ(::stat((workDir() + "/repo/" + path).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((workDir() + "/repo/logs/trap").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// A PTR flood: every resolver answers 2,000 valid names for each of several
// addresses. The cycle still commits and pushes, each address keeps
// kMaxHostNames names and says how many it left out, and the commit message
// stays within the documented bound per line.
TEST_F(Reports, APtrFloodCostsEachAddressAFewKilobytesAtMost) {
  const std::vector<std::string> flooded = {"203.0.113.30", "203.0.113.31", "203.0.113.32",
                                            "203.0.113.33", "203.0.113.34", "203.0.113.35"};
  std::string names;
  for (int i = 0; i < 2000; ++i)
    names += (i ? ",\"" : "\"") + std::string("n") + std::to_string(10000 + i) + ".x.\"";
  std::string records;
  for (const auto& address : flooded) {
    const auto ip = *net::IpAddress::parse(address);
    const auto b = ip.v4Bytes();
    records += (records.empty() ? "\"" : ",\"") + std::to_string(b[3]) + "." +
               std::to_string(b[2]) + "." + std::to_string(b[1]) + "." + std::to_string(b[0]) +
               ".in-addr.arpa\": [" + names + "]";
  }
  dns_.reset();
  std::string servers;
  for (const char* host : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
    servers += std::string(servers.empty() ? "" : ",") + "{\"host\": \"" + host +
               "\", \"port\": 53, \"records\": {" + records + "}}";
  }
  dns_ = std::make_unique<DnsResponder>(
      "{\"query_log\": \"" + queryLog_ + "\", \"servers\": [" + servers + "]}", tmp_.path(),
      "dns2");

  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "192.0.2.1"}});
  startFromEnvFile("logs");
  waitReady();
  for (const auto& address : flooded) trap(address);
  ASSERT_TRUE(waitLog("Update complete")) << log();

  // Address, ten fragments of at most 254-byte names, the marker, the place
  // and network fragments of empty databases: a few kilobytes per line.
  const std::size_t lineBound = 15 + enrich::kMaxHostNames * (11 + 254 + 1) + 40 + 200;
  const std::string message = commitMessage();
  std::size_t lines = 0;
  for (std::size_t pos = message.find("-\n") + 2; pos < message.size();) {
    const auto end = message.find('\n', pos);
    const std::string line = message.substr(pos, end - pos);
    EXPECT_LE(line.size(), lineBound) << line;
    EXPECT_NE(line.find(" hostnames_omitted='1990'"), std::string::npos) << line;
    std::size_t fragments = 0;
    for (auto at = line.find(" hostname='"); at != std::string::npos;
         at = line.find(" hostname='", at + 1))
      ++fragments;
    EXPECT_EQ(fragments, enrich::kMaxHostNames) << line;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, flooded.size()) << message;
  EXPECT_LE(message.size(), 100 + flooded.size() * lineBound);
  const std::string day = showFile(bare(), "main", todayPath("logs"));
  EXPECT_LE(day.size(), flooded.size() * (lineBound + 80));
  // Before the cap, six such addresses made a commit message of about 15 MB.
  const long peakKb = fixtures::procStatusKb(std::to_string(app_->pid()), "VmHWM:");
  if (!fixtures::kSanitized && peakKb > 0) {
    EXPECT_LT(peakKb, 200 * 1024) << "peak KiB";
  }
}

TEST(ReportLineMarker, LeftOutNamesAreCountedAfterTheNames) {
  const trap::QueueAddr record{*net::IpAddress::parse("203.0.113.7"),
                               std::chrono::system_clock::from_time_t(0), ":2222"};
  repo::AddressFacts facts;
  facts.hostnames = {"a.example.", "b.example."};
  facts.hostnamesOmitted = 1990;
  facts.network = enrich::AsnRecord{64500, "N"};
  EXPECT_EQ(repo::commitReportLine(record, facts),
            "203.0.113.7 hostname='a.example.' hostname='b.example.' hostnames_omitted='1990'"
            " asn.id='64500' asn.name='N'\n");
}

// GIT_REPO texts whose password the URL syntax cannot hold as written, or
// holds encoded, with and without a user: no piece of the password ("Qz1",
// "Wv2") is left in the trace line's form of the URL, nor in running text
// such as an error of the git layer or the panic line, once the task has
// registered what urlPassword finds.
TEST(UrlPasswordMask, NoPieceOfThePasswordIsEverPrinted) {
  const std::vector<std::string> passwords = {
      "Qz1Wv2",    "Qz1#Wv2",   "Qz1?Wv2",     "Qz1/Wv2",   "Qz1 Wv2",     "Qz1@Wv2",
      "Qz1%40Wv2", "Qz1%2FWv2", "Qz1%23Wv2",   "12/Qz1Wv2", "Qz1/a?b#Wv2", "Qz1'Wv2",
      "Qz1:Wv2",   "Qz1@h/Wv2", "Qz1%20Wv2@x", "Qz1//Wv2",
  };
  const std::vector<std::string> users = {"robot:", ":"};
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"http://", "@127.0.0.1:8080/list.git"},
      {"https://", "@host.example/list.git"},
      {"https://", "@host.example/path@with-at/list.git"},
      {"http://", "@[::1/broken"},
      {"http://", "@host.example"},
  };
  for (const auto& password : passwords) {
    for (const auto& user : users) {
      for (const auto& [scheme, rest] : shapes) {
        const std::string url = scheme + user + password + rest;
        SCOPED_TRACE(url);
        git::Secrets secrets;
        secrets.addRemote(git::remoteAccess(url, "", ""), url);
        const std::vector<std::string> outputs = {
            git::redactUrlPassword(url),
            secrets.redact("fatal: unable to access '" + url + "/': Could not resolve host"),
            secrets.redact("panic: cloning " + url + " failed"),
            secrets.redact(url),
        };
        for (const auto& out : outputs) {
          EXPECT_EQ(out.find("Qz1"), std::string::npos) << out;
          EXPECT_EQ(out.find("Wv2"), std::string::npos) << out;
        }
      }
    }
  }
  // A URL that reads one sure way keeps all but its password.
  EXPECT_EQ(git::redactUrlPassword("https://robot:Qz1%2FWv2@host.example:8443/list.git"),
            "https://robot:xxxxx@host.example:8443/list.git");
  EXPECT_EQ(git::redactUrlPassword("https://robot@host.example/list.git"),
            "https://robot@host.example/list.git");
  EXPECT_EQ(git::redactUrlPassword("/srv/list.git"), "/srv/list.git");
  // Where it does not, everything from "//" to the last "@".
  EXPECT_EQ(git::redactUrlPassword("http://robot:Qz1/Wv2@127.0.0.1:8080/list.git"),
            "http://xxxxx@127.0.0.1:8080/list.git");
}

// The same texts given to the program: it cannot clone with them, and
// neither the trace line, the panic text nor standard output shows a piece
// of the password.
TEST_F(RepoEndToEnd, APasswordTheUrlCannotHoldIsNeverPrinted) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "192.0.2.1"}});
  const std::string port = std::to_string(server_->port());
  for (const char* userInfo : {"robot:Qz1/Wv2", "robot:Qz1#Wv2", "robot:Qz1?Wv2", "robot:Qz1 Wv2",
                               ":Qz1%2FWv2", "robot:Qz1@Wv2"}) {
    SCOPED_TRACE(userInfo);
    auto env = defaultEnv("list.txt");
    env["GIT_USER"] = "";
    env["GIT_PASS"] = "";
    env["GIT_REPO"] = std::string("http://") + userInfo + "@127.0.0.1:" + port + "/list.git";
    startApp(env);
    // A password the URL cannot hold for sure is a mistake in the settings,
    // and so is one the remote refuses: named, masked, status 78.
    EXPECT_EQ(exitCode(60), 78) << log();
    const std::string all = log() + out();
    EXPECT_NE(all.find("level=fatal msg=\"GIT_REPO"), std::string::npos) << all;
    EXPECT_EQ(all.find("Qz1"), std::string::npos) << all;
    EXPECT_EQ(all.find("Wv2"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace ipsnare::repotest
