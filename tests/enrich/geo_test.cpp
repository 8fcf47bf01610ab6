// geoLookup and asnLookup with MaxMind DB files written by the real writer,
// provisioned from a loopback HTTP server where a test needs the download.
#include "enrich/geo.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "enrich/enrich.hpp"
#include "enrich/provision.hpp"
#include "fixtures/archive_writer.hpp"
#include "fixtures/download_server.hpp"
#include "fixtures/mmdb_writer.hpp"
#include "fixtures/test_process.hpp"

namespace ipsnare::enrich {
namespace {

using namespace std::chrono_literals;

net::IpAddress ip(const std::string& text) { return *net::IpAddress::parse(text); }

// 203.0.113.0/24 fully described (a quote in the city on purpose),
// 198.51.100.0/24 with a country that has no English name, 192.0.2.0/24 absent.
std::string cityLayout(const std::string& type = "GeoLite2-City",
                       const std::string& country = "Germany") {
  return R"({"database_type": ")" + type + R"(",
    "types": {"country": "map", "city": "map", "postal": "map", "names": "map",
              "en": "utf8_string", "de": "utf8_string", "code": "utf8_string"},
    "records": [
      {"network": "203.0.113.0/24", "data": {
         "country": {"names": {"en": ")" +
         country + R"(", "de": "Deutschland"}},
         "city": {"names": {"en": "Frankfurt am Main's"}},
         "postal": {"code": "60311"}}},
      {"network": "198.51.100.0/24", "data": {
         "country": {"names": {"de": "Deutschland"}}}}
    ]})";
}

std::string asnLayout(const std::string& type = "GeoLite2-ASN") {
  return fixtures::asnLayout(
      {{"203.0.113.0/24", 64500, "Example Networks"}, {"198.51.100.0/24", 64501}}, type);
}

class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("IPSNARE_NETNS") == nullptr) {
      GTEST_SKIP() << "runs in its own network namespace only (IPSNARE_NETNS=1)";
    }
    std::filesystem::create_directory(mirror_);
    // Nothing may ever reach the real mirror from a test.
    useMirror("http://127.0.0.1:1/");
  }

  // Fresh readers that provision from the mirror at `base`.
  void useMirror(const std::string& base, const DownloadLimits& limits = {}) {
    ProvisionSettings settings;
    settings.mirrorBase = base;
    settings.download = limits;
    databases_.emplace(settings);
  }
  // Lookups of one update cycle, until the next begins.
  Result<CityRecord> geoLookup(const net::IpAddress& address) {
    return databases_->geoLookup(address, cycle_);
  }
  Result<AsnRecord> asnLookup(const net::IpAddress& address) {
    return databases_->asnLookup(address, cycle_);
  }
  void nextCycle() { cycle_ = budget::CycleBudget::unbounded(); }

  // Writes a database with the real writer into the working directory.
  static void place(const std::string& file, const std::string& layout) {
    fixtures::writeMmdb(file + ".new", layout);
    std::filesystem::rename(file + ".new", file);
  }

  // Puts "<edition>.tar.gz" holding `layout`'s database on the mirror.
  void publish(const std::string& edition, const std::string& layout) {
    std::string db = mirror_ + "/" + edition + ".mmdb";
    fixtures::writeMmdb(db, layout);
    fixtures::writeArchive(mirror_ + "/" + edition + ".tar.gz",
                           {{edition + "_20240101/", "", true},
                            {edition + "_20240101/" + edition + ".mmdb", fixtures::readFile(db)}});
    if (!server_) server_.emplace(mirror_);
    useMirror(server_->base());
  }

  void TearDown() override {
    if (readOnlyMount_.empty()) return;
    EXPECT_EQ(::umount2(readOnlyMount_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    std::filesystem::current_path(readOnlyMount_);
  }

  fixtures::ScratchDir scratch_;
  std::string readOnlyMount_;
  std::string mirror_ = scratch_.path() + "/mirror";
  std::optional<fixtures::DownloadServer> server_;
  std::optional<GeoDatabases> databases_;
  budget::CycleBudget cycle_ = budget::CycleBudget::unbounded();
};

TEST_F(GeoTest, RecordsCoveredPartlyCoveredAndUncovered) {
  place("GeoLite2-City.mmdb", cityLayout());
  place("GeoLite2-ASN.mmdb", asnLayout());
  struct Case {
    const char* address;
    CityRecord city;
    AsnRecord asn;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", {"Germany", "Frankfurt am Main's", "60311"}, {64500, "Example Networks"}},
      // The same address written the IPv4-mapped way (the file has no alias
      // subtree for ::ffff:0:0/96).
      {"::ffff:203.0.113.7",
       {"Germany", "Frankfurt am Main's", "60311"},
       {64500, "Example Networks"}},
      {"198.51.100.1", {"", "", ""}, {64501, ""}},
      {"192.0.2.1", {"", "", ""}, {0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto city = geoLookup(ip(c.address));
    ASSERT_TRUE(city.ok()) << city.error();
    EXPECT_EQ(city->country, c.city.country);
    EXPECT_EQ(city->city, c.city.city);
    EXPECT_EQ(city->postal, c.city.postal);
    auto asn = asnLookup(ip(c.address));
    ASSERT_TRUE(asn.ok()) << asn.error();
    EXPECT_EQ(asn->number, c.asn.number);
    EXPECT_EQ(asn->organization, c.asn.organization);
  }
}

TEST_F(GeoTest, FirstLookupProvisionsOpensAndLooksUpInOneCall) {
  publish("GeoLite2-City", cityLayout());
  publish("GeoLite2-ASN", asnLayout());

  // Both editions at once from two threads: each is provisioned once.
  auto asn = std::async(std::launch::async, [this] { return asnLookup(ip("203.0.113.7")); });
  auto city = geoLookup(ip("203.0.113.7"));
  ASSERT_TRUE(city.ok()) << city.error();
  EXPECT_EQ(city->country, "Germany");
  ASSERT_TRUE(asn.get().ok());

  auto requests = server_->requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"/GeoLite2-ASN.tar.gz", "/GeoLite2-City.tar.gz"}));
  EXPECT_TRUE(fixtures::fileExists("GeoLite2-City.tar.gz"));
}

