// ensureDatabase, downloadFile and extractDatabase against a real HTTP server
// on loopback that serves archives written with libarchive.
#include "enrich/provision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "budget/cycle_budget.hpp"
#include "enrich/download.hpp"
#include "fixtures/archive_writer.hpp"
#include "fixtures/download_server.hpp"
#include "fixtures/memory_file.hpp"
#include "fixtures/mmdb_writer.hpp"
#include "fixtures/test_process.hpp"
#include "log/log.hpp"

namespace ipsnare::enrich {
namespace {

using Lines = std::vector<std::string>;
using fixtures::noise;

// The messages of the unpack's log lines: one per member read.
Lines unpackMessages(const Lines& logLines) {
  Lines out;
  for (const auto& line : logLines) {
    const auto at = line.find("msg=\"Extracting ");
    if (at != std::string::npos) out.push_back(line.substr(at + 5, line.rfind('"') - at - 5));
  }
  return out;
}

// The lines of the first `count` members of an archive read.
Lines extracting(const std::vector<fixtures::ArchiveMember>& members, std::size_t count) {
  Lines out;
  for (std::size_t i = 0; i < count && i < members.size(); ++i)
    out.push_back("Extracting " + members[i].name);
  return out;
}

class ProvisionTest : public ::testing::Test {
 protected:
  ProvisionTest() { log::setLogLevel(log::LogLevel::Trace); }

  void SetUp() override {
    if (std::getenv("IPSNARE_NETNS") == nullptr) {
      GTEST_SKIP() << "runs in its own network namespace only (IPSNARE_NETNS=1)";
    }
    std::filesystem::create_directory(root_);
    server_.emplace(root_);
    settings_.mirrorBase = server_->base();
    ::umask(0);
  }

  // Each call as the first of its own cycle.
  Status ensureDatabase(const std::string& edition) {
    auto budget = budget::CycleBudget::unbounded();
    return enrich::ensureDatabase(edition, settings_, budget);
  }

  std::string serve(const std::string& edition, const std::vector<fixtures::ArchiveMember>& members,
                    bool gzip = true) {
    std::string path = root_ + "/" + edition + ".tar.gz";
    fixtures::writeArchive(path, members, gzip);
    return path;
  }

  // Real databases from the real writer: two City ones told apart by their
  // country, and an ASN one.
  struct Databases {
    std::string city, otherCity, asn;
  };
  const Databases& databases() {
    if (databases_.city.empty()) {
      const std::string dir = scratch_.path() + "/written";
      std::filesystem::create_directory(dir);
      fixtures::writeMmdbs(
          {{dir + "/a", fixtures::cityLayout("203.0.113.0/24", "Germany", "Bonn", "1")},
           {dir + "/b", fixtures::cityLayout("203.0.113.0/24", "France", "Lyon", "2")},
           {dir + "/c", fixtures::asnLayout("203.0.113.0/24", 64500, "Example")}});
      databases_ = {fixtures::readFile(dir + "/a"), fixtures::readFile(dir + "/b"),
                    fixtures::readFile(dir + "/c")};
    }
    return databases_;
  }

  // The messages of the unpack's log lines.
  Lines unpackLines() { return unpackMessages(logLines()); }
  Lines logLines() const { return fixtures::splitLines(log_.text()); }

