// The pending-queue journal: its line format, what a take, an acknowledgement
// and a put-back leave in the segments, takers and appenders at once, the
// restore of damaged, hostile and huge journals, deferred pushes under a
// flood, and a disk that fills up.
#include "trap/journal.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures/memory_file.hpp"
#include "fixtures/proc_status.hpp"
#include "log/log.hpp"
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

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The record lines of the journal at `path` as a restore reads them: the
// file of the earlier release, then the segments in order (regular files
// only).
std::string journalRecords(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path base(path);
  std::map<std::uint64_t, std::string> segments;
  for (const auto& entry : fs::directory_iterator(base.parent_path())) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = base.filename().string() + ".";
    if (name.rfind(prefix, 0) == 0 && entry.is_regular_file() && !entry.is_symlink())
      segments[std::stoull(name.substr(prefix.size()))] = entry.path().string();
  }
  std::string all;
  if (fs::is_regular_file(fs::symlink_status(base))) all += readFile(path);
  for (const auto& [number, file] : segments) all += readFile(file);
  std::string records;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') records += line + "\n";
  return records;
}

std::string linesOf(const std::vector<QueueAddr>& records) {
  std::string out;
  for (const auto& r : records) out += journalLine(r);
  return out;
}

// Runs `body` in a forked child and waits at most `limit` for it; answers
// its exit status, or nothing when it had to be killed.
template <class Body>
std::optional<int> runChildWithin(std::chrono::seconds limit, Body body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A scratch working directory and the log in a memory file, for one test.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ipsnare-journal-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    char outside[] = "/tmp/ipsnare-outside-XXXXXX";
    outside_ = ::mkdtemp(outside);
    sink_.emplace();
    log::setLogLevel(log::LogLevel::Trace);
  }
  void TearDown() override {
    sink_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(outside_);
  }

  std::string path() const { return dir_ + "/queue.journal"; }
  JournalOptions options() const { return JournalOptions{path(), std::chrono::milliseconds(50)}; }

  std::string log() const { return sink_->text(); }
  std::size_t countInLog(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  std::string dir_, outside_;
  std::optional<fixtures::CapturedLog> sink_;
};

std::vector<std::string> servers(const std::vector<QueueAddr>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.IP.toString() + "|" + r.Server);
  return out;
}

TEST(JournalLine, EveryRecordReadsBackAsItWasWritten) {
  // The exact text too: journals already on disk were written this way.
  const struct {
    QueueAddr record;
    std::string line;
  } cases[] = {
      {record("203.0.113.7", ":2222"), "1765000000123456789 203.0.113.7 :2222\n"},
      {record("198.51.100.9", "", 0), "0 198.51.100.9 \n"},
      {record("1.0.255.10", "0.0.0.0:22", 7), "7 1.0.255.10 0.0.0.0:22\n"},
      {record("192.0.2.1", "[::1]:22"), "1765000000123456789 192.0.2.1 [::1]:22\n"},
      {record("192.0.2.2", "a b%c\n\t\x01\x7f\xff\"'#"),
       "1765000000123456789 192.0.2.2 a%20b%25c%0A%09%01%7F%FF\"'#\n"},
      {record("2001:db8::1", "host:ssh", 42), "42 2001:db8::1 host:ssh\n"},
  };
  for (const auto& c : cases) {
    const QueueAddr& r = c.record;
    const std::string line = journalLine(r);
    EXPECT_EQ(line, c.line);
    const auto back = parseJournalLine(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->IP, r.IP);
    EXPECT_EQ(back->Time, r.Time);
    EXPECT_EQ(back->Server, r.Server) << line;
  }
}

TEST(JournalLine, DamagedLinesAreRefused) {
  for (const char* line :
       {"", "garbage", "123 203.0.113.7", "x 203.0.113.7 :1", "-5 203.0.113.7 :1",
        "123 203.0.113.777 :1", "123 203.0.113.7 a b", "123 203.0.113.7 %4", "123 203.0.113.7 %zz",
        "99999999999999999999 1.2.3.4 :1", "123  :1"}) {
    EXPECT_FALSE(parseJournalLine(line)) << line;
  }
}

