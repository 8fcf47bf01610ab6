// Shared set-up of the update task's end-to-end tests: a namespace with
// documentation-range peers on lo, a loopback-only resolver, a smart-HTTP
// remote with basic auth, and the application under test in a temp folder.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/git_remote.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/test_process.hpp"

namespace ipsnare::repotest {

inline constexpr const char* kUser = "robot";
inline constexpr const char* kPassword = "Sup3r-s3cret-PW";
inline constexpr int kListenPort = 2222;
inline constexpr const char* kRobotSignature = "Blacklist Robot <blacklist-robot@ipsnare.invalid>";

class RepoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server (auth on unless user is empty) serving tmp/remotes.
  void startServer(const std::string& user = kUser, const std::string& password = kPassword);
  std::string bare(const std::string& name = "list") const;

  // The default environment for the remote "list" on branch main.
  std::map<std::string, std::string> defaultEnv(const std::string& repoFile) const;
  void startApp(const std::map<std::string, std::string>& env,
                const std::vector<std::string>& extraArgs = {}, int pauseMs = 200);

  // Connects from the address to the trap and waits for its log line.
  void trap(const std::string& address);
  bool waitLog(const std::string& text, int seconds = 30);
  // Waits until the clone is in place and the first look has passed.
  void waitCloned();
  std::string log() const { return fixtures::readFile(stderrPath()); }
  std::string out() const { return fixtures::readFile(stdoutPath()); }
  std::string stderrPath() const { return tmp_ / "app.err"; }
  std::string stdoutPath() const { return tmp_ / "app.out"; }
  std::string workDir() const { return tmp_ / "work"; }
  int exitCode(int seconds = 30);

  fixtures::TempDir tmp_;
  std::string remotes_;
  std::unique_ptr<fixtures::GitHttpServer> server_;
  std::unique_ptr<fixtures::TestProcess> app_;
};

using fixtures::logMessages;

}  // namespace ipsnare::repotest
