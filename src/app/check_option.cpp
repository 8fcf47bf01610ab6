// --check: the start-up checks of the settings, every verdict printed.
#include "app/check_option.hpp"

#include <unistd.h>

#include <string>

#include "app/config_check.hpp"
#include "app/startup.hpp"
#include "config/env_file.hpp"
#include "repo/fatal_error.hpp"
#include "repo/outside_text.hpp"
#include "sys/fd_io.hpp"

namespace ipsnare::app {
namespace {

std::string verdictWord(ConfigFinding::Verdict verdict) {
  switch (verdict) {
    case ConfigFinding::Verdict::Ok: return "ok";
    case ConfigFinding::Verdict::Warning: return "warning";
    case ConfigFinding::Verdict::Mistake: return "error";
  }
  return "error";
}

std::string line(const ConfigFinding& finding) {
  // Values come from the operator's files, but stay on one line.
  return verdictWord(finding.verdict) + ": " + repo::escapeControls(finding.text) + "\n";
}

}  // namespace

int runCheckOption() {
  keepSecretsInProcess();
  const config::EnvFileLoad envFile = config::loadEnvFile();
  const ConfigValues values = ConfigValues::fromEnvironment();

  std::string out;
  if (auto finding = envFileFinding(envFile, values.workingDirectory)) out += line(*finding);
  const std::vector<ConfigFinding> findings = checkConfiguration(values);
  for (const ConfigFinding& finding : findings) out += line(finding);
  if (sys::writeAll(STDOUT_FILENO, out) != 0) return 1;
  return hasMistake(findings) ? repo::kConfigErrorStatus : 0;
}

}  // namespace ipsnare::app
