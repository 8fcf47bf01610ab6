// A small fleet for the merger's end-to-end tests: the smart-HTTP remote of
// the end-to-end fixture, traps in inbox mode (trap i listens on
// :kFirstPort+i and writes traps/t<i>), and mergers, each the application
// under test in a folder of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/app_fixture.hpp"
#include "fixtures/app_under_test.hpp"
#include "fixtures/dns_responder.hpp"

namespace ipsnare::mergertest {

class Fleet : public fixtures::AppFixture {
 protected:
  static constexpr int kFirstPort = 2300;

  Fleet() : AppFixture("robot", "Fl33t-M3rge-PW", kFirstPort) {}
  void SetUp() override {
    AppFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Every resolver the merger asks answers at once that the name does not
    // exist, as one on the internet would within a round trip.
    resolver_ = std::make_unique<fixtures::DnsResponder>(
        "{\"query_log\": \"/dev/null\", \"servers\": [{\"host\": \"127.0.0.1\", "
        "\"port\": 53, \"records\": {}}]}",
        tmp_.path());
  }
  void TearDown() override {
    processes_.clear();
    resolver_.reset();
    AppFixture::TearDown();
  }

  // The list (list.txt on main) made and served.
  void serveList(const std::string& list) {
    startServer();
    fixtures::createBareRepository(remotes_, "list", "main", {{"list.txt", list}});
  }

  std::map<std::string, std::string> env() const {
    auto env = defaultEnv("list.txt");
    env["REPO_LOG_DIR"] = "logs";
    return env;
  }
  static std::string inboxOf(int trap) { return "traps/t" + std::to_string(trap); }

  // Starts (or starts again) trap i in inbox mode and waits for READY=1.
  void startTrap(int trap, const std::vector<std::string>& extraArgs = {}) {
    auto environment = env();
    environment["LISTEN"] = ":" + std::to_string(kFirstPort + trap);
    environment["GIT_INBOX"] = inboxOf(trap);
    auto& process =
        start("trap" + std::to_string(trap), environment, fixtures::underTestArgv(200, extraArgs));
    waitReady(*process.notify, *process.process, process.err);
  }
  void knock(int trap, const std::string& address) {
    ASSERT_EQ(fixtures::knockAndWaitForLog(address, kFirstPort + trap,
                                           errOf("trap" + std::to_string(trap))),
              "");
  }
  bool waitTrap(int trap, const std::string& text, std::size_t count = 1, int seconds = 30) {
    return fixtures::waitForCount(errOf("trap" + std::to_string(trap)), text, count,
                                  std::chrono::seconds(seconds));
  }

  // One merger run of one round; answers its exit status.
  int mergeOnce(const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args = extraArgs;
    args.insert(args.end(), {"merge", "--once"});
    auto& process = start("once", env(), fixtures::underTestArgv(200, args));
    return process.process->exitCode(std::chrono::seconds(60));
  }
  // A merger run of one round that is not waited for.
  fixtures::TestProcess& startOnce(const std::string& name,
                                   const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args = extraArgs;
    args.insert(args.end(), {"merge", "--once"});
    return *start(name, env(), fixtures::underTestArgv(200, args)).process;
  }
  // A merger that keeps running, a round every `intervalMs`.
  void startMerger(const std::string& name, int intervalMs = 300,
                   const std::vector<std::string>& extraArgs = {},
                   std::map<std::string, std::string> extraEnv = {}) {
    std::vector<std::string> args{"--merge-interval-ms=" + std::to_string(intervalMs)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.push_back("merge");
    auto environment = env();
    for (const auto& [key, value] : extraEnv) environment[key] = value;
    auto& process = start(name, environment, fixtures::underTestArgv(200, args));
    // The merger's READY=1 comes after its checks of the list; it sends no
    // clone status.
    waitReady(*process.notify, *process.process, process.err, false);
  }
  bool waitLogOf(const std::string& name, const std::string& text, std::size_t count = 1,
                 int seconds = 30) {
    return fixtures::waitForCount(errOf(name), text, count, std::chrono::seconds(seconds));
  }
  fixtures::TestProcess& process(const std::string& name) { return *processes_.at(name).process; }
  std::string logOf(const std::string& name) const { return fixtures::readFile(errOf(name)); }
  void stopProcess(const std::string& name) { processes_.erase(name); }

  // How often each line stands in the list at main.
  std::map<std::string, int> listed() const {
    std::map<std::string, int> counts;
    for (const auto& line : fixtures::splitLines(fixtures::showFile(bare(), "main", "list.txt")))
      ++counts[line];
    return counts;
  }
  // Waits until every address is on the list (or the time is out).
  bool waitListed(const std::vector<std::string>& addresses, int seconds = 60) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto list = listed();
      bool all = true;
      for (const auto& address : addresses) all = all && list.count(address) > 0;
      if (all) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // How many report lines in the list's history name the address.
  int reports(const std::string& address) const {
    int count = 0;
    for (const auto& line :
         fixtures::splitLines(fixtures::gitOutput(bare(), "log --format=%B main")))
      count += line == address || line.rfind(address + " ", 0) == 0;
    return count;
  }
  // Every address once, and nothing else added.
  void expectListedOnce(const std::map<std::string, int>& list,
                        const std::vector<std::string>& addresses, std::size_t before) const {
    for (const auto& address : addresses)
      EXPECT_EQ(list.count(address) ? list.at(address) : 0, 1) << address;
    std::size_t total = 0;
    for (const auto& [line, count] : list) total += static_cast<std::size_t>(count);
    EXPECT_EQ(total, before + addresses.size());
  }
  std::string errOf(const std::string& name) const {
    return tmp_ / (name + "." + std::to_string(runs_.count(name) ? runs_.at(name) : 0) + ".err");
  }
  std::string workOf(const std::string& name) const { return tmp_ / (name + ".work"); }

 private:
  struct Running {
    std::unique_ptr<fixtures::NotifySocket> notify;
    std::unique_ptr<fixtures::TestProcess> process;
    std::string err;
  };

  Running& start(const std::string& name, std::map<std::string, std::string> environment,
                 const std::vector<std::string>& argv) {
    processes_.erase(name);
    const int run = ++runs_[name];
    std::filesystem::create_directories(workOf(name));
    Running running;
    running.notify = std::make_unique<fixtures::NotifySocket>(
        tmp_ / (name + "." + std::to_string(run) + ".notify"));
    environment["NOTIFY_SOCKET"] = running.notify->path();
    running.err = errOf(name);
    running.process = std::make_unique<fixtures::TestProcess>(
        argv, environment, workOf(name), tmp_ / (name + "." + std::to_string(run) + ".out"),
        running.err);
    return processes_[name] = std::move(running);
  }

  std::unique_ptr<fixtures::DnsResponder> resolver_;
  std::map<std::string, Running> processes_;
  std::map<std::string, int> runs_;
};

}  // namespace ipsnare::mergertest
