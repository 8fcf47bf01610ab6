// Speed and memory of the list codecs and of the merge.
//
//   blacklist_bench                  Google Benchmark timings
//   blacklist_bench --peak-memory    peak resident memory of each step, each
//                                    measured in a child process of its own
//
// Lists are generated with a fixed seed: about 90% IPv4 addresses, 8% CIDR
// blocks and 2% dotted wildcards. The merge takes queued addresses of which
// a third are covered by the list and some come more than once, and runs as
// the update cycle does: one index for the cycle, one isListed per address,
// an append for every address not covered.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "blacklist/blacklist.hpp"
#include "blacklist/linear_reference.hpp"
#include "blacklist/list_codecs.hpp"
#include "fixtures/proc_status.hpp"

namespace ipsnare::blacklist {
namespace {

constexpr std::uint32_t kSeed = 20261215;

struct Generated {
  structuredBlacklist entries;
  std::vector<net::IpAddress> listedAddresses;  // addresses named by single-address entries
};

std::uint32_t publicAddress(std::mt19937& rng) {
  // first octet 11..222: stays clear of 10/8 and 0/8 without needing care
  return (std::uint32_t{11} + rng() % 212) << 24 | (rng() & 0xffffff);
}

Generated generateList(size_t size) {
  std::mt19937 rng(kSeed);
  Generated out;
  out.entries.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    unsigned roll = rng() % 100;
    net::IpAddress address = net::IpAddress::fromV4(publicAddress(rng));
    std::string text = address.toString();
    if (roll < 90) {
      out.listedAddresses.push_back(address);
      out.entries.push_back(std::move(text));
    } else if (roll < 98) {
      out.entries.push_back(text + "/" + std::to_string(20 + rng() % 13));
    } else {
      auto parts = testing::splitDots(text);
      static constexpr const char* kShapes[] = {"a.b.c.*", "a.b.*.d", "a.*.c.d", "*.b.c.d",
                                                "a.b.*.*"};
      std::string shape = kShapes[rng() % 5], pattern;
      for (char c : shape)
        pattern += c >= 'a' && c <= 'd' ? std::string(parts[c - 'a']) : std::string(1, c);
      out.entries.push_back(std::move(pattern));
    }
  }
  return out;
}

// A third of the queue is covered by the list, the rest is new; one address
// in ten repeats an earlier one of the queue.
std::vector<net::IpAddress> generateQueue(const Generated& list, size_t size) {
  std::mt19937 rng(kSeed + 1);
  std::vector<net::IpAddress> queue;
  queue.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    unsigned roll = rng() % 30;
    if (roll < 3 && !queue.empty())
      queue.push_back(queue[rng() % queue.size()]);
    else if (roll < 13)
      queue.push_back(list.listedAddresses[rng() % list.listedAddresses.size()]);
    else
      queue.push_back(net::IpAddress::fromV4(publicAddress(rng)));
  }
  return queue;
}

size_t mergeWithIndex(structuredBlacklist& entries, const std::vector<net::IpAddress>& queue) {
  BlacklistIndex index(entries);
  size_t added = 0;
  for (const auto& address : queue) {
    auto listed = index.isListed(address);
    if (!listed.ok() || *listed) continue;
    entries.push_back(address.toString());
    index.append(entries.back());
    ++added;
  }
  return added;
}

size_t mergeLinear(structuredBlacklist& entries, const std::vector<net::IpAddress>& queue) {
  size_t added = 0;
  for (const auto& address : queue) {
    auto listed = testing::linearIsListed(entries, address);
    if (!listed.ok() || *listed) continue;
    entries.push_back(address.toString());
    ++added;
  }
  return added;
}

const Generated& millionEntries() {
  static const Generated list = generateList(1'000'000);
  return list;
}

void codecRoundTrip(benchmark::State& state, const char* fileName) {
  std::string content = *encodeBlacklist(fileName, millionEntries().entries);
  for (auto _ : state) {
    auto decoded = decodeBlacklist(fileName, content);
    auto encoded = encodeBlacklist(fileName, *decoded);
    benchmark::DoNotOptimize(encoded.value().data());
  }
  state.counters["file_MB"] = static_cast<double>(content.size()) / 1e6;
}

void codecDecode(benchmark::State& state, const char* fileName) {
  std::string content = *encodeBlacklist(fileName, millionEntries().entries);
  for (auto _ : state) {
    auto decoded = decodeBlacklist(fileName, content);
    benchmark::DoNotOptimize(decoded.value().data());
  }
}

void BM_TextDecode(benchmark::State& state) { codecDecode(state, "list.txt"); }
void BM_JsonDecode(benchmark::State& state) { codecDecode(state, "list.json"); }
void BM_YamlDecode(benchmark::State& state) { codecDecode(state, "list.yaml"); }

