// The check of the settings that needs nothing but the settings: the
// variables the update task needs are there, the list file's name chooses a
// format, the per-day log folder stays inside the working copy, and LISTEN
// and METRICS_LISTEN can be read. Start-up stops on a mistake before
// anything starts (exit status 78); --check prints every finding.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/env_file.hpp"
#include "config/settings.hpp"
#include "git/redact.hpp"

namespace ipsnare::app {

struct ConfigFinding {
  enum class Verdict { Ok, Warning, Mistake };
  Verdict verdict;
  // One line for the operator: the setting and its value (passwords
  // masked), and for a mistake what is wrong and what to change.
  std::string text;
};

// One finding per check, in the order of the help text's variables; with no
// settings at all, that one mistake alone.
std::vector<ConfigFinding> checkConfiguration(const config::Settings& settings);

// What the .env load found, for the operator: a warning for a malformed
// file, nothing when there is none.
std::optional<ConfigFinding> envFileFinding(const config::EnvFileLoad& load,
                                            const std::string& workingDirectory);

bool hasMistake(const std::vector<ConfigFinding>& findings);

// Start-up: every mistake becomes a "fatal" log record, secrets masked, and
// the process ends with status 78 after the last; returns when there is
// none.
void stopOnConfigMistakes(const std::vector<ConfigFinding>& findings, const git::Secrets& secrets);

}  // namespace ipsnare::app