  fixtures::ScratchDir scratch_;
  std::string root_ = scratch_.path() + "/mirror";
  fixtures::CapturedLog log_;
  std::optional<fixtures::DownloadServer> server_;
  ProvisionSettings settings_;
  Databases databases_;
};

TEST_F(ProvisionTest, PresentFileMeansNoRequestAtAll) {
  fixtures::writeFile("GeoLite2-City.mmdb", "");
  EXPECT_TRUE(ensureDatabase("GeoLite2-City").ok());
  EXPECT_EQ(fixtures::readFile("GeoLite2-City.mmdb"), "");

  // A status check that fails for another reason than absence (here: a path
  // through a plain file) is left alone too.
  fixtures::writeFile("plain", "x");
  EXPECT_TRUE(ensureDatabase("plain/GeoLite2-ASN").ok());

  EXPECT_EQ(server_->requests(), Lines{});
}

TEST_F(ProvisionTest, FolderLicenceAndDatabase) {
  const std::string db = databases().city;
  serve("GeoLite2-City", {{"GeoLite2-City_20240101/", "", true},
                          {"GeoLite2-City_20240101/LICENSE.txt", "licence text"},
                          {"GeoLite2-City_20240101/GeoLite2-City.mmdb", db}});
  ASSERT_TRUE(ensureDatabase("GeoLite2-City").ok());

  EXPECT_EQ(server_->requests(), Lines{"/GeoLite2-City.tar.gz"});
  EXPECT_EQ(unpackLines(), (Lines{"Extracting GeoLite2-City_20240101/",
                                  "Extracting GeoLite2-City_20240101/LICENSE.txt",
                                  "Extracting GeoLite2-City_20240101/GeoLite2-City.mmdb"}));
  for (const auto& line : logLines()) EXPECT_NE(line.find("level=debug"), std::string::npos);
  EXPECT_EQ(fixtures::readFile("GeoLite2-City.mmdb"), db);
  EXPECT_EQ(fixtures::readFile("GeoLite2-City.tar.gz"),
            fixtures::readFile(root_ + "/GeoLite2-City.tar.gz"))
      << "the archive is kept";
  EXPECT_FALSE(fixtures::fileExists("GeoLite2-City.mmdb.part"));
  for (const char* file : {"GeoLite2-City.mmdb", "GeoLite2-City.tar.gz"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << file;
  }

  // Present now: the next call does not ask the mirror again.
  ASSERT_TRUE(ensureDatabase("GeoLite2-City").ok());
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Archives whose extraction succeeds; `database` empty means no file written.
// Any edition named for City takes a City database.
struct ArchiveCase {
  const char* title;
  std::vector<fixtures::ArchiveMember> members;
  std::string database;
  std::size_t read;  // members read, each named in a line
};

TEST_F(ProvisionTest, WhichMemberBecomesTheDatabase) {
  const auto& db = databases();
  const std::vector<ArchiveCase> cases = {
      {"two database members: only the first, and reading stops there",
       {{"a/first.mmdb", db.city}, {"b/second.mmdb", db.otherCity}},
       db.city,
       1},
      {"an entry named exactly .mmdb matches",
       {{"README", "r"}, {".mmdb", db.otherCity}},
       db.otherCity,
       2},
      {"capital letters do not match; no member is no error",
       {{"GeoLite2-X.MMDB", db.city}, {"mmdb", db.city}},
       "",
       2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.title);
    const std::string edition = "Edition" + std::to_string(i) + "-City";
    serve(edition, c.members);
    size_t seen = unpackLines().size();
    ASSERT_TRUE(ensureDatabase(edition).ok());
    Lines lines = unpackLines();
    EXPECT_EQ(Lines(lines.begin() + static_cast<long>(seen), lines.end()),
              extracting(c.members, c.read));
    if (c.database.empty()) {
      EXPECT_FALSE(fixtures::fileExists(edition + ".mmdb"));
    } else {
      EXPECT_EQ(fixtures::readFile(edition + ".mmdb"), c.database);
    }
  }
  // Without a database the next cycle downloads again, but the same cycle
  // does not: its later calls fail at once.
  auto before = server_->requests().size();
  auto cycle = budget::CycleBudget::unbounded();
  ASSERT_TRUE(enrich::ensureDatabase("Edition2-City", settings_, cycle).ok());
  EXPECT_EQ(server_->requests().size(), before + 1);
  auto again = enrich::ensureDatabase("Edition2-City", settings_, cycle);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("provisioning failed earlier in this update cycle"),
            std::string::npos)
      << again.error();
  EXPECT_EQ(server_->requests().size(), before + 1);
}

// Broken and hostile archives and mirrors: the error reaches the caller, no
// database appears (nor its temporary file), so the next call tries again.
TEST_F(ProvisionTest, BrokenAndHostileArchivesLeaveNoDatabase) {
  constexpr std::int64_t kLimit = 1 << 20;
  settings_.download.maxBytes = kLimit;
  settings_.download.totalTimeoutMs = 1500;
  settings_.maxDatabaseBytes = kLimit;
  const auto& db = databases();

  serve("Cut-City", {{"GeoLite2-City.mmdb", noise(300000)}});
  std::filesystem::resize_file(root_ + "/Cut-City.tar.gz",
                               std::filesystem::file_size(root_ + "/Cut-City.tar.gz") / 2);
  serve("PlainTar-City", {{"GeoLite2-City.mmdb", db.city}}, /*gzip=*/false);
  fixtures::writeFile(root_ + "/Html-City.tar.gz", "<html>not an archive</html>");
  serve("Noise-City", {{"GeoLite2-City.mmdb", noise(5000)}});
  serve("WrongType-City", {{"GeoLite2-City.mmdb", db.asn}});
  serve("GeoLite2-ASN", {{"GeoLite2-ASN.mmdb", db.city}});
  serve("Symlink-City", {{"GeoLite2-City.mmdb", "", false, "/etc/hostname"}});
  serve("Hardlink-City",
        {{"data/real", db.city}, {"GeoLite2-City.mmdb", "", false, "", "data/real"}});
  serve("Bomb-City", {{"GeoLite2-City.mmdb", std::string(4 * kLimit, '\0')}});
  fixtures::writeFile(root_ + "/Big-City.tar.gz", noise(2 * kLimit));
  serve("Slow-City", {{"GeoLite2-City.mmdb", db.city}});

  struct Case {
    std::string edition;
    std::string via;    // a way of serving the file, see http_server.py
    std::string error;  // a part of the error text
  };
  const std::string tooLarge = "larger than " + std::to_string(kLimit) + " bytes";
  const std::vector<Case> cases = {
      {"Cut-City", "", "truncated gzip input"},
      {"PlainTar-City", "", "not a gzip stream"},
      {"Html-City", "", "Unrecognized archive format"},
      {"Missing-City", "", "unexpected HTTP status 404"},
      {"Noise-City", "", "invalid metadata"},
      {"WrongType-City", "", "is of type 'GeoLite2-ASN', not a WrongType-City database"},
      {"GeoLite2-ASN", "", "is of type 'GeoLite2-City', not a GeoLite2-ASN database"},
      {"Symlink-City", "", "'GeoLite2-City.mmdb' is not a regular file"},
      {"Hardlink-City", "", "'GeoLite2-City.mmdb' is not a regular file"},
      {"Bomb-City", "", "'GeoLite2-City.mmdb' is " + tooLarge},
      {"Big-City", "", "response body " + tooLarge},
      {"Big-City", "chunked/", "response body " + tooLarge},
      {"Slow-City", "trickle/", "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via + c.edition);
    settings_.mirrorBase = server_->base() + c.via;
    const auto start = std::chrono::steady_clock::now();
    auto st = ensureDatabase(c.edition);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(fixtures::fileExists(c.edition + ".mmdb"));
    EXPECT_FALSE(fixtures::fileExists(c.edition + ".mmdb.part"));
    // What was stored of the body stayed within the limit.
    EXPECT_LE(std::filesystem::file_size(c.edition + ".tar.gz"),
              static_cast<std::uintmax_t>(kLimit));
  }
  // The 404 page was not stored as the archive.
  EXPECT_EQ(fixtures::readFile("Missing-City.tar.gz"), "");
  // Each failed edition is fetched again on the next call.
  settings_.mirrorBase = server_->base();
  auto before = server_->requests().size();
  EXPECT_FALSE(ensureDatabase("WrongType-City").ok());
  EXPECT_EQ(server_->requests().size(), before + 1);
}

TEST_F(ProvisionTest, RedirectIsFollowed) {
  serve("Moved-City", {{"Moved.mmdb", databases().city}});
  settings_.mirrorBase = server_->base() + "redirect/";
  ASSERT_TRUE(ensureDatabase("Moved-City").ok());
  EXPECT_EQ(fixtures::readFile("Moved-City.mmdb"), databases().city);
  EXPECT_EQ(server_->requests(), (Lines{"/redirect/Moved-City.tar.gz", "/Moved-City.tar.gz"}));
}

TEST_F(ProvisionTest, DeadMirrorDoesNotStallForEver) {
  settings_.download.connectTimeoutMs = 2000;
  settings_.download.lowSpeedSeconds = 1;
  settings_.mirrorBase = server_->base() + "stall/";
  auto start = std::chrono::steady_clock::now();
  auto st = ensureDatabase("Stalled");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().find("too slow"), std::string::npos) << st.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // Nobody listening: fails at once with the client's text.
  settings_.mirrorBase = "http://127.0.0.1:1/";
  st = ensureDatabase("Refused");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().find("127.0.0.1:1/Refused.tar.gz"), std::string::npos) << st.error();
  EXPECT_FALSE(fixtures::fileExists("Refused.mmdb"));
}

// Records when the budget says "alive".
struct AliveTimes : budget::AliveSink {
  std::vector<budget::Clock::time_point> times;
  void alive() override { times.push_back(budget::Clock::now()); }
};

// A mirror that takes the connection and never answers, and one that never
// takes it (the connect waits): with the download's own limits far away,
// the cycle's deadline ends the wait, and until then the budget hears
// "alive" from inside it at least once per alive period, never after.
TEST_F(ProvisionTest, DownloadWaitsSayAliveAndEndAtTheCycleDeadline) {
  settings_.download.connectTimeoutMs = 120'000;
  settings_.download.lowSpeedSeconds = 120;
  settings_.download.totalTimeoutMs = 120'000;
  const std::string closedPort =
      fixtures::splitLines(fixtures::readFile(root_ + "/.closed-port")).at(0);
  struct Case {
    const char* title;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"accepted, never answered", server_->base() + "silent/GeoLite2-City.tar.gz"},
      {"never accepted", "http://127.0.0.1:" + closedPort + "/GeoLite2-City.tar.gz"},
  };
  constexpr auto kPeriod = std::chrono::milliseconds(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    AliveTimes sink;
    const auto start = budget::Clock::now();
    auto budget = budget::CycleBudget::startingNow(std::chrono::milliseconds(3000), &sink, kPeriod);
    auto st = downloadFile(c.url, "GeoLite2-City.tar.gz", settings_.download, budget);
    const auto end = budget::Clock::now();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("the update cycle ran out of time"), std::string::npos) << st.error();
    EXPECT_LT(end - budget.deadline(), std::chrono::seconds(5)) << "ended long after the deadline";