TEST(JournalLine, RecordsTheListenerWouldNotQueueAreNotRestorable) {
  const std::string longest(1075, 'h');
  struct Case {
    QueueAddr record;
    bool restorable;
  } cases[] = {
      {record("203.0.113.7"), true},
      {record("100.64.0.1"), true},
      {record("203.0.113.7", longest), true},
      {record("127.0.0.1"), false},
      {record("169.254.169.254"), false},
      {record("224.0.0.1"), false},
      {record("10.1.2.3"), false},
      {record("192.168.7.7"), false},
      {record("172.16.0.1"), false},
      {record("0.0.0.0"), false},
      {record("::1"), false},
      {record("fd00::5"), false},
      {record("2001:db8::1"), false},
      {record("203.0.113.7", longest + "h"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isRestorableRecord(c.record), c.restorable)
        << c.record.IP.toString() << " " << c.record.Server.size();
}

TEST_F(JournalTest, TakenRecordsStayUntilAcknowledgedAndPutBackOnesAreTakenAgain) {
  Journal journal(options());
  PendingQueue queue({}, &journal);
  EXPECT_EQ(queue.restore(), 0u);
  EXPECT_EQ(countInLog("Restored"), 0u) << "nothing to say when nothing was restored";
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
  EXPECT_EQ(journalRecords(path()), linesOf(taken));

  queue.enqueueAddr(record("203.0.113.4"));
  queue.acknowledgeTake();
  EXPECT_EQ(journalRecords(path()), journalLine(record("203.0.113.4")));
  taken = queue.takeQueue();
  queue.acknowledgeTake();
  EXPECT_EQ(journalRecords(path()), "");
  // What is left: the current segment and the one made for the next take.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(JournalTest, RecordsOverTheCapsAreNeitherQueuedNorJournaled) {
  Journal journal(options());
  PendingQueue queue({2, 2}, &journal);
  queue.restore();
  for (const char* ip : {"203.0.113.1", "203.0.113.1", "203.0.113.1", "203.0.113.2", "203.0.113.3"})
    queue.enqueueAddr(record(ip));
  EXPECT_EQ(journalRecords(path()), journalLine(record("203.0.113.1")) +
                                        journalLine(record("203.0.113.1")) +
                                        journalLine(record("203.0.113.2")));
}

// A journal of the earlier release's single file, damaged: the valid records
// come back with their time and server, in a segment of their own, and the
// old file goes once they are on disk.
TEST_F(JournalTest, RestoreKeepsTheValidRecordsOfADamagedJournalAndWarnsOnce) {
  writeFile(path(), std::string(kJournalHeader) + journalLine(record("203.0.113.1", ":1", 1000)) +
                        "not a record\n" + journalLine(record("198.51.100.2", "", 2000)) +
                        "\x01\x02\xff\n" +
                        "1765000000 203.0.113.9 :c");  // cut short by the end of the process
  {
    Journal journal(options());
    PendingQueue queue({}, &journal);
    EXPECT_EQ(queue.restore(), 2u);
    EXPECT_EQ(countInLog("Skipped 3 damaged lines of the journal " + path()), 1u) << log();
    EXPECT_EQ(countInLog("Restored 2 queued connections from the journal"), 1u) << log();
    EXPECT_TRUE(queue.testAndLowerQueueUpdated());
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(journalRecords(path()), journalLine(record("203.0.113.1", ":1", 1000)) +
                                          journalLine(record("198.51.100.2", "", 2000)));
    const auto taken = queue.takeQueue();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].Time, record("203.0.113.1", ":1", 1000).Time);
    EXPECT_EQ(servers(taken), (std::vector<std::string>{"203.0.113.1|:1", "198.51.100.2|"}));
    queue.putBack(std::move(taken));
    queue.enqueueAddr(record("203.0.113.5"));
  }
  // A second start reads the segments in order.
  Journal journal(options());
  PendingQueue queue({}, &journal);
  EXPECT_EQ(queue.restore(), 3u);
  EXPECT_EQ(servers(queue.takeQueue()),
            (std::vector<std::string>{"203.0.113.1|:1", "198.51.100.2|", "203.0.113.5|:2222"}));
}

