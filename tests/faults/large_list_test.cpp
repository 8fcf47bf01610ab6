// A list of 1,000,000 entries in each list format: a cycle reads, merges,
// writes and pushes it, and the trapped address lands exactly once, after
// every entry that was there, which all stay as they were.
#include <gtest/gtest.h>

#include <algorithm>

#include "faults/fault_fixture.hpp"

namespace ipsnare::faults {
namespace {

using namespace fixtures;

constexpr std::size_t kEntries = 1'000'000;
constexpr const char* kListedExactly = "203.0.113.9";
constexpr const char* kCoveredByBlock = "198.51.100.4";

// Addresses from 11.0.0.0 on, with a block that covers kCoveredByBlock in
// the middle and kListedExactly as the last entry.
std::vector<std::string> largeList() {
  std::vector<std::string> entries;
  entries.reserve(kEntries);
  for (std::uint32_t i = 0; i < kEntries - 2; ++i) {
    const std::uint32_t a = (11u << 24) + i;
    entries.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                      std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255));
    if (i == kEntries / 2) entries.push_back("198.51.100.0/25");
  }
  entries.push_back(kListedExactly);
  return entries;
}

// Each format written the way its encoder writes it, so the file after the
// cycle must be the file before it with one entry appended.
struct FormatCase {
  const char* name;
  const char* file;
  std::string (*encode)(const std::vector<std::string>& entries);
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

std::string encodeText(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : "\n") + e;
  return out;
}

std::string encodeJson(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (const auto& e : entries) out += (out.size() == 1 ? "\"" : ",\"") + e + "\"";
  return out + "]";
}

std::string encodeYaml(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += "- " + e + "\n";
  return out;
}

class LargeList : public FaultTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LargeList, CycleAddsTheNewAddressExactlyOnce) {
  const FormatCase& c = GetParam();
  auto entries = largeList();
  const std::string before = c.encode(entries);
  startServer();
  createBareRepository(remotes_, "list", "main", {{c.file, before}});
  // A long pause: every connection below falls into one cycle.
  startApp(defaultEnv(c.file), {}, 5000);
  waitReady();
  trap(kAddress);
  trap(kListedExactly);
  trap(kCoveredByBlock);
  trap(kAddress);
  ASSERT_TRUE(waitLog("Update complete", 1, 120)) << log();
  EXPECT_TRUE(running());

  EXPECT_EQ(countText(stderrPath(), "Added 1 new addresses"), 1u) << log();
  EXPECT_EQ(gitOutput(bare(), "log -1 --format=%B main"),
            "Add 1 new addresses\n-------------------------------\n" + std::string(kAddress));
  const std::string after = showFile(bare(), "main", c.file);
  entries.push_back(kAddress);
  const std::string expected = c.encode(entries);
  // Not EXPECT_EQ: a failure would print 15 MB.
  EXPECT_TRUE(after == expected) << "sizes " << after.size() << " and " << expected.size()
                                 << "; the list ends in: "
                                 << after.substr(after.size() -
                                                 std::min<std::size_t>(80, after.size()));
  std::size_t found = 0;
  for (auto pos = after.find(kAddress); pos != std::string::npos;
       pos = after.find(kAddress, pos + 1))
    ++found;
  EXPECT_EQ(found, 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, LargeList,
                         ::testing::Values(FormatCase{"Text", "list.txt", encodeText},
                                           FormatCase{"Json", "list.json", encodeJson},
                                           FormatCase{"Yaml", "list.yaml", encodeYaml}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ipsnare::faults
