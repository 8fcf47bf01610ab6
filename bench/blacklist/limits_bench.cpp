// Peak memory of the list codecs at their limits.
//
//   blacklist_limits_bench [FILTER]
//
// Each case runs in a child process of its own: it makes the list file's
// content, then runs what an update cycle does with it (decode, an index
// and the merge of a full queue of new addresses, encode) while it holds the
// content, and prints the process's peak resident memory during that step.
// The accepted cases are the largest lists of each shape that the limits
// let through, for sizing the service's memory limit; the refused cases are
// hostile lists, whose peak must stay near their size. FILTER picks the
// cases whose name contains it.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "blacklist/blacklist.hpp"
#include "fixtures/proc_status.hpp"

namespace ipsnare::blacklist {
namespace {

// A cycle merges at most one full queue: as many distinct new addresses.
constexpr size_t kQueue = kListAppendRoom;

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Entries of one shape, numbered.
structuredBlacklist numbered(size_t count, const std::function<std::string(std::uint32_t)>& make) {
  structuredBlacklist entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) entries.push_back(make(static_cast<std::uint32_t>(i)));
  return entries;
}

std::string v4Text(std::uint32_t value) { return net::IpAddress::fromV4(value).toString(); }

// Mostly addresses, some CIDR blocks and wildcards, as a real list.
std::string realistic(std::uint32_t i) {
  std::uint32_t value = (11u + (i * 2654435761u >> 24) % 200) << 24 | (i * 40503u & 0xffffff);
  switch (i % 50) {
    case 0:
    case 1:
    case 2:
    case 3: return v4Text(value & 0xffffff00) + "/24";
    case 4: return v4Text(value).substr(0, v4Text(value).rfind('.')) + ".*";
    default: return v4Text(value);
  }
}

std::string hex(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Canonical IPv6 addresses: each a node in the index's IPv6 table.
std::string v6Address(std::uint32_t i) {
  return "2001:db8::" + hex(i >> 16) + ":" + hex(i & 0xffff);
}
// IPv6 blocks of over 15 characters: the text on the heap besides.
std::string v6Block(std::uint32_t i) {
  return "2001:db8:" + hex((i >> 16) | 0x1000) + ":" + hex((i & 0xffff) | 0x1000) + "::/64";
}

long peakKb() { return fixtures::procStatusKb("self", "VmHWM:"); }

// Runs one case in a child: make gives the content (and the file name),
// then the cycle's step runs on it.
void measure(const char* filter, const std::string& name, const std::string& fileName,
             const std::function<std::string()>& make) {
  if (name.find(filter) == std::string::npos) return;
  fixtures::runInChild([&] {
    std::string content = make();
    malloc_trim(0);
    long before = fixtures::procStatusKb("self", "VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    auto start = std::chrono::steady_clock::now();

    std::string outcome;
    auto decoded = decodeBlacklist(fileName, content);
    // As the update cycle does once it has decoded a list over 1 MiB.
    if (content.size() > (std::size_t{1} << 20)) malloc_trim(0);
    if (!decoded) {
      outcome = "refused: " + decoded.error();
    } else {
      structuredBlacklist& entries = *decoded;
      size_t count = entries.size();
      {
        BlacklistIndex index(entries);
        std::mt19937 rng(7);
        for (size_t i = 0; i < kQueue; ++i) {
          // 100.64/10 is not in any generated list
          auto address = net::IpAddress::fromV4(0x64400000u | (rng() & 0x3fffff));
          if (auto listed = index.isListed(address); listed.ok() && !*listed) {
            entries.push_back(address.toString());
            index.append(entries.back());
          }
        }
      }
      auto encoded = encodeBlacklist(fileName, entries);
      outcome = std::to_string(count) + " entries, " +
                (encoded ? "written " + std::to_string(encoded->size() >> 20) + " MiB"
                         : "not written: " + encoded.error());
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "%-44s file %6.1f MiB  peak %7.1f MiB (content and the rest before: %6.1f MiB) %5.1f s  "
        "%s\n",
        name.c_str(), content.size() / 1048576.0, peakKb() / 1024.0, before / 1024.0, seconds,
        outcome.c_str());
  });
}

template <class Encode>
std::function<std::string()> encoded(const char* fileName, Encode entries) {
  return [=] { return encodeBlacklist(fileName, entries()).value(); };
}

}  // namespace
}  // namespace ipsnare::blacklist

int main(int argc, char** argv) {
  using namespace ipsnare::blacklist;
  const char* filter = argc > 1 ? argv[1] : "";
  const size_t n = kMaxListEntries - kQueue;  // room for the queue's additions

  std::printf("Accepted at the limits (decode, index and merge of %zu new addresses, encode):\n",
              kQueue);
  for (const char* file : {"list.txt", "list.json", "list.yaml"}) {
    std::string ext = std::string(file).substr(4);
    measure(filter, "realistic x " + std::to_string(n) + " " + ext, file,
            encoded(file, [=] { return numbered(n, realistic); }));
    measure(filter, "IPv6 addresses x " + std::to_string(n) + " " + ext, file,
            encoded(file, [=] { return numbered(n, v6Address); }));
    measure(filter, "IPv6 blocks x " + std::to_string(n) + " " + ext, file,
            encoded(file, [=] { return numbered(n, v6Block); }));
    measure(filter, "one entry of the file size " + ext, file, [=] {
      // room for the queue's addresses
      std::string entry(kMaxListFileBytes - kQueue * 24, 'x');
      return encodeBlacklist(file, {entry}).value();
    });
  }
  measure(filter, "YAML through the parser x " + std::to_string(n), "list.yaml", [=] {
    return "- ~\n" + encodeBlacklist("list.yaml", numbered(n - 1, realistic)).value();
  });
  measure(filter, "YAML aliases to the decoded-bytes limit", "list.yaml", [] {
    std::string text(kMaxListDecodedBytes / 1024 - 64, 'x');
    return repeat("- &a " + text + "\n- *a\n- *a\n- *a\n", 256);
  });
  measure(filter, "JSON of \"<\" written at 6 bytes each", "list.json",
          [] { return "[\"" + repeat("<", (kMaxListFileBytes - kQueue * 24) / 6) + "\"]"; });

  std::printf("Refused:\n");
  measure(filter, "file one byte over the limit", "list.txt",
          [] { return std::string(kMaxListFileBytes + 1, '#'); });
  measure(filter, "10 million one-letter entries txt", "list.txt",
          [] { return repeat("a\n", 10'000'000); });
  measure(filter, "10 million one-letter entries json", "list.json",
          [] { return "[" + repeat("\"a\",", 10'000'000) + "\"a\"]"; });
  measure(filter, "10 million one-letter entries yaml", "list.yaml",
          [] { return repeat("- a\n", 10'000'000); });
  measure(filter, "10 million one-letter entries yaml flow", "list.yaml",
          [] { return "[a" + repeat(",a", 10'000'000) + "]"; });
  measure(filter, "10 million items yaml flow, parser", "list.yaml",
          [] { return "[&a a" + repeat(",a", 10'000'000) + "]"; });
  measure(filter, "10 million items yaml block, parser", "list.yaml",
          [] { return "- ~\n" + repeat("- a\n", 10'000'000); });
  measure(filter, "1 MiB anchored, 450 aliases", "list.yaml",
          [] { return "- &a " + std::string(1 << 20, 'x') + "\n" + repeat("- *a\n", 450); });
  measure(filter, "128 KiB anchored, 30000 aliases", "list.yaml",
          [] { return "- &a " + std::string(128 << 10, 'x') + "\n" + repeat("- *a\n", 30'000); });
  return 0;
}
