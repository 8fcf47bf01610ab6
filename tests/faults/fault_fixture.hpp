// Shared set-up of the fault tests: the application under test in its own
// network namespace, fed by real connections from documentation-range
// peers, against a smart-HTTP remote that a test can kill and bring back on
// the same port. Everything is judged from outside the process: its exit
// status, its standard error, the remote's content, the working directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/git_remote.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/test_process.hpp"

namespace ipsnare::faults {

inline constexpr const char* kUser = "robot";
inline constexpr const char* kPassword = "Fault-Pa55word";
inline constexpr int kListenPort = 2222;
inline constexpr const char* kAddress = "203.0.113.7";

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // /etc/resolv.conf inside the namespace; by default a loopback server
  // that nobody runs, so the system resolver fails at once.
  void setResolvConf(const std::string& content);

  // The smart-HTTP remote with basic auth, serving tmp/remotes. A restart
  // keeps the port, so a restarted application finds it at the same URL.
  void startServer();
  void killServer();
  pid_t serverPid() const { return server_->pid(); }
  std::string url(const std::string& name = "list") const;
  std::string bare(const std::string& name = "list") const;

  std::map<std::string, std::string> defaultEnv(const std::string& repoFile) const;
  // Starts a run of the application in workDir(); each run gets its own
  // output files ("run<N>.err", "run<N>.out").
  void startApp(const std::map<std::string, std::string>& env,
                const std::vector<std::string>& extraArgs = {}, int pauseMs = 200);

  // Connects from the address to the trap and waits for its log line.
  void trap(const std::string& address);
  // Waits until the log holds the text `count` times.
  bool waitLog(const std::string& text, std::size_t count = 1, int seconds = 30);
  // Waits until the clone is in place and the first look has passed.
  void waitCloned();
  int exitCode(int seconds = 30);
  bool running();

  std::string log() const { return fixtures::readFile(stderrPath()); }
  std::string stderrPath() const { return tmp_ / ("run" + std::to_string(runs_) + ".err"); }
  std::string stdoutPath() const { return tmp_ / ("run" + std::to_string(runs_) + ".out"); }
  std::string workDir() const { return tmp_ / "work"; }
  std::string staleMark() const { return workDir() + "/repo/left-by-an-earlier-run"; }

  fixtures::TempDir tmp_;
  std::string remotes_;
  int serverPort_ = 0;
  int runs_ = 0;
  std::unique_ptr<fixtures::GitHttpServer> server_;
  std::unique_ptr<fixtures::TestProcess> app_;
};

// The fixture of the cases that need no table.
class Faults : public FaultTest {};

using fixtures::logMessages;
// The rest of the line after the first occurrence of `start`, or nothing.
std::optional<std::string> lineAfter(const std::string& text, const std::string& start);

// Checks the update task's fatal output: complete log lines, then
// "panic: <message>", an empty line and at least one trace line, each a tab
// and a frame, and nothing after it. Answers the message.
std::string expectFatalText(const std::string& stderrText);

// The names of the files in the folder whose names start with the prefix.
std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix);

}  // namespace ipsnare::faults
