// Shared set-up of the whole-process tests under load: a namespace whose lo
// owns a public-looking range of peer addresses, a resolver that fails at
// once, tiny GeoLite2 files from the real writer, a smart-HTTP remote with
// basic auth, traps (the application under test) in folders of their own,
// and a follower that reads a trap's growing log as it is written.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/app_fixture.hpp"
#include "fixtures/git_remote.hpp"
#include "fixtures/knock.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/proc_status.hpp"
#include "fixtures/test_process.hpp"

namespace ipsnare::e2e {

inline constexpr const char* kUser = "robot";
inline constexpr const char* kPassword = "Fl00d-and-Tr4ps";

// 198.18.0.0/15 (the benchmarking range): outside the private ranges, so
// the trap queues its peers, and all of it is made local on lo.
inline constexpr std::uint32_t kPeerRangeBase = 0xC6120000u;  // 198.18.0.0
inline constexpr std::uint32_t kPeerRangeSize = 1u << 17;

using fixtures::ipv4Text;

// One knock from `source` at 127.0.0.1:port (fixtures::knock). True when the
// connection was established (the trap then accepts it sooner or later).
bool connectFrom(std::uint32_t source, std::uint16_t port);
// connectFrom, retried for a few seconds while the trap is not listening yet.
bool connectFromPatiently(std::uint32_t source, std::uint16_t port);

// The last bytes of a file, for failure messages about huge logs.
std::string fileTail(const std::string& path, std::size_t bytes = 4096);

// The list file's lines at the tip of the bare repository's branch "main".
std::vector<std::string> remoteListLines(const std::string& bare);

// Waits (up to `limit`) until every update the trap logging to `logPath`
// has started has ended: as many "Updating the blacklist" lines as lines
// that end an update. False when one is still running at the limit.
bool waitUntilUpdatesEnded(const std::string& logPath, std::chrono::seconds limit);

// Reads a file that another process appends to, line by line, from a
// thread of its own; each complete line goes to the handler, with the time
// at which it was seen (good to a few tens of milliseconds).
class LogFollower {
 public:
  using Handler = std::function<void(std::chrono::steady_clock::time_point, std::string_view)>;
  LogFollower(std::string path, Handler handler);
  ~LogFollower();  // reads what is left, then stops
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;
  // Reads what has been written so far before it returns.
  void catchUp();

 private:
  void readAvailable();
  std::string path_;
  Handler handler_;
  int fd_ = -1;
  std::string partial_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One application under test in a working folder of its own.
struct Trap {
  std::string dir;  // holds work/, out and err
  std::uint16_t port = 0;
  std::unique_ptr<fixtures::NotifySocket> notify;
  std::unique_ptr<fixtures::TestProcess> process;
  std::string workDir() const { return dir + "/work"; }
  std::string errPath() const { return dir + "/err"; }
  std::string outPath() const { return dir + "/out"; }
  bool running() { return !process->waitExit(std::chrono::milliseconds(0)).has_value(); }
};

class EndToEndUnderLoad : public fixtures::AppFixture {
 protected:
  // The whole peer range on lo, so any of its addresses can be bound by a
  // client; the system resolver fails at once.
  EndToEndUnderLoad() : AppFixture(kUser, kPassword, 0, {"198.18.0.1/15"}) {}
  void SetUp() override;
  void TearDown() override;

  // A bare repository "list" whose branch main holds list.txt, served with
  // basic auth.
  void startRemote(const std::string& listContent);

  // Starts a trap on :port in tmp/<name>, with GeoLite2 files already in
  // place, every resolver failing at once and the mirror a dead port.
  Trap& startTrap(const std::string& name, std::uint16_t port, int pauseMs,
                  const std::vector<std::string>& extraArgs = {},
                  const std::map<std::string, std::string>& extraEnv = {});
  // Waits for the trap's READY=1.
  void waitReady(Trap& trap);

  std::vector<std::unique_ptr<Trap>> traps_;

 private:
  void writeDatabases();
  std::string cityDatabase_, asnDatabase_;
};

}  // namespace ipsnare::e2e