// Whatever stands where a journal file should be, the trap starts at once,
// writes nothing outside its folder, leaves what it cannot read as it is,
// and journals what it traps next in a new segment.
TEST_F(JournalTest, HostileAndUnreadableJournalsNeverStopTheStart) {
  const std::string target = outside_ + "/target";
  const std::string segment1 = path() + ".1";
  const std::string validLine = journalLine(record("203.0.113.7", ":22"));
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string warning;  // empty: none
    int restored;
    std::function<void()> check;  // what must stay as it was
    bool asNobody = false;
    bool journals = true;  // what is trapped next reaches a segment
  };
  auto outsideFiles = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(outside_))
      files[entry.path().string()] = readFile(entry.path());
    return files;
  };
  auto unchanged = [&](const std::string& file, const std::string& content) {
    return [=] { EXPECT_EQ(readFile(file), content) << file; };
  };
  const std::string notQueued = std::string(kJournalHeader) + journalLine(record("10.1.2.3")) +
                                journalLine(record("::1")) + journalLine(record("fd00::5")) +
                                journalLine(record("192.168.7.7")) +
                                journalLine(record("0.0.0.0")) + "1765000000 not-an-address :1\n" +
                                journalLine(record("203.0.113.8", std::string(2000, 's'))) +
                                std::string(200000, 'x') + "\n" + validLine;
  const Case cases[] = {
      {"root-owned and unreadable",
       [&] {
         writeFile(path(), std::string(kJournalHeader) + validLine);
         ::chmod(path().c_str(), 0600);
         passwd* nobody = ::getpwnam("nobody");
         ASSERT_NE(nobody, nullptr);
         ASSERT_EQ(::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       "Cannot read the journal " + path() +
           ": Permission denied; its records are kept on disk and not restored",
       0, unchanged(path(), std::string(kJournalHeader) + validLine), true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); },
       "Cannot read the journal " + path() + ": not a regular file", 0,
       [&] {
         struct stat info {};
         ASSERT_EQ(::lstat(path().c_str(), &info), 0);
         EXPECT_TRUE(S_ISFIFO(info.st_mode));
       }},
      {"a link to a file outside",
       [&] {
         writeFile(target, std::string(kJournalHeader) + validLine);
         std::filesystem::create_symlink(target, path());
       },
       "Cannot read the journal " + path() + ": a symbolic link", 0,
       [&] {
         EXPECT_TRUE(std::filesystem::is_symlink(path()));
         EXPECT_EQ(readFile(target), std::string(kJournalHeader) + validLine);
       }},
      {"a dangling link as a segment", [&] { std::filesystem::create_symlink(target, segment1); },
       "Cannot read the journal " + segment1 + ": a symbolic link", 0,
       [&] {
         EXPECT_TRUE(std::filesystem::is_symlink(segment1));
         EXPECT_FALSE(std::filesystem::exists(target));
       }},
      {"a folder", [&] { std::filesystem::create_directory(path()); },
       "Cannot read the journal " + path() + ": not a regular file", 0,
       [&] { EXPECT_TRUE(std::filesystem::is_directory(path())); }},
      {"records the listener would not queue, an over-long server and line",
       [&] { writeFile(path(), notQueued); }, "Skipped 7 damaged lines of the journal " + path(), 1,
       [] {}},
      {"a folder the process cannot write, holding a journal",
       [&] {
         writeFile(path(), std::string(kJournalHeader) + validLine);
         ::chmod(path().c_str(), 0644);
       },
       "Cannot open the journal " + path() +
           ".1: Permission denied; queued addresses are kept in memory only",
       1, unchanged(path(), std::string(kJournalHeader) + validLine), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asNobody && ::getuid() != 0) {
      std::cerr << "skipped: needs root to run as another user\n";
      continue;
    }
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(outside_);
    std::filesystem::create_directory(dir_);
    std::filesystem::create_directory(outside_);
    const std::size_t logBefore = log().size();
    c.make();
    const auto outsideBefore = outsideFiles();
    const auto status = runChildWithin(std::chrono::seconds(20), [&] {
      if (c.asNobody) {
        passwd* nobody = ::getpwnam("nobody");
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
            ::setuid(nobody->pw_uid) != 0)
          return 100;
      }
      Journal journal(options());
      PendingQueue queue({}, &journal);
      const auto restored = queue.restore();
      queue.enqueueAddr(record("198.51.100.99"));
      return static_cast<int>(restored);
    });
    ASSERT_TRUE(status.has_value()) << "the restore hung";
    EXPECT_EQ(*status, c.restored);
    const std::string out = log().substr(logBefore);
    if (!c.warning.empty()) {
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    }
    c.check();
    EXPECT_EQ(outsideFiles(), outsideBefore) << "something was written outside";
    // The trap went on in a new segment beside what it left, or from memory.
    const std::string records = journalRecords(path());
    EXPECT_EQ(records.find(journalLine(record("198.51.100.99"))) != std::string::npos, c.journals)
        << records;
  }
}

