// The enrichment failing under a running trap: resolvers that never answer,
// a mirror that answers 404, serves a cut archive or stalls, and database
// files that are damaged. Each costs only its part of the address report:
// the cycle completes, and nothing is left that would be taken for a
// database later.
#include <gtest/gtest.h>

#include <filesystem>

#include "faults/fault_fixture.hpp"
#include "fixtures/archive_writer.hpp"
#include "fixtures/dns_responder.hpp"
#include "fixtures/download_server.hpp"
#include "fixtures/mmdb_writer.hpp"

namespace ipsnare::faults {
namespace {

using namespace fixtures;

constexpr const char* kDescribed = "198.51.100.9";
constexpr const char* kDescribedReport =
    "198.51.100.9 country='Testland' city='Testville' postal='12345' asn.id='64500' "
    "asn.name='Example Networks'";

// An archive laid out like the mirror's: a folder, a licence, the database.
void writeEditionArchive(const std::string& path, const std::string& edition,
                         const std::string& database) {
  const std::string folder = edition + "_20240101/";
  writeArchive(path, {{folder, "", true},
                      {folder + "LICENSE.txt", "test data\n"},
                      {folder + edition + ".mmdb", database}});
}

class EnrichmentFault : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped()) return;
    startServer();
    createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
    std::filesystem::create_directories(tmp_ / "mirror");
    std::filesystem::create_directories(tmp_ / "db");
    mirror_ = std::make_unique<DownloadServer>(tmp_ / "mirror");
  }
  void TearDown() override {
    mirror_.reset();
    FaultTest::TearDown();
  }

  // Real databases from the real writer, in tmp/db.
  std::string database(const std::string& edition) {
    const std::string path = tmp_ / ("db/" + edition + ".mmdb");
    if (!fileExists(path))
      writeMmdb(path, edition == "GeoLite2-City"
                          ? cityLayout("198.51.100.0/24", "Testland", "Testville", "12345")
                          : asnLayout("198.51.100.0/24", 64500, "Example Networks"));
    return readFile(path);
  }

  std::string lastMessage() const { return gitOutput(bare(), "log -1 --format=%B main"); }

  // The warning's error text for the address, or nothing.
  std::optional<std::string> warning(const std::string& what, const std::string& address) const {
    return lineAfter(log(),
                     "level=warning msg=\"Failed to lookup " + what + " for " + address + ": ");
  }

  std::vector<std::string> databaseFiles() const {
    std::vector<std::string> found;
    for (const auto& name : filesStartingWith(workDir(), "GeoLite2-"))
      if (name.find(".mmdb") != std::string::npos) found.push_back(name);
    return found;
  }

  std::unique_ptr<DownloadServer> mirror_;
};

TEST_F(Faults, SilentResolversCostTheirTimeOutsAndTheCycleCompletes) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "1.2.3.4"}});
  // The system resolver's own time-out, shortened to one try of one second
  // in the C library's option syntax. c-ares itself ignores these options
  // (with its defaults a silent server costs 75 s, past this test's waits),
  // so the test fails if ipsnare stops reading them.
  setResolvConf("nameserver 127.0.0.11\noptions timeout:1 attempts:1\n");
  const std::string queries = tmp_ / "dns-queries.log";
  const DnsResponder dns(R"({"query_log": ")" + queries + R"(", "servers": [
      {"host": "127.0.0.11", "port": 53, "silent": true},
      {"host": "127.0.0.12", "port": 53, "silent": true},
      {"host": "127.0.0.13", "port": 53, "silent": true},
      {"host": "127.0.0.14", "port": 53, "silent": true}]})",
                         tmp_.path());

  startApp(defaultEnv("list.txt"), {"--public-resolvers=127.0.0.12,127.0.0.13,127.0.0.14"});
  waitReady();
  trap(kAddress);
  ASSERT_TRUE(waitLog("Update complete", 1, 60)) << log();
  EXPECT_TRUE(running());

  // One trace line per public resolver, in their order, each a time-out.
  const std::string err = log();
  std::size_t previous = 0;
  for (const char* name : {"Cloduflare", "Google", "Yandex"}) {
    const std::string start = "level=trace msg=\"Failed to resolve reverse DNS using " +
                              std::string(name) + " for " + kAddress + ": ";
    EXPECT_EQ(countText(stderrPath(), start), 1u) << err;
    const auto pos = err.find(start);
    ASSERT_NE(pos, std::string::npos) << err;
    EXPECT_GT(pos, previous) << name << " out of order:\n" << err;
    previous = pos;
    const auto error = lineAfter(err, start);
    EXPECT_NE(error->find("Timeout"), std::string::npos) << *error;
  }
  EXPECT_LT(previous, err.find("Update complete"));
  // Every server was really asked, the system's own included.
  const std::string asked = readFile(queries);
  for (const char* host : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"})
    EXPECT_NE(asked.find(std::string(host) + " 7.113.0.203.in-addr.arpa"), std::string::npos)
        << host << "\n"
        << asked;
  EXPECT_EQ(gitOutput(bare(), "log -1 --format=%B main"),
            "Add 1 new addresses\n-------------------------------\n" + std::string(kAddress));
}

