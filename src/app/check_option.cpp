// --check: the start-up checks of the settings, every verdict printed; when
// the settings themselves hold no mistake, the checks against the remote
// too, made in a private temporary folder that is removed afterwards.
#include "app/check_option.hpp"

#include <unistd.h>

#include <string>

#include "app/config_check.hpp"
#include "app/startup.hpp"
#include "git/redact.hpp"
#include "log/outside_text.hpp"
#include "repo/fatal_error.hpp"
#include "repo/startup_checks.hpp"
#include "repo/update_task.hpp"
#include "sys/fd_io.hpp"
#include "sys/private_folder.hpp"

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

std::string line(const ConfigFinding& finding, const git::Secrets& secrets) {
  // Values come from the operator's files, but stay on one line.
  return verdictWord(finding.verdict) + ": " + log::escapeControls(secrets.redact(finding.text)) +
         "\n";
}

ConfigFinding asConfigFinding(const repo::RemoteFinding& finding) {
  using V = repo::RemoteFinding::Verdict;
  switch (finding.verdict) {
    case V::Ok: return {ConfigFinding::Verdict::Ok, finding.text};
    // The remote could not be asked: nothing is known, so the check fails.
    case V::Passing:
    case V::Mistake: break;
  }
  return {ConfigFinding::Verdict::Mistake, finding.text};
}

// The clone, the branch and the list file, as start-up checks them.
std::vector<ConfigFinding> checkRemote(const git::Secrets& secrets,
                                       const repo::UpdateSettings& settings,
                                       const repo::UpdateOptions& options,
                                       const std::string& tempDir) {
  const sys::PrivateFolder folder(tempDir, "ipsnare-check");
  if (folder.path().empty())
    return {{ConfigFinding::Verdict::Mistake,
             "No temporary folder for the clone could be made (TMPDIR or /tmp); the remote "
             "was not checked"}};
  // The server's progress goes to standard error: the verdicts alone are on
  // standard output.
  const git::GitRunner runner(settings.remote, folder.path() + "/repo", options.network, secrets,
                              STDERR_FILENO);
  git::Engine engine(runner);
  budget::CycleBudget budget = budget::CycleBudget::startingNow(options.cycle.budget, nullptr, {});
  const repo::RemoteFinding cloned = repo::checkClone(engine, settings, budget);
  std::vector<ConfigFinding> findings{asConfigFinding(cloned)};
  if (cloned.verdict != repo::RemoteFinding::Verdict::Ok) return findings;
  for (const auto& finding : repo::checkBranchAndList(engine, settings, budget))
    findings.push_back(asConfigFinding(finding));
  return findings;
}

}  // namespace

int runCheckOption(const config::Settings& settings, const config::EnvFileLoad& envFile,
                   const BuiltIns& builtIns) {
  // As the update task takes them; the password is masked in every line.
  const repo::UpdateSettings update = updateSettingsOf(settings);
  const git::Secrets secrets = update.secrets();

  std::string out;
  if (auto finding = envFileFinding(envFile, settings.workingDirectory))
    out += line(*finding, secrets);
  std::vector<ConfigFinding> findings = checkConfiguration(settings);
  for (const ConfigFinding& finding : findings) out += line(finding, secrets);
  // The remote is asked only with settings that can reach it.
  if (!hasMistake(findings)) {
    // What is known so far is shown before the clone's wait.
    if (sys::writeAll(STDOUT_FILENO, out) != 0) return 1;
    out.clear();
    const std::vector<ConfigFinding> remote =
        checkRemote(secrets, update, builtIns.update, settings.tempDir);
    for (const ConfigFinding& finding : remote) out += line(finding, secrets);
    findings.insert(findings.end(), remote.begin(), remote.end());
  }
  if (sys::writeAll(STDOUT_FILENO, out) != 0) return 1;
  return hasMistake(findings) ? repo::kConfigErrorStatus : 0;
}

}  // namespace ipsnare::app
