// Cost of the report's database lookups once both databases are open: one
// geoLookup + asnLookup pair is two status checks and two searches.
// Needs perl with MaxMind::DB::Writer (scripts/deps) to write its databases.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "enrich/enrich.hpp"
#include "enrich/geo.hpp"
#include "enrich/provision.hpp"
#include "enrich/reverse_dns.hpp"

namespace {

using namespace ipsnare;

// A City and an ASN database with 4096 /24 networks each, about the depth of
// the real trees for IPv4.
void writeDatabases(const std::string& dir) {
  std::string cityRecords, asnRecords;
  for (int i = 0; i < 4096; ++i) {
    std::string net = std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".0.0/24";
    if (i) cityRecords += ",", asnRecords += ",";
    cityRecords += R"({"network":")" + net + R"(","data":{"country":{"names":{"en":"Country )" +
                   std::to_string(i % 200) + R"("}},"city":{"names":{"en":"City )" +
                   std::to_string(i) + R"("}},"postal":{"code":")" + std::to_string(10000 + i) +
                   R"("}}})";
    asnRecords += R"({"network":")" + net + R"(","data":{"autonomous_system_number":)" +
                  std::to_string(64512 + i) + R"(,"autonomous_system_organization":"Org )" +
                  std::to_string(i) + R"("}})";
  }
  const std::string city =
      R"({"database_type":"GeoLite2-City","types":{"country":"map","city":"map","postal":"map",)"
      R"("names":"map","en":"utf8_string","code":"utf8_string"},"records":[)" +
      cityRecords + "]}";
  const std::string asn =
      R"({"database_type":"GeoLite2-ASN","types":{"autonomous_system_number":"uint32",)"
      R"("autonomous_system_organization":"utf8_string"},"records":[)" +
      asnRecords + "]}";
  const std::string script = std::string(IPSNARE_SOURCE_DIR) + "/tests/enrich/write_mmdb.pl";
  for (auto [file, layout] : {std::pair{"GeoLite2-City", city}, std::pair{"GeoLite2-ASN", asn}}) {
    std::string layoutPath = dir + "/" + file + ".json";
    std::ofstream(layoutPath) << layout;
    std::string cmd = "perl '" + script + "' '" + dir + "/" + file + ".mmdb' '" + layoutPath + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("writing " + std::string(file));
  }
}

void BM_GeoAndAsnLookupPair(benchmark::State& state) {
  auto address = net::IpAddress::fromV4(16, 7, 0, 9);
  // A missing database must never send the benchmark to the real mirror.
  enrich::ProvisionSettings settings;
  settings.mirrorBase = "http://127.0.0.1:1/";
  enrich::GeoDatabases databases(settings);
  for (auto _ : state) {
    auto city = databases.geoLookup(address);
    auto asn = databases.asnLookup(address);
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