void BM_TextDecodeEncode(benchmark::State& state) { codecRoundTrip(state, "list.txt"); }
void BM_JsonDecodeEncode(benchmark::State& state) { codecRoundTrip(state, "list.json"); }
void BM_YamlDecodeEncode(benchmark::State& state) { codecRoundTrip(state, "list.yaml"); }

// YAML that the quick reader declines (hand-written styles) goes through
// yaml-cpp's parser.
void BM_YamlParserDecodeEncode(benchmark::State& state) {
  std::string content = *encodeBlacklist("list.yaml", millionEntries().entries);
  for (auto _ : state) {
    auto decoded = decodeYamlListWithParser(content);
    auto encoded = encodeBlacklist("list.yaml", *decoded);
    benchmark::DoNotOptimize(encoded.value().data());
  }
}

void BM_MergeIndexed(benchmark::State& state) {
  auto queue = generateQueue(millionEntries(), static_cast<size_t>(state.range(0)));
  size_t added = 0;
  structuredBlacklist entries;
  for (auto _ : state) {
    state.PauseTiming();  // the cycle merges into the list it decoded, no copy
    entries = millionEntries().entries;
    state.ResumeTiming();
    added = mergeWithIndex(entries, queue);
  }
  state.counters["added"] = static_cast<double>(added);
}

// The plain scan costs list length x queue length; run it on a short queue
// and scale by the queue length.
void BM_MergeLinear(benchmark::State& state) {
  auto queue = generateQueue(millionEntries(), static_cast<size_t>(state.range(0)));
  size_t added = 0;
  structuredBlacklist entries;
  for (auto _ : state) {
    state.PauseTiming();  // the cycle merges into the list it decoded, no copy
    entries = millionEntries().entries;
    state.ResumeTiming();
    added = mergeLinear(entries, queue);
  }
  state.counters["added"] = static_cast<double>(added);
}

BENCHMARK(BM_TextDecode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonDecode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_YamlDecode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TextDecodeEncode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonDecodeEncode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_YamlDecodeEncode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_YamlParserDecodeEncode)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MergeIndexed)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MergeLinear)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

// Resident set figures of this process, in kB.
long statusKb(const char* field) { return fixtures::procStatusKb("self", field); }

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs step in a child process with the list and its file content ready,
// and prints the peak resident memory during the step.
template <class Step>
void measurePeak(const char* name, const char* fileName, Step step) {
  fixtures::runInChild([&] {
    std::string content;
    {
      Generated list = generateList(1'000'000);
      content = *encodeBlacklist(fileName, list.entries);
    }
    long before = statusKb("VmRSS:");
    resetPeak();
    step(content);
    long peak = statusKb("VmHWM:");
    double fileMb = static_cast<double>(content.size()) / 1e6;
    std::printf(
        "%-26s file %6.1f MB  process peak %7.1f MB (before the step %6.1f MB)  budget 4 x file + "
        "100 = %6.1f MB\n",
        name, fileMb, peak / 1e3, before / 1e3, 4 * fileMb + 100);
  });
}

// What the update cycle does once it has decoded a list over 1 MiB.
void afterDecoding(const std::string& content) {
  if (content.size() > (std::size_t{1} << 20)) malloc_trim(0);
}

int peakMemoryReport() {
  for (const char* fileName : {"list.txt", "list.json", "list.yaml"}) {
    measurePeak((std::string(fileName) + " decode").c_str(), fileName,
                [&](const std::string& content) {
                  auto decoded = decodeBlacklist(fileName, content);
                  benchmark::DoNotOptimize(decoded.value().data());
                });
    measurePeak((std::string(fileName) + " decode+encode").c_str(), fileName,
                [&](const std::string& content) {
                  auto decoded = decodeBlacklist(fileName, content);
                  afterDecoding(content);
                  auto encoded = encodeBlacklist(fileName, *decoded);
                  benchmark::DoNotOptimize(encoded.value().data());
                });
  }
  measurePeak("list.yaml (parser)", "list.yaml", [](const std::string& content) {
    auto decoded = decodeYamlListWithParser(content);
    afterDecoding(content);
    auto encoded = encodeBlacklist("list.yaml", *decoded);
    benchmark::DoNotOptimize(encoded.value().data());
  });
  measurePeak("merge 100k (txt)", "list.txt", [](const std::string& content) {
    auto decoded = decodeBlacklist("list.txt", content);
    afterDecoding(content);
    Generated list{std::move(*decoded), {}};
    for (const auto& entry : list.entries)
      if (auto address = net::IpAddress::parse(entry)) list.listedAddresses.push_back(*address);
    auto queue = generateQueue(list, 100'000);
    benchmark::DoNotOptimize(mergeWithIndex(list.entries, queue));
  });
  return 0;
}

}  // namespace
}  // namespace ipsnare::blacklist

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--peak-memory")
    return ipsnare::blacklist::peakMemoryReport();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