// Records an earlier release queued from this host or its link: dropped
// with one warning, the rest restored in order; 100.64/10 is no such range.
TEST_F(JournalTest, RecordsOfThisHostOrItsLinkAreDroppedAtRestore) {
  const std::vector<const char*> dropped = {"127.0.0.1", "127.255.0.9",    "169.254.169.254",
                                            "0.0.0.0",   "0.1.2.3",        "224.0.0.251",
                                            "240.0.0.1", "255.255.255.255"};
  std::string content(kJournalHeader);
  content += journalLine(record("203.0.113.1"));
  for (const char* ip : dropped) content += journalLine(record(ip));
  content += journalLine(record("100.64.0.1"));
  writeFile(path() + ".1", content);
  Journal journal(options());
  PendingQueue queue({}, &journal);
  EXPECT_EQ(queue.restore(), 2u);
  const std::string kept = journalLine(record("203.0.113.1")) + journalLine(record("100.64.0.1"));
  EXPECT_EQ(linesOf(queue.takeQueue()), kept);
  EXPECT_EQ(journalRecords(path()), kept);
  EXPECT_EQ(countInLog("Dropped 8 records of peers on this host or its link from the journal " +
                       path() + "\""),
            1u)
      << log();
  EXPECT_EQ(countInLog("damaged"), 0u) << log();
}

// Appenders and a taker that acknowledges or puts back at random, with the
// sync thread running: every record is pushed once or still waits, and the
// journal holds exactly what waits.
TEST_F(JournalTest, AppendersAndATakerLoseAndDuplicateNothing) {
  Journal journal(JournalOptions{path(), std::chrono::milliseconds(1)});
  PendingQueue queue({}, &journal);
  queue.restore();
  constexpr int kThreads = 4;
  constexpr std::uint32_t kEach = 3000;
  std::atomic<int> running{kThreads};
  std::multiset<std::uint32_t> pushed;
  std::jthread taker([&] {
    std::mt19937 random(7);
    while (running.load() > 0) {
      auto taken = queue.takeQueue();
      if (random() % 3 == 0) {
        queue.putBack(std::move(taken));
      } else {
        for (const auto& r : taken) pushed.insert(r.IP.v4Value());
        queue.acknowledgeTake();
      }
      std::this_thread::yield();
    }
  });
  {
    std::vector<std::jthread> appenders;
    for (int t = 0; t < kThreads; ++t)
      appenders.emplace_back([&, t] {
        for (std::uint32_t i = 0; i < kEach; ++i)
          queue.enqueueAddr(
              QueueAddr{net::IpAddress::fromV4((static_cast<std::uint32_t>(t + 1) << 24) | i),
                        system_clock::now(), ":2222"});
        running.fetch_sub(1);
      });
  }
  taker.join();
  const auto waiting = queue.takeQueue();  // out, not acknowledged
  std::multiset<std::uint32_t> all = pushed;
  for (const auto& r : waiting) all.insert(r.IP.v4Value());
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kEach);
  EXPECT_EQ(std::set<std::uint32_t>(all.begin(), all.end()).size(), all.size()) << "duplicates";
  EXPECT_EQ(journalRecords(path()), linesOf(waiting));
}