    ASSERT_FALSE(sink.times.empty());
    EXPECT_LE(sink.times.front() - start, kPeriod);
    for (size_t i = 1; i < sink.times.size(); ++i)
      EXPECT_LE(sink.times[i] - sink.times[i - 1], kPeriod) << "gap before call " << i;
    EXPECT_LT(sink.times.back(), budget.deadline());
    EXPECT_LE(budget.deadline() - sink.times.back(), kPeriod) << "fell silent before the deadline";
  }
  EXPECT_EQ(server_->requests(), Lines{"/silent/GeoLite2-City.tar.gz"});

  // A cycle already out of time asks nobody and leaves the file alone.
  fixtures::writeFile("GeoLite2-City.tar.gz", "kept");
  AliveTimes sink;
  budget::CycleBudget spent(budget::Clock::now() - std::chrono::seconds(1), &sink, kPeriod);
  auto st = downloadFile(server_->base() + "GeoLite2-City.tar.gz", "GeoLite2-City.tar.gz",
                         settings_.download, spent);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("ran out of time"), std::string::npos) << st.error();
  EXPECT_EQ(fixtures::readFile("GeoLite2-City.tar.gz"), "kept");
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Work before the database member is bounded in members looked at and in
// bytes unpacked; each member read has its line, so the lines stop at the
// member cap too.
TEST_F(ProvisionTest, UnpackBoundedBeforeTheDatabaseMember) {
  const std::string& db = databases().city;
  std::vector<fixtures::ArchiveMember> crowd;
  for (int i = 0; i < 100'000; ++i) crowd.push_back({"f/" + std::to_string(i), "x"});
  crowd.push_back({"f/GeoLite2-City.mmdb", db});
  std::vector<fixtures::ArchiveMember> fewer(crowd.end() - 501, crowd.end());
  // A member that inflates far past the bound, then cut short: unpacking
  // into it would end in the gzip reader's error instead of the bound's.
  const std::string bomb =
      serve("Bomb-City", {{"zeros", std::string(64 << 20, '\0')}, {"GeoLite2-City.mmdb", db}});
  std::filesystem::resize_file(bomb, std::filesystem::file_size(bomb) / 2);
  std::vector<fixtures::ArchiveMember> medium;
  for (int i = 0; i < 20; ++i)
    medium.push_back({"m" + std::to_string(i), std::string(100'000, 'a')});
  medium.push_back({"GeoLite2-City.mmdb", db});
  serve("Crowd-City", crowd);
  serve("Fewer-City", fewer);
  serve("Medium-City", medium);

  struct Case {
    std::string edition;
    std::int64_t maxSkippedBytes;
    std::string error;  // empty: the database is unpacked
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"Crowd-City", kMaxSkippedArchiveBytes, "no database member among the first 1000 members",
       extracting(crowd, 1000)},
      {"Fewer-City", kMaxSkippedArchiveBytes, "", extracting(fewer, 501)},
      {"Bomb-City",
       1 << 20,
       "more than 1048576 bytes unpacked before the database member",
       {"Extracting zeros"}},
      {"Medium-City", 1 << 20, "more than 1048576 bytes unpacked before the database member",
       extracting(medium, 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edition);
    settings_.maxSkippedArchiveBytes = c.maxSkippedBytes;
    const size_t seen = unpackLines().size();
    const auto start = std::chrono::steady_clock::now();
    auto st = ensureDatabase(c.edition);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(fixtures::readFile(c.edition + ".mmdb"), db);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
      EXPECT_FALSE(fixtures::fileExists(c.edition + ".mmdb"));
    }
    Lines lines = unpackLines();
    EXPECT_EQ(Lines(lines.begin() + static_cast<long>(seen), lines.end()), c.lines);
  }
}

TEST(DownloadFile, UnwritablePathFailsBeforeAnyRequest) {
  auto budget = budget::CycleBudget::unbounded();
  auto st = downloadFile("http://127.0.0.1:1/x", "/nonexistent-folder/x.tar.gz", {}, budget);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("No such file or directory"), std::string::npos) << st.error();
}

// Whatever is left at the archive's path, the download neither hangs on it
// nor writes through it.
TEST(DownloadFile, SpecialFileAtThePathIsRefusedWithoutWritingThroughIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& outside)> make;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"fifo",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link",
       [](const std::string& p, const std::string& o) { std::filesystem::create_symlink(o, p); },
       "a symbolic link"},
      {"dangling link",
       [](const std::string& p, const std::string& o) {
         std::filesystem::create_symlink(o + ".new", p);
       },
       "a symbolic link"},
      {"folder",
       [](const std::string& p, const std::string&) { std::filesystem::create_directory(p); },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ScratchDir scratch;
    const std::string outside = scratch.path() + "/outside";
    fixtures::writeFile(outside, "untouched");
    const std::string path = scratch.path() + "/GeoLite2-City.tar.gz";
    c.make(path, outside);
    auto budget = budget::CycleBudget::unbounded();
    auto st = downloadFile("http://127.0.0.1:1/x", path, {}, budget);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_EQ(fixtures::readFile(outside), "untouched");
    EXPECT_FALSE(std::filesystem::exists(outside + ".new"));
  }
}

TEST(ExtractDatabase, MissingArchiveIsAnError) {
  fixtures::ScratchDir scratch;
  auto budget = budget::CycleBudget::unbounded();
  auto st = extractDatabase("absent.tar.gz", "GeoLite2-City", budget);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("absent.tar.gz"), std::string::npos) << st.error();
}

}  // namespace
}  // namespace ipsnare::enrich
