// The pending-queue journal: its line format, what a take, an acknowledgement
// and a put-back leave in the file, the restore of a damaged journal, and a
// disk that fills up.
#include "trap/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "fixtures/memory_file.hpp"
#include "log/log.hpp"
#include "log/log_sink.hpp"
#include "trap/queue.hpp"

namespace ipsnare::trap {
namespace {

using std::chrono::system_clock;

QueueAddr record(const char* ip, const std::string& server = ":2222",
                 long long nanos = 1'765'000'000'123'456'789LL) {
  return QueueAddr{*net::IpAddress::parse(ip),
                   system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
                       std::chrono::nanoseconds(nanos))),
                   server};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch working directory and the log in a memory file, for one test.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ipsnare-journal-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    logFd_ = fixtures::memoryFile().release();
    sink_.emplace(sys::UniqueFd(::dup(logFd_)));
    log::setLogLevel(log::LogLevel::Trace);
  }
  void TearDown() override {
    sink_.reset();
    ::close(logFd_);
    std::filesystem::remove_all(dir_);
  }

  std::string path() const { return dir_ + "/queue.journal"; }
  JournalOptions options() const { return JournalOptions{path(), std::chrono::milliseconds(50)}; }

  std::string log() const { return fixtures::readWhole(logFd_); }
  std::size_t countInLog(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  std::string dir_;
  int logFd_ = -1;
  std::optional<log::ScopedLogSink> sink_;
};

std::vector<std::string> servers(const std::vector<QueueAddr>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.IP.toString() + "|" + r.Server);
  return out;
}

TEST(JournalLine, EveryRecordReadsBackAsItWasWritten) {
  const std::vector<QueueAddr> cases = {
      record("203.0.113.7", ":2222"),
      record("198.51.100.9", "", 0),
      record("192.0.2.1", "[::1]:22"),
      record("192.0.2.2", "a b%c\n\t\x01\x7f\xff\"'#"),
      record("2001:db8::1", "host:ssh", 42),
  };
  for (const QueueAddr& r : cases) {
    const std::string line = journalLine(r);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    const auto back = parseJournalLine(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->IP, r.IP);
    EXPECT_EQ(back->Time, r.Time);
    EXPECT_EQ(back->Server, r.Server) << line;
  }
}

TEST(JournalLine, DamagedLinesAreRefused) {
  for (const char* line : {"", "garbage", "123 203.0.113.7", "x 203.0.113.7 :1",
                           "-5 203.0.113.7 :1", "123 203.0.113.777 :1", "123 203.0.113.7 a b",
                           "123 203.0.113.7 %4", "123 203.0.113.7 %zz", "99999999999999999999 1.2.3.4 :1",
                           "123  :1"}) {
    EXPECT_FALSE(parseJournalLine(line)) << line;
  }
}

TEST_F(JournalTest, TakenRecordsStayUntilAcknowledgedAndPutBackOnesAreTakenAgain) {
  Journal journal(options());
  PendingQueue queue({}, &journal);
  EXPECT_EQ(queue.restore(), 0u);
  queue.enqueueAddr(record("203.0.113.1"));
  queue.enqueueAddr(record("203.0.113.2"));
  auto taken = queue.takeQueue();
  ASSERT_EQ(taken.size(), 2u);
  queue.enqueueAddr(record("203.0.113.3"));  // arrives while the cycle runs

  // The cycle could not push: its records wait again, ahead of the new one.
  queue.putBack(std::move(taken));
  EXPECT_TRUE(queue.testAndLowerQueueUpdated());
  taken = queue.takeQueue();
  EXPECT_EQ(servers(taken), (std::vector<std::string>{"203.0.113.1|:2222", "203.0.113.2|:2222",
                                                      "203.0.113.3|:2222"}));
  EXPECT_EQ(readFile(path()), std::string(kJournalHeader) + journalLine(record("203.0.113.1")) +
                                  journalLine(record("203.0.113.2")) +
                                  journalLine(record("203.0.113.3")));

  queue.enqueueAddr(record("203.0.113.4"));
  queue.acknowledgeTake();
  EXPECT_EQ(readFile(path()), std::string(kJournalHeader) + journalLine(record("203.0.113.4")));
  taken = queue.takeQueue();
  queue.acknowledgeTake();
  EXPECT_EQ(readFile(path()), std::string(kJournalHeader));
}

