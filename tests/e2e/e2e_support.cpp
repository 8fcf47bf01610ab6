// Set-up of the whole-process tests under load.
#include "e2e/e2e_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures/app_under_test.hpp"
#include "fixtures/mmdb_writer.hpp"
#include "fixtures/test_namespace.hpp"

namespace ipsnare::e2e {

using namespace fixtures;

// Every outcome of the knock other than NotConnected counts as success, whatever happened to the
// connection afterwards.
bool connectFrom(std::uint32_t source, std::uint16_t port) {
  return knock(source, port) != Knock::NotConnected;
}

// Each failed try is followed by a 50 ms pause, so 200 tries add up to about ten seconds of
// waiting before it gives up.
bool connectFromPatiently(std::uint32_t source, std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (connectFrom(source, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string fileTail(const std::string& path, std::size_t bytes) {
  // Opening at the end makes tellg() return the size; a file that can't be opened gives -1 and so
  // yields the same empty string as an empty one.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  if (size <= 0) return "";
  // With the default of 4096, a 10,000-byte file is read from offset 5904 and a 1,000-byte file
  // from 0. The tail may therefore begin in the middle of a line.
  const std::streamoff start =
      size > static_cast<std::streamoff>(bytes) ? size - static_cast<std::streamoff>(bytes) : 0;
  in.seekg(start);
  std::string out(static_cast<std::size_t>(size - start), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

std::vector<std::string> remoteListLines(const std::string& bare) {
  return splitLines(showFile(bare, "main", "list.txt"));
}

bool waitUntilUpdatesEnded(const std::string& logPath, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t started = countText(logPath, "Updating the blacklist");
    const std::size_t ended = countText(logPath, "Update complete") +
                              countText(logPath, "No new addresses to add") +
                              countText(logPath, "Push still rejected");
    // Starts are counted before ends, so an update that begins and finishes between the counts can
    // push ended above started; hence >= and not equality. A log with no updates passes at once.
    if (ended >= started) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

LogFollower::LogFollower(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      readAvailable();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

// The last read comes after the join, so it picks up lines written during the thread's final
// sleep. A last line without a newline stays in partial_ and never reaches the handler.
LogFollower::~LogFollower() {
  stop_.store(true);
  thread_.join();
  readAvailable();
  if (fd_ >= 0) ::close(fd_);
}

void LogFollower::catchUp() { readAvailable(); }

// The mutex keeps fd_, partial_ and the order of lines consistent between the polling thread and
// catchUp(). The handler runs with it held, so a handler that calls catchUp() would deadlock.
void LogFollower::readAvailable() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // The file may not exist yet; the next call tries again.
    if (fd_ < 0) return;
  }
  static constexpr std::size_t kChunk = 1 << 20;
  std::string buffer(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), kChunk);
    // End of file is only temporary here: fd_ keeps its offset, so the next call resumes where
    // this one stopped.
    if (n <= 0) return;
    const auto seen = std::chrono::steady_clock::now();
    std::string_view data(buffer.data(), static_cast<std::size_t>(n));
    // A line cut by the read waits in partial_ for its end.
    while (!data.empty()) {
      const auto end = data.find('\n');
      if (end == std::string_view::npos) {
        partial_.append(data);
        break;
      }
      if (partial_.empty()) {
        handler_(seen, data.substr(0, end));
      } else {
        // If one read ends in "Upd" and the next brings "ate\nNew", the handler gets "Update" and
        // "New" waits in partial_.
        partial_.append(data.substr(0, end));
        handler_(seen, partial_);
        partial_.clear();
      }
      data.remove_prefix(end + 1);
    }
  }
}

void EndToEndUnderLoad::SetUp() {
  AppFixture::SetUp();
  // A skip or fatal failure in the base set-up only returns from that function, so it has to be
  // checked here.
  if (IsSkipped() || HasFatalFailure()) return;
  writeDatabases();
}

void EndToEndUnderLoad::TearDown() {
  // Traps first: a server that goes while a trap pushes would end that trap.
  traps_.clear();
  AppFixture::TearDown();
}

void EndToEndUnderLoad::writeDatabases() {
  cityDatabase_ = tmp_ / "GeoLite2-City.mmdb";
  asnDatabase_ = tmp_ / "GeoLite2-ASN.mmdb";
  // The whole peer range in one record of each database, so every report
  // line goes through a real lookup that finds data.
  writeMmdb(cityDatabase_, cityLayout("198.18.0.0/15", "Benchland", "Loopback", "00000"));
  writeMmdb(asnDatabase_, asnLayout("198.18.0.0/15", 64496, "Flood Test Networks"));
}

void EndToEndUnderLoad::startRemote(const std::string& listContent) {
  createBareRepository(remotes_, "list", "main", {{"list.txt", listContent}});
  startServer();
}

Trap& EndToEndUnderLoad::startTrap(const std::string& name, std::uint16_t port, int pauseMs,
                                   const std::vector<std::string>& extraArgs,
                                   const std::map<std::string, std::string>& extraEnv) {
  auto trap = std::make_unique<Trap>();
  trap->dir = tmp_ / name;
  trap->port = port;
  std::filesystem::create_directories(trap->workDir());
  std::filesystem::copy_file(cityDatabase_, trap->workDir() + "/GeoLite2-City.mmdb");
  std::filesystem::copy_file(asnDatabase_, trap->workDir() + "/GeoLite2-ASN.mmdb");
  // The socket exists before the process starts, so an early readiness message has somewhere to
  // arrive.
  trap->notify = std::make_unique<NotifySocket>(trap->dir + "/notify");

  auto env = underTestEnv(url("list"), kUser, kPassword, "list.txt", port);
  env["NOTIFY_SOCKET"] = trap->notify->path();
  // Applied last, so a test's own values override the defaults, NOTIFY_SOCKET included.
  for (const auto& [k, v] : extraEnv) env[k] = v;
  trap->process = std::make_unique<TestProcess>(underTestArgv(pauseMs, extraArgs), env,
                                                trap->workDir(), trap->outPath(), trap->errPath());
  traps_.push_back(std::move(trap));
  // The vector holds pointers, so this reference stays valid when later traps make it grow.
  return *traps_.back();
}

void EndToEndUnderLoad::waitReady(Trap& trap) {
  AppFixture::waitReady(*trap.notify, *trap.process, trap.errPath());
}

}  // namespace ipsnare::e2e
