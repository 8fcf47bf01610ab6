// What ipsnare export costs at a million entries: a list of 1,000,000
// entries (mostly single addresses, with CIDR blocks, trailing wildcards
// and a share of wildcards with a "*" in the middle) in each list format,
// exported to each form by the real binary; then the time and memory that
// nft -f and ipset restore take to load the sets. Prints the prefixes
// before and after aggregation, the export's time and its peak resident
// size (goal: under 2 s and 200 MB).
//
//   tests/netns-exec build/bench/export/export_bench [ENTRIES]
//
// The loads need root in a network namespace of the run's own (they change
// the firewall); elsewhere only the exports run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fixtures/test_namespace.hpp"
#include "fixtures/test_process.hpp"

namespace {

using namespace ipsnare::fixtures;
using Clock = std::chrono::steady_clock;

std::vector<std::string> makeList(std::size_t count) {
  std::mt19937 random(7);
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const auto first = [&] {
    for (;;)
      if (const int a = pick(1, 223); a != 10 && a != 127) return std::to_string(a);
  };
  const auto octet = [&] { return std::to_string(pick(0, 255)); };
  std::vector<std::string> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int kind = pick(0, 999);
    if (kind < 940)  // 94 % single addresses
      entries.push_back(first() + "." + octet() + "." + octet() + "." + octet());
    else if (kind < 990)  // 5 % CIDR blocks, /16 to /30
      entries.push_back(first() + "." + octet() + "." + octet() + "." + octet() + "/" +
                        std::to_string(pick(16, 30)));
    else if (kind < 999)  // 0.9 % trailing wildcards
      entries.push_back(first() + "." + octet() + (pick(0, 1) ? "." + octet() + ".*" : ".*.*"));
    else  // 0.1 % a "*" in the middle: 256 prefixes each
      entries.push_back(first() + ".*." + octet() + "." + octet());
  }
  return entries;
}

std::string asText(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "\n" : "") + entries[i];
  return out;
}
std::string asJson(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ",\"" : "\"") + entries[i] + "\"";
  return out + "]";
}
std::string asYaml(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& entry : entries) out += "- " + entry + "\n";
  return out;
}

struct Timed {
  int status = -1;
  double seconds = 0;
  double peakMb = 0;
};

Timed timed(const std::vector<std::string>& argv, const std::string& dir, const std::string& out,
            const std::string& err) {
  const auto start = Clock::now();
  TestProcess process(argv, {}, dir, out, err);
  Timed result;
  result.status = process.exitCode(std::chrono::minutes(30));
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.peakMb = process.peakKib() / 1024.0;
  return result;
}

// "N entries, M prefixes before aggregation, K in the set"
std::string summary(const std::string& err) {
  const auto at = err.find("ipsnare export: ");
  if (at == std::string::npos) return "(no summary: " + err + ")";
  std::string line = err.substr(at + 16);
  return line.substr(0, line.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  TempDir tmp;
  const std::vector<std::string> entries = makeList(count);
  writeFile(tmp / "list.txt", asText(entries));
  writeFile(tmp / "list.json", asJson(entries));
  writeFile(tmp / "list.yaml", asYaml(entries));
  const bool loads = inTestNamespace() && ::geteuid() == 0;

  std::printf("%zu entries\n\n%-10s %-6s %8s %8s  %s\n", count, "list", "form", "seconds",
              "peak MB", "entries, prefixes");
  for (const char* list : {"list.txt", "list.json", "list.yaml"}) {
    for (const char* form : {"cidr", "nft", "ipset"}) {
      const std::string out = tmp / (std::string("set.") + form);
      const Timed run =
          timed({IPSNARE_BINARY_DIR "/ipsnare", "export", std::string("--to=") + form, tmp / list},
                tmp.path(), out, tmp / "export.err");
      std::printf("%-10s %-6s %8.2f %8.1f  %s%s\n", list, form, run.seconds, run.peakMb,
                  summary(readFile(tmp / "export.err")).c_str(), run.status == 0 ? "" : "  FAILED");
    }
  }
  if (!loads) {
    std::printf("\n(loads skipped: run as root under tests/netns-exec)\n");
    return 0;
  }
  std::printf("\n%-24s %8s %8s\n", "load", "seconds", "peak MB");
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } tools[] = {
      {"nft -f (first)", {"/usr/sbin/nft", "-f", tmp / "set.nft"}},
      {"nft -f (replacing)", {"/usr/sbin/nft", "-f", tmp / "set.nft"}},
      {"ipset restore (first)", {"/usr/sbin/ipset", "restore", "-file", tmp / "set.ipset"}},
      {"ipset restore (replacing)", {"/usr/sbin/ipset", "restore", "-file", tmp / "set.ipset"}},
  };
  for (const auto& tool : tools) {
    const Timed run = timed(tool.argv, tmp.path(), tmp / "load.out", tmp / "load.err");
    std::printf("%-24s %8.2f %8.1f%s\n", tool.name, run.seconds, run.peakMb,
                run.status == 0 ? "" : ("  FAILED: " + readFile(tmp / "load.err")).c_str());
  }
  return 0;
}