TEST_F(JournalTest, RecordsOverTheCapsAreNeitherQueuedNorJournaled) {
  Journal journal(options());
  PendingQueue queue({2, 2}, &journal);
  queue.restore();
  for (const char* ip : {"203.0.113.1", "203.0.113.1", "203.0.113.1", "203.0.113.2", "203.0.113.3"})
    queue.enqueueAddr(record(ip));
  const std::string text = readFile(path());
  EXPECT_EQ(text, std::string(kJournalHeader) + journalLine(record("203.0.113.1")) +
                      journalLine(record("203.0.113.1")) + journalLine(record("203.0.113.2")));
}

TEST_F(JournalTest, RestoreKeepsTheValidRecordsOfADamagedJournalAndWarnsOnce) {
  {
    std::ofstream out(path(), std::ios::binary);
    out << kJournalHeader << journalLine(record("203.0.113.1", ":1", 1000))
        << "not a record\n"
        << journalLine(record("198.51.100.2", "", 2000)) << "\x01\x02\xff\n"
        << "1765000000 203.0.113.9 :c";  // cut short by the end of the process
  }
  Journal journal(options());
  PendingQueue queue({}, &journal);
  EXPECT_EQ(queue.restore(), 2u);
  EXPECT_EQ(countInLog("Skipped 3 damaged lines of the journal"), 1u) << log();
  EXPECT_EQ(countInLog("Restored 2 queued connections from the journal"), 1u) << log();
  EXPECT_TRUE(queue.testAndLowerQueueUpdated());
  const auto taken = queue.takeQueue();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].Time, record("203.0.113.1", ":1", 1000).Time);
  EXPECT_EQ(servers(taken), (std::vector<std::string>{"203.0.113.1|:1", "198.51.100.2|"}));
  // The journal now holds exactly what was restored.
  EXPECT_EQ(readFile(path()), std::string(kJournalHeader) +
                                  journalLine(record("203.0.113.1", ":1", 1000)) +
                                  journalLine(record("198.51.100.2", "", 2000)));
}

TEST_F(JournalTest, AJournalThatCannotBeOpenedLeavesTheQueueWorkingFromMemory) {
  std::filesystem::create_directory(path());  // a folder where the file should be
  Journal journal(options());
  PendingQueue queue({}, &journal);
  EXPECT_EQ(queue.restore(), 0u);
  queue.enqueueAddr(record("203.0.113.1"));
  EXPECT_EQ(queue.takeQueue().size(), 1u);
  EXPECT_EQ(countInLog("Cannot open the journal"), 1u) << log();
}

// A full disk: each failure is warned about once per take; the records stay
// in memory, and the file holds only whole lines.
TEST_F(JournalTest, AFullDiskWarnsOncePerTakeAndTrappingGoesOn) {
  if (std::getenv("IPSNARE_NETNS") == nullptr) GTEST_SKIP() << "mounts a tmpfs in its namespace";
  ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4k"), 0) << std::strerror(errno);
  {
    Journal journal(options());
    PendingQueue queue({}, &journal);
    for (int i = 0; i < 200; ++i)
      queue.enqueueAddr(record(("203.0.113." + std::to_string(i)).c_str()));
    EXPECT_EQ(countInLog("Cannot write the journal"), 1u) << log();
    EXPECT_EQ(queue.takeQueue().size(), 200u);
    queue.enqueueAddr(record("198.51.100.1"));
    EXPECT_EQ(countInLog("Cannot write the journal"), 2u) << log();
    const std::string text = readFile(path());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
  }
  ::umount(dir_.c_str());
}

}  // namespace
}  // namespace ipsnare::trap