TEST_F(GeoTest, OpenedOnceEvenWhenTheFileIsReplaced) {
  publish("GeoLite2-City", cityLayout("GeoLite2-City", "France"));
  place("GeoLite2-City.mmdb", cityLayout());
  ASSERT_EQ(geoLookup(ip("203.0.113.7"))->country, "Germany");

  // Deleted: the next lookup downloads and unpacks it again, but keeps
  // searching the database it opened first.
  std::filesystem::remove("GeoLite2-City.mmdb");
  auto again = geoLookup(ip("203.0.113.7"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->country, "Germany");
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(fixtures::fileExists("GeoLite2-City.mmdb"));
}

// The lines of /proc/self/maps that map a file whose path ends in `name`.
std::vector<std::string> mappingsOf(const std::string& name) {
  std::vector<std::string> found;
  for (const auto& line : fixtures::splitLines(fixtures::readFile("/proc/self/maps"))) {
    if (line.find(name) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A database file changed in place under the reader (as "cp new.mmdb
// GeoLite2-City.mmdb" does) reaches neither the answers nor, by SIGBUS on a
// vanished page, the process: lookups read a snapshot taken at the open.
TEST_F(GeoTest, DatabaseChangedInPlaceKeepsTheFirstAnswers) {
  fixtures::writeMmdbs({{"GeoLite2-City.mmdb", cityLayout()},
                        {"GeoLite2-ASN.mmdb", asnLayout()},
                        {"other-city", cityLayout("GeoLite2-City", "France")},
                        {"other-asn", asnLayout("GeoLite2-ASN")}});
  const std::string otherCity = fixtures::readFile("other-city");
  const std::string otherAsn = fixtures::readFile("other-asn");
  ASSERT_EQ(geoLookup(ip("203.0.113.7"))->country, "Germany");
  ASSERT_EQ(asnLookup(ip("203.0.113.7"))->number, 64500u);
  EXPECT_EQ(mappingsOf("GeoLite2-City.mmdb"), std::vector<std::string>{}) << "a snapshot is mapped";

  struct Change {
    const char* title;
    std::function<void(const std::string& file, const std::string& other)> apply;
  };
  const std::vector<Change> changes = {
      {"cut in half",
       [](const std::string& file, const std::string&) {
         std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
       }},
      {"truncated to nothing",
       [](const std::string& file, const std::string&) { std::filesystem::resize_file(file, 0); }},
      {"another database written over it",
       [](const std::string& file, const std::string& other) { fixtures::writeFile(file, other); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.title);
    change.apply("GeoLite2-City.mmdb", otherCity);
    change.apply("GeoLite2-ASN.mmdb", otherAsn);
    auto city = geoLookup(ip("203.0.113.7"));
    ASSERT_TRUE(city.ok()) << city.error();
    EXPECT_EQ(city->country, "Germany");
    EXPECT_EQ(city->city, "Frankfurt am Main's");
    auto asn = asnLookup(ip("203.0.113.7"));
    ASSERT_TRUE(asn.ok()) << asn.error();
    EXPECT_EQ(asn->organization, "Example Networks");
  }
}

// Where the folder cannot hold an unlinked copy, the snapshot lives in a
// sealed memfd instead.
TEST_F(GeoTest, SnapshotInMemoryWhenTheFolderIsReadOnly) {
  place("GeoLite2-City.mmdb", cityLayout());
  const std::string dir = scratch_.path();
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  readOnlyMount_ = dir;
  std::filesystem::current_path(dir);  // onto the read-only mount
  ASSERT_NE(::access(".", W_OK), 0) << "the folder is read-only now";

  auto city = geoLookup(ip("203.0.113.7"));
  ASSERT_TRUE(city.ok()) << city.error();
  EXPECT_EQ(city->country, "Germany");
  EXPECT_EQ(mappingsOf("memfd:database snapshot").size(), 1u);
}

// A lookup of one edition waits while the other edition is provisioned: the
// City archive comes slowly, and the ASN lookup (its file present) started
// meanwhile ends only after it.
TEST_F(GeoTest, LookupWaitsWhileTheOtherEditionDownloads) {
  publish("GeoLite2-City", cityLayout());
  place("GeoLite2-ASN.mmdb", asnLayout());
  useMirror(server_->base() + "slow/");

  auto city = std::async(std::launch::async, [this] { return geoLookup(ip("203.0.113.7")); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server_->requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server_->requests(), std::vector<std::string>{"/slow/GeoLite2-City.tar.gz"});

  // The mirror holds the archive back 1.5 s after the request arrived; the
  // City file appears only at the end of the locked provisioning.
  auto asn = asnLookup(ip("203.0.113.7"));
  EXPECT_TRUE(fixtures::fileExists("GeoLite2-City.mmdb")) << "did not wait for the City download";
  ASSERT_TRUE(asn.ok()) << asn.error();
  EXPECT_EQ(asn->number, 64500u);
  auto found = city.get();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->country, "Germany");
}

TEST_F(GeoTest, FailedOpenIsRetriedByTheNextCall) {
  fixtures::writeFile("GeoLite2-ASN.mmdb", "");  // present, so never downloaded
  for (int i = 0; i < 2; ++i) {
    auto asn = asnLookup(ip("203.0.113.7"));
    ASSERT_FALSE(asn.ok());
    EXPECT_NE(asn.error().find("GeoLite2-ASN.mmdb"), std::string::npos) << asn.error();
  }
  place("GeoLite2-ASN.mmdb", asnLayout());
  auto asn = asnLookup(ip("203.0.113.7"));
  ASSERT_TRUE(asn.ok()) << asn.error();
  EXPECT_EQ(asn->number, 64500u);
}

TEST_F(GeoTest, DatabaseOfTheOtherKindIsRefusedOnEveryCall) {
  place("GeoLite2-ASN.mmdb", cityLayout());
  place("GeoLite2-City.mmdb", asnLayout());
  for (int i = 0; i < 2; ++i) {
    auto asn = asnLookup(ip("203.0.113.7"));
    ASSERT_FALSE(asn.ok());
    EXPECT_NE(asn.error().find("GeoLite2-City"), std::string::npos) << asn.error();
    auto city = geoLookup(ip("203.0.113.7"));
    ASSERT_FALSE(city.ok());
    EXPECT_NE(city.error().find("GeoLite2-ASN"), std::string::npos) << city.error();
  }
}

TEST_F(GeoTest, UnknownDatabaseTypeKeepsItsHandleAndFailsForGood) {
  place("GeoLite2-City.mmdb", cityLayout("Example-Unknown"));
  auto first = geoLookup(ip("203.0.113.7"));
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().find("Example-Unknown"), std::string::npos) << first.error();

  // The handle was kept: a good file in its place is not opened.
  place("GeoLite2-City.mmdb", cityLayout());
  auto later = geoLookup(ip("203.0.113.7"));
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().find("Example-Unknown"), std::string::npos) << later.error();
}

TEST_F(GeoTest, ProvisioningErrorReachesTheCaller) {
  publish("GeoLite2-ASN", asnLayout());  // the mirror has no City archive
  auto city = geoLookup(ip("203.0.113.7"));
  ASSERT_FALSE(city.ok());
  EXPECT_NE(city.error().find("404"), std::string::npos) << city.error();
  auto asn = asnLookup(ip("203.0.113.7"));
  EXPECT_TRUE(asn.ok()) << asn.error();
  // Still missing: the next cycle asks the mirror again.
  nextCycle();
  EXPECT_FALSE(geoLookup(ip("203.0.113.7")).ok());
  EXPECT_EQ(server_->requests().size(), 3u);
}

// A mirror that fails is asked once per edition in a cycle, however many
// addresses the cycle adds: after the first failure the lookups of that
// edition fail at once, and the next cycle tries again.
TEST_F(GeoTest, FailedProvisioningIsTriedOncePerCycle) {
  publish("GeoLite2-Other", asnLayout());  // starts the mirror; no GeoLite2 archive on it
  const std::string closedPort =
      fixtures::splitLines(fixtures::readFile(mirror_ + "/.closed-port")).at(0);
  DownloadLimits limits;
  limits.connectTimeoutMs = 1000;
  limits.totalTimeoutMs = 2000;
  struct Case {
    const char* title;
    std::string base;
    std::string via;    // the request path's prefix, when the mirror sees one
    std::string error;  // a part of the first failure's text
  };
  const std::vector<Case> cases = {
      {"archives missing", server_->base(), "/", "unexpected HTTP status 404"},
      {"accepted, never answered", server_->base() + "silent/", "/silent/", "timed out"},
      {"headers, then nothing", server_->base() + "stall/", "/stall/", "timed out"},
      {"never accepted", "http://127.0.0.1:" + closedPort + "/", "", "Timeout"},
  };
  const std::string repeated = "provisioning failed earlier in this update cycle";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    useMirror(c.base, limits);
    nextCycle();
    const size_t before = server_->requests().size();
    for (int i = 0; i < 5; ++i) {
      const auto address = ip("203.0.113." + std::to_string(i));
      auto city = geoLookup(address);
      auto asn = asnLookup(address);
      ASSERT_FALSE(city.ok());
      ASSERT_FALSE(asn.ok());
      const std::string& expected = i == 0 ? c.error : repeated;
      EXPECT_NE(city.error().find(expected), std::string::npos) << city.error();
      EXPECT_NE(asn.error().find(expected), std::string::npos) << asn.error();
    }
    auto requests = server_->requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
    if (!c.via.empty()) {
      EXPECT_EQ(requests, (std::vector<std::string>{c.via + "GeoLite2-City.tar.gz",
                                                    c.via + "GeoLite2-ASN.tar.gz"}));
    } else {
      EXPECT_EQ(requests, std::vector<std::string>{});
    }

    nextCycle();
    auto city = geoLookup(ip("203.0.113.9"));
    ASSERT_FALSE(city.ok());
    EXPECT_NE(city.error().find(c.error), std::string::npos) << city.error();
    if (!c.via.empty()) {
      EXPECT_EQ(server_->requests().size(), before + 3);
    }
  }
}

}  // namespace
}  // namespace ipsnare::enrich