struct MirrorCase {
  const char* name;
  const char* path;           // under the mirror's base
  bool serveCutArchives;      // archives cut in the middle of the database member
  const char* errorFragment;  // in both warnings
  bool recoverable;           // the same mirror base can later serve good archives
};

void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

class MirrorFault : public EnrichmentFault, public ::testing::WithParamInterface<MirrorCase> {};

// Three addresses added in one cycle: the mirror is asked once per edition,
// the first lookup of each edition gets the mirror's error and the others
// fail at once.
TEST_P(MirrorFault, WarnsCompletesTheCycleAndLeavesNoDatabase) {
  const MirrorCase& c = GetParam();
  if (c.serveCutArchives) {
    for (const std::string edition : {"GeoLite2-City", "GeoLite2-ASN"}) {
      const std::string whole = tmp_ / (edition + ".tar.gz");
      writeEditionArchive(whole, edition, noise(256 * 1024));
      const std::string bytes = readFile(whole);
      writeFile(tmp_ / ("mirror/" + edition + ".tar.gz"), bytes.substr(0, bytes.size() / 2));
    }
  }
  // A long pause: the three addresses wait for the same cycle.
  startApp(defaultEnv("list.txt"),
           {"--mirror-base=" + mirror_->base() + c.path, "--transfer-limits=2000,1"}, 10'000);
  waitReady();
  const std::vector<std::string> addresses = {kAddress, "203.0.113.8", "203.0.113.9"};
  for (const auto& address : addresses) trap(address);
  ASSERT_TRUE(waitLog("Update complete", 1, 90)) << log();
  EXPECT_TRUE(running());

  for (const char* what : {"geo", "ASN"}) {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const auto error = warning(what, addresses[i]);
      ASSERT_TRUE(error) << what << " " << addresses[i] << "\n" << log();
      const std::string expected =
          i == 0 ? c.errorFragment : "provisioning failed earlier in this update cycle";
      EXPECT_NE(error->find(expected), std::string::npos) << *error;
    }
  }
  EXPECT_EQ(lastMessage(), "Add 3 new addresses\n-------------------------------\n" + addresses[0] +
                               "\n" + addresses[1] + "\n" + addresses[2]);
  if (c.serveCutArchives) {
    // The cut falls inside the database member: its copy had begun.
    for (const std::string edition : {"GeoLite2-City", "GeoLite2-ASN"})
      EXPECT_NE(log().find("Extracting " + edition + "_20240101/" + edition + ".mmdb"),
                std::string::npos)
          << log();
  }
  // Neither a database nor a partly written one under any name.
  EXPECT_EQ(databaseFiles(), std::vector<std::string>{});
  const auto requests = mirror_->requests();
  EXPECT_EQ(requests,
            (std::vector<std::string>{std::string("/") + c.path + "GeoLite2-City.tar.gz",
                                      std::string("/") + c.path + "GeoLite2-ASN.tar.gz"}));
  if (!c.recoverable) return;

  // Nothing of the failure stands in the way: once the mirror serves good
  // archives, the next cycle downloads them and its address is described.
  for (const std::string edition : {"GeoLite2-City", "GeoLite2-ASN"})
    writeEditionArchive(tmp_ / ("mirror/" + edition + ".tar.gz"), edition, database(edition));
  trap(kDescribed);
  ASSERT_TRUE(waitLog("Update complete", 2, 60)) << log();
  EXPECT_EQ(lastMessage(), "Add 1 new addresses\n-------------------------------\n" +
                               std::string(kDescribedReport));
  EXPECT_EQ(mirror_->requests().size(), 4u);
  EXPECT_EQ(databaseFiles(), (std::vector<std::string>{"GeoLite2-ASN.mmdb", "GeoLite2-City.mmdb"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MirrorFault,
    ::testing::Values(MirrorCase{"NotFound", "", false, "404", true},
                      MirrorCase{"CutArchive", "", true, "truncated", true},
                      MirrorCase{"Stalled", "stall/", false, "too slow", false},
                      MirrorCase{"Silent", "silent/", false, "too slow", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged database files in the working directory, as the City and the
// ASN file; given the real databases, answers the two files' bytes.
struct CorruptCase {
  const char* name;
  std::pair<std::string, std::string> (*damage)(const std::string& city, const std::string& asn);
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

std::string brokenSearchTree(std::string database) {
  // The first nodes of the tree point far beyond the file.
  for (std::size_t i = 0; i < 64 && i < database.size(); ++i) database[i] = '\xff';
  return database;
}

class CorruptDatabase : public EnrichmentFault,
                        public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptDatabase, WarnsOnEveryCycleAndNeverReplacesTheFiles) {
  const auto [city, asn] = GetParam().damage(database("GeoLite2-City"), database("GeoLite2-ASN"));
  writeFile(workDir() + "/GeoLite2-City.mmdb", city);
  writeFile(workDir() + "/GeoLite2-ASN.mmdb", asn);
  startApp(defaultEnv("list.txt"), {"--mirror-base=" + mirror_->base()});
  waitReady();

  const std::vector<std::string> addresses = {kAddress, kDescribed, "203.0.113.8"};
  std::string expectedList = "1.2.3.4";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    trap(addresses[i]);
    ASSERT_TRUE(waitLog("Update complete", i + 1)) << log();
    ASSERT_TRUE(running()) << log();
    EXPECT_TRUE(warning("geo", addresses[i])) << log();
    EXPECT_TRUE(warning("ASN", addresses[i])) << log();
    // The report goes on without place and network.
    EXPECT_EQ(lastMessage(),
              "Add 1 new addresses\n-------------------------------\n" + addresses[i]);
    expectedList += "\n" + addresses[i];
  }
  EXPECT_EQ(showFile(bare(), "main", "list.txt"), expectedList);
  EXPECT_EQ(readFile(workDir() + "/GeoLite2-City.mmdb"), city);
  EXPECT_EQ(readFile(workDir() + "/GeoLite2-ASN.mmdb"), asn);
  EXPECT_EQ(mirror_->requests(), std::vector<std::string>{}) << "a present file is never fetched";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CorruptDatabase,
    ::testing::Values(
        CorruptCase{"Empty",
                    [](const std::string&, const std::string&) {
                      return std::pair<std::string, std::string>{"", ""};
                    }},
        CorruptCase{"Noise",
                    [](const std::string& city, const std::string& asn) {
                      return std::pair{noise(city.size()), noise(asn.size())};
                    }},
        CorruptCase{
            "CutShort",
            [](const std::string& city, const std::string& asn) {
              return std::pair{city.substr(0, city.size() / 2), asn.substr(0, asn.size() / 2)};
            }},
        CorruptCase{"BrokenSearchTree",
                    [](const std::string& city, const std::string& asn) {
                      return std::pair{brokenSearchTree(city), brokenSearchTree(asn)};
                    }},
        // Whole databases, each under the other edition's name.
        CorruptCase{"SwappedEditions",
                    [](const std::string& city, const std::string& asn) {
                      return std::pair{asn, city};
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ipsnare::faults