// A journal far larger than the caps is read as a stream: memory stays near
// the queue's own bound, the kept records are those the caps let in, and
// the loss is said once.
TEST_F(JournalTest, AHugeJournalIsRestoredInBoundedMemory) {
  constexpr std::uint32_t kLines = 400'000;  // about 17 MB
  {
    std::ofstream out(path(), std::ios::binary);
    out << kJournalHeader;
    std::string block;
    for (std::uint32_t i = 0; i < kLines; ++i) {
      block += journalLine(QueueAddr{net::IpAddress::fromV4(0x01000000 + i / 2),
                                     system_clock::time_point(), ":2222"});
      if (block.size() > (1 << 20)) {
        out << block;
        block.clear();
      }
    }
    out << block;
  }
  const auto status = runChildWithin(std::chrono::seconds(300), [&] {
    const long before = fixtures::procStatusKb("self", "VmHWM:");
    std::size_t restored;
    {
      Journal journal(options());
      PendingQueue queue({8, 1000, 1000}, &journal);
      restored = queue.restore();
    }
    const long grown = fixtures::procStatusKb("self", "VmHWM:") - before;
    if (restored != 2000) return 1;
    if (!fixtures::kSanitized && grown > 12 * 1024) return 2;
    return 0;
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << "1: wrong count, 2: memory grew with the file";
  EXPECT_EQ(countInLog("Queue full, dropped more than 1000 addresses"), 1u) << log();
  EXPECT_EQ(countInLog("Queue full"), 1u);
  EXPECT_EQ(countInLog("Restored 2000 queued connections from the journal"), 1u);
  std::string records = journalRecords(path());
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2000);
}

// A remote that keeps refusing while a flood goes on: each cycle puts its
// records back; queue and journal never hold more than the caps allow.
TEST_F(JournalTest, DeferredPushesUnderAFloodStayWithinTheCaps) {
  Journal journal(options());
  const QueueLimits limits{2, 100};
  PendingQueue queue(limits, &journal);
  queue.restore();
  std::uint32_t next = 0x01000000;
  auto flood = [&] {
    for (int i = 0; i < 300; ++i, ++next)
      for (int times = 0; times < 3; ++times)
        queue.enqueueAddr(QueueAddr{net::IpAddress::fromV4(next), system_clock::now(), ":1"});
  };
  flood();
  std::vector<QueueAddr> first;
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(cycle);
    auto taken = queue.takeQueue();
    if (cycle == 0) first = taken;
    flood();  // while the cycle tries to push
    queue.putBack(std::move(taken));
    const std::string records = journalRecords(path());
    const auto lines = std::count(records.begin(), records.end(), '\n');
    EXPECT_LE(lines, 200);
    EXPECT_EQ(static_cast<std::size_t>(lines), queue.stats().waiting);
  }
  // Put back first: the records of the first take still lead.
  auto last = queue.takeQueue();
  ASSERT_GE(last.size(), first.size());
  EXPECT_EQ(linesOf(std::vector<QueueAddr>(last.begin(), last.begin() + first.size())),
            linesOf(first));
  EXPECT_GE(countInLog("Queue full, dropped"), 5u);
}

