// Set-up of the fault tests.
#include "faults/fault_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace ipsnare::faults {

using namespace fixtures;

// Drives the fault suite's resolver file and judges what the process leaves behind: its error text
// and the files in a folder. The helpers keep no state and take text the caller has already read.
// Their checks record non-fatal failures, so a test runs on after one.
void FaultTest::setResolvConf(const std::string& content) {
  // The bind mount follows the file, so rewriting it in place is enough.
  writeFile(tmp_ / "resolv.conf", content);
}

std::optional<std::string> lineAfter(const std::string& text, const std::string& start) {
  const auto pos = text.find(start);
  if (pos == std::string::npos) return std::nullopt;
  const auto from = pos + start.size();
  // Without a newline the count wraps to a huge value, which substr cuts to what is left of the
  // text.
  return text.substr(from, text.find('\n', from) - from);
}

std::string expectFatalText(const std::string& err) {
  const auto panic = err.find("panic: ");
  if (panic == std::string::npos) {
    ADD_FAILURE() << "no fatal text in:\n" << err;
    return {};
  }
  // The position is tested first, so no character before index 0 is read.
  EXPECT_TRUE(panic == 0 || err[panic - 1] == '\n') << "the fatal text starts mid-line:\n" << err;
  // Everything before it is whole log records.
  for (std::size_t pos = 0; pos < panic;) {
    const auto end = err.find('\n', pos);
    const std::string line = err.substr(pos, end - pos);
    EXPECT_EQ(line.rfind("time=", 0), 0u) << "not a log record: " << line;
    pos = end + 1;
  }
  const std::string fatal = err.substr(panic);
  const auto firstEnd = fatal.find('\n');
  // Skips the seven characters of "panic: ".
  const std::string message = fatal.substr(7, firstEnd - 7);
  EXPECT_FALSE(message.empty()) << fatal;
  EXPECT_EQ(fatal.substr(firstEnd, 2), "\n\n") << "no empty line after the message:\n" << fatal;
  // The cap matters when the text ends at the message's newline: firstEnd + 2 is then one past the
  // size, and substr would throw.
  const std::string trace = fatal.substr(std::min(fatal.size(), firstEnd + 2));
  EXPECT_FALSE(trace.empty()) << "no trace:\n" << fatal;
  EXPECT_EQ(trace.back(), '\n') << fatal;
  for (std::size_t pos = 0; pos < trace.size();) {
    const auto end = trace.find('\n', pos);
    const std::string line = trace.substr(pos, end - pos);
    // An empty line fails too, so nothing can follow the trace unnoticed.
    EXPECT_TRUE(line.size() > 1 && line[0] == '\t') << "not a trace line: '" << line << "'";
    pos = end == std::string::npos ? trace.size() : end + 1;
  }
  // The fatal path writes no log record of its own.
  EXPECT_EQ(err.find("level=panic"), std::string::npos) << err;
  EXPECT_EQ(err.find("level=fatal"), std::string::npos) << err;
  return message;
}

std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // Directory order is unspecified; sorting lets callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ipsnare::faults
