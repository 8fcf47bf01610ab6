// Shared set-up of the fault tests: the one end-to-end fixture with this
// suite's login. Everything is judged from outside the process: its exit
// status, its standard error, the remote's content, the working directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/app_fixture.hpp"
#include "fixtures/log_lines.hpp"

namespace ipsnare::faults {

inline constexpr const char* kUser = "robot";
inline constexpr const char* kPassword = "Fault-Pa55word";
inline constexpr int kListenPort = 2222;
inline constexpr const char* kAddress = "203.0.113.7";

class FaultTest : public fixtures::AppFixture {
 protected:
  FaultTest() : AppFixture(kUser, kPassword, kListenPort) {}

  // /etc/resolv.conf inside the namespace; by default a loopback server
  // that nobody runs, so the system resolver fails at once.
  void setResolvConf(const std::string& content);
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
