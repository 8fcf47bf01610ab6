// What a real cycle leaves in the counters, scraped over TCP and held
// against what the log says happened: pushes tried and refused, lookups
// failed by source, database downloads by result, and the journal's bytes
// against its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/app_fixture.hpp"
#include "fixtures/archive_writer.hpp"
#include "fixtures/dns_responder.hpp"
#include "fixtures/download_server.hpp"
#include "fixtures/mmdb_writer.hpp"
#include "metrics/metrics_client.hpp"

namespace ipsnare {
namespace {

using namespace fixtures;
using metrics_test::promtoolProblems;
using metrics_test::sampleValue;
using metrics_test::scrapeUntil;

constexpr int kTrapPort = 2362;
constexpr int kMetricsPort = 9467;

class CycleCounts : public AppFixture {
 protected:
  CycleCounts() : AppFixture("robot", "C0unted-PW", kTrapPort) {}

  // The bytes of the journal's files in the working folder.
  std::uint64_t journalFileBytes() const {
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(workDir()))
      if (entry.path().filename().string().rfind("queue.journal", 0) == 0)
        bytes += entry.file_size();
    return bytes;
  }
};

TEST_F(CycleCounts, PushesLookupsAndDownloadsCountAsTheLogTellsThem) {
  startServer();
  createBareRepository(remotes_, "list", "main", {{"list.txt", "192.0.2.1"}});
  server_->setBeforePush(moveOnceCommand());

  // Three addresses; each resolver knows a different number of them: the
  // system resolver two, "Cloudflare" all three, "Google" none, "Yandex"
  // one.
  writeFile(tmp_ / "resolv.conf", "nameserver 127.0.0.11\n");
  const DnsResponder dns(R"({"query_log": ")" + std::string(tmp_ / "dns-queries.log") +
                             R"(", "servers": [
      {"host": "127.0.0.11", "port": 53, "records": {
         "5.113.0.203.in-addr.arpa": ["five.example."],
         "6.113.0.203.in-addr.arpa": ["six.example."]}},
      {"host": "127.0.0.12", "port": 53, "records": {
         "5.113.0.203.in-addr.arpa": ["five.example."],
         "6.113.0.203.in-addr.arpa": ["six.example."],
         "7.113.0.203.in-addr.arpa": ["seven.example."]}},
      {"host": "127.0.0.13", "port": 53, "records": {}},
      {"host": "127.0.0.14", "port": 53, "records": {
         "7.113.0.203.in-addr.arpa": ["seven.example."]}}]})",
                         tmp_.path());

  // The mirror serves the City archive only: one download lands, the ASN
  // one fails (once: the cycle does not ask again).
  std::filesystem::create_directories(tmp_ / "mirror");
  const std::string city = tmp_ / "GeoLite2-City.mmdb";
  writeMmdb(city, cityLayout("203.0.113.0/24", "Testland", "Testville", "12345"));
  writeArchive(tmp_ / "mirror/GeoLite2-City.tar.gz",
               {{"GeoLite2-City_20240101/", "", true},
                {"GeoLite2-City_20240101/GeoLite2-City.mmdb", readFile(city)}});
  const DownloadServer mirror(tmp_ / "mirror");

  auto env = defaultEnv("list.txt");
  env["METRICS_LISTEN"] = "127.0.0.1:" + std::to_string(kMetricsPort);
  // One look at the queue before the knocks, the next one after them all.
  startApp(
      env,
      {"--public-resolvers=127.0.0.12,127.0.0.13,127.0.0.14", "--mirror-base=" + mirror.base()},
      3000);
  waitReady();
  for (const char* address : {"203.0.113.5", "203.0.113.6", "203.0.113.7"}) trap(address);
  ASSERT_TRUE(waitLog("Update complete", 1, 120)) << log();

  const auto answer = scrapeUntil(kMetricsPort, "ipsnare_cycle_duration_seconds_count", 1);
  ASSERT_EQ(answer.status, 200) << log();
  const std::string& text = answer.body;
  EXPECT_EQ(promtoolProblems(text), "") << text;

  const auto logged = [&](const std::string& line) {
    return static_cast<double>(countText(stderrPath(), line));
  };
  const double asnWarnings = logged("Failed to lookup ASN for ");
  struct Case {
    const char* series;
    double fromLog;   // what the log tells
    double expected;  // what this set-up makes happen
  };
  for (const Case& c : std::vector<Case>{
           {"ipsnare_push_attempts_total", logged("Pushing the changes"), 2},
           {"ipsnare_push_refusals_total", logged("Push rejected, retrying the update"), 1},
           // The system resolver's failures are silent: the responder's table.
           {R"(ipsnare_lookup_failures_total{source="system"})", 1, 1},
           {R"(ipsnare_lookup_failures_total{source="cloudflare"})",
            logged("Failed to resolve reverse DNS using Cloduflare for "), 0},
           {R"(ipsnare_lookup_failures_total{source="google"})",
            logged("Failed to resolve reverse DNS using Google for "), 3},
           {R"(ipsnare_lookup_failures_total{source="yandex"})",
            logged("Failed to resolve reverse DNS using Yandex for "), 2},
           {R"(ipsnare_lookup_failures_total{source="city"})", logged("Failed to lookup geo for "),
            0},
           {R"(ipsnare_lookup_failures_total{source="asn"})", asnWarnings, 3},
           {R"(ipsnare_database_downloads_total{result="downloaded"})",
            logged("Extracting GeoLite2-City_20240101/GeoLite2-City.mmdb"), 1},
           {R"(ipsnare_database_downloads_total{result="failed"})",
            asnWarnings - logged("provisioning failed earlier in this update cycle"), 1},
       }) {
    EXPECT_EQ(sampleValue(text, c.series), c.fromLog) << c.series << "\n" << log();
    EXPECT_EQ(c.fromLog, c.expected) << c.series << "\n" << log();
  }
  EXPECT_EQ(mirror.requests().size(), 2u);
  // After the push only the current segment is left, its header alone.
  const std::uint64_t journal = journalFileBytes();
  EXPECT_GT(journal, 0u);
  EXPECT_EQ(sampleValue(text, "ipsnare_journal_bytes"), static_cast<double>(journal)) << text;
}

}  // namespace
}  // namespace ipsnare