// A full disk: each failure is warned about once per take; the records stay
// in memory, and the segment holds only whole lines.
TEST_F(JournalTest, AFullDiskWarnsOncePerTakeAndTrappingGoesOn) {
  if (std::getenv("IPSNARE_NETNS") == nullptr) GTEST_SKIP() << "mounts a tmpfs in its namespace";
  ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
  {
    Journal journal(options());
    PendingQueue queue({}, &journal);
    queue.restore();
    for (int i = 0; i < 400; ++i)
      queue.enqueueAddr(record(("203.0.113." + std::to_string(i % 250)).c_str()));
    EXPECT_EQ(countInLog("Cannot write the journal"), 1u) << log();
    EXPECT_EQ(queue.takeQueue().size(), 400u);
    queue.enqueueAddr(record("198.51.100.1"));
    queue.enqueueAddr(record("198.51.100.2"));
    EXPECT_LE(countInLog("Cannot "), 3u) << log();
    const std::string records = journalRecords(path());
    ASSERT_FALSE(records.empty());
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string text = readFile(entry.path());
      if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n') << entry.path();
      }
    }
  }
  ::umount(dir_.c_str());
}

// Segment numbers up to the largest a name can hold, as files named by hand
// leave them: every record comes back at this start and at the next, in the
// order of the numbers, and no segment is ever numbered 0 (a name no start
// reads).
TEST_F(JournalTest, SegmentNumbersUpToTheLargestAreReadInOrderAndNeverWrap) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::vector<std::uint64_t>> cases = {
      {7},        {kMax},         {kMax - 1, kMax},           {3, kMax},
      {kMax / 2}, {kMax / 2 + 1}, {1, 2, kMax / 2 + 9, kMax},
  };
  for (const auto& numbers : cases) {
    SCOPED_TRACE(numbers.back());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    std::string expected;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const std::string line = journalLine(record(("203.0.113." + std::to_string(i + 1)).c_str()));
      writeFile(path() + "." + std::to_string(numbers[i]), std::string(kJournalHeader) + line);
      expected += line;
    }
    for (int start = 0; start < 2; ++start) {  // taken, never acknowledged
      Journal journal(options());
      PendingQueue queue({}, &journal);
      EXPECT_EQ(queue.restore(), numbers.size()) << "start " << start;
      EXPECT_EQ(linesOf(queue.takeQueue()), expected) << "start " << start;
      EXPECT_FALSE(std::filesystem::exists(path() + ".0")) << "start " << start;
    }
    Journal journal(options());
    PendingQueue queue({}, &journal);
    queue.restore();
    EXPECT_EQ(linesOf(queue.takeQueue()), expected);
    queue.acknowledgeTake();
    EXPECT_EQ(journalRecords(path()), "");
  }
}

// A disk whose syncs fail: warned about once per take, as failed writes
// are; the records are written all the same and trapping goes on.
std::atomic<bool> failSyncs{false};
std::atomic<int> syncCalls{0};
int flakySync(int fd) {
  ++syncCalls;
  if (!failSyncs) return ::fdatasync(fd);
  errno = EIO;
  return -1;
}

TEST_F(JournalTest, FailedSyncsWarnOncePerTakeAndTrappingGoesOn) {
  JournalOptions failing = options();
  failing.syncData = flakySync;
  const std::string warning = "Cannot sync the journal " + path() + ".";
  auto waitForSyncs = [](int count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (syncCalls < count && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  {
    Journal journal(failing);
    PendingQueue queue({}, &journal);
    queue.restore();
    failSyncs = true;
    int calls = syncCalls;
    queue.enqueueAddr(record("203.0.113.1"));  // the sync thread's failure
    waitForSyncs(calls + 1);
    calls = syncCalls;
    queue.enqueueAddr(record("203.0.113.2"));  // the same take: no second warning
    waitForSyncs(calls + 1);
    EXPECT_EQ(countInLog(warning), 1u) << log();
    EXPECT_NE(log().find(": Input/output error; queued addresses are kept in memory only"),
              std::string::npos)
        << log();

    EXPECT_EQ(queue.takeQueue().size(), 2u);  // syncs the segment it closed: a new take
    EXPECT_EQ(countInLog(warning), 2u) << log();
    queue.enqueueAddr(record("203.0.113.3"));
    failSyncs = false;
  }
  EXPECT_EQ(journalRecords(path()), journalLine(record("203.0.113.1")) +
                                        journalLine(record("203.0.113.2")) +
                                        journalLine(record("203.0.113.3")));
}

}  // namespace
}  // namespace ipsnare::trap
