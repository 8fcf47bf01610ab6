// The records file of an inbox commit: what a trap writes for a take and
// what the merger accepts back.
#include "inbox/inbox_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "inbox/inbox_name.hpp"

namespace ipsnare::inbox {
namespace {

trap::QueueAddr record(std::uint32_t address, long long seconds, std::string server = ":2222") {
  return {net::IpAddress::fromV4(address),
          std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), std::move(server)};
}

// One record per address, the first, in arrival order; written back, the
// files read as those records, with their times and servers.
TEST(InboxRecords, KeepTheFirstRecordOfEachAddressAndReadBackAsWritten) {
  const std::uint32_t a = 0xCB007107, b = 0xC6336409;  // 203.0.113.7, 198.51.100.9
  const auto files =
      recordsFiles({record(a, 100), record(b, 101, "[::]:23 x%"), record(a, 102), record(b, 99)});
  ASSERT_EQ(files.files.size(), 1u);
  EXPECT_EQ(files.addresses, 2u);
  EXPECT_TRUE(files.files[0].starts_with(kRecordsHeader));
  auto read = readRecordsFile(files.files[0]);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].IP, net::IpAddress::fromV4(a));
  EXPECT_EQ((*read)[0].Time, record(a, 100).Time);
  EXPECT_EQ((*read)[1].Server, "[::]:23 x%");
  EXPECT_TRUE(recordsFiles({}).files.empty());
}

// A large take is cut into files of about the target size, none over the
// limit the merger reads, with every address once across them.
TEST(InboxRecords, LargeTakesAreCutIntoFilesUnderTheLimit) {
  std::vector<trap::QueueAddr> records;
  const std::string server(200, 'h');
  for (std::uint32_t i = 0; i < 20000; ++i) records.push_back(record(0x0B000000 + i, i, server));
  const auto files = recordsFiles(records);
  ASSERT_GT(files.files.size(), 2u);
  std::size_t total = 0;
  for (const auto& file : files.files) {
    EXPECT_LE(file.size(), kMaxRecordsFileBytes);
    auto read = readRecordsFile(file);
    ASSERT_TRUE(read) << read.error();
    total += read->size();
  }
  EXPECT_EQ(total, 20000u);
  EXPECT_EQ(files.addresses, 20000u);
}

TEST(InboxRecords, AFileWithALineThatIsNoQueuedRecordIsRefusedWhole) {
  const std::string good = "1700000000000000000 203.0.113.7 :2222\n";
  struct Case {
    const char* what;
    std::string content;
    const char* error;
  } cases[] = {
      {"not a record", good + "hello\n", "line 2 of the records file is no record"},
      {"a private peer", good + "1 10.0.0.1 :2222\n", "line 2"},
      {"an IPv6 peer", "1 2001:db8::1 :2222\n", "line 1"},
      {"no final line feed", good + "1 203.0.113.8 :2222", "line 2 of the records file has no"},
      {"over the limit", std::string(kMaxRecordsFileBytes + 1, '#'), "more than"},
  };
  for (const Case& c : cases) {
    auto read = readRecordsFile(c.content);
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.what << ": " << read.error();
  }
  auto comments = readRecordsFile("# a comment\n" + good);
  ASSERT_TRUE(comments) << comments.error();
  EXPECT_EQ(comments->size(), 1u);
}

TEST(InboxName, TheRuleOfInboxNames) {
  for (const char* good : {"traps/a", "traps/eu-west_1.b", "traps/eu/host-7", "traps/A9"})
    EXPECT_TRUE(checkInboxName(good)) << good;
  for (const char* bad :
       {"traps/", "traps", "trap/a", "a", "traps//a", "traps/a/", "traps/.a", "traps/a.",
        "traps/a.lock", "traps/a..b", "traps/a b", "traps/a~1", "traps/-a", "traps/é"})
    EXPECT_FALSE(checkInboxName(bad)) << bad;
  EXPECT_FALSE(checkInboxName("traps/" + std::string(kMaxInboxNameBytes, 'a')));
}

}  // namespace
}  // namespace ipsnare::inbox
