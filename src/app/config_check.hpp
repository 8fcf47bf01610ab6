// The check of the settings that needs nothing but the settings: the
// variables the update task needs are there, the list file's name chooses a
// format, and LISTEN can be read. Start-up stops on a mistake before
// anything starts (exit status 78); --check prints every finding.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/env_file.hpp"

namespace ipsnare::app {

// The settings as the process sees them, after .env. The password's value
// is not kept: only whether there is one.
struct ConfigValues {
  std::optional<std::string> listen;
  std::optional<std::string> gitRepo;
  std::optional<std::string> gitUser;
  bool gitPassSet = false;
  std::optional<std::string> gitBranch;
  std::optional<std::string> repoFile;
  std::optional<std::string> repoLogDir;
  std::optional<std::string> gitInbox;
  std::string workingDirectory;  // where .env is read

  static ConfigValues fromEnvironment();
};

struct ConfigFinding {
  enum class Verdict { Ok, Warning, Mistake };
  Verdict verdict;
  // One line for the operator: the setting and its value (passwords
  // masked), and for a mistake what is wrong and what to change.
  std::string text;
};

// One finding per check, in the order of the help text's variables; with no
// settings at all, that one mistake alone.
std::vector<ConfigFinding> checkConfiguration(const ConfigValues& values);

// What the .env load found, for the operator: a warning for a malformed
// file, nothing when there is none.
std::optional<ConfigFinding> envFileFinding(const config::EnvFileLoad& load,
                                            const std::string& workingDirectory);

bool hasMistake(const std::vector<ConfigFinding>& findings);

// Start-up: every mistake becomes a "fatal" log record, and the process
// ends with status 78 after the last; returns when there is none.
void stopOnConfigMistakes(const std::vector<ConfigFinding>& findings);

}  // namespace ipsnare::app
