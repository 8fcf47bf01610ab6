// The checks of the settings that need no network, and start-up's stop on a
// mistake.
#include "app/config_check.hpp"

#include "app/startup.hpp"
#include "blacklist/blacklist.hpp"
#include "git/redact.hpp"
#include "inbox/inbox_name.hpp"
#include "log/log.hpp"
#include "net/listen_address.hpp"
#include "repo/fatal_error.hpp"
#include "repo/working_copy.hpp"

namespace ipsnare::app {
namespace {

using Verdict = ConfigFinding::Verdict;

std::string envFilePath(const std::string& directory) {
  return directory + (directory.ends_with('/') ? "" : "/") + config::kEnvFileName;
}

// A value as the operator reads it, with any URL password masked.
std::string shown(const std::string& value) { return "'" + git::redactUrlPasswords(value) + "'"; }

ConfigFinding ok(std::string text) { return {Verdict::Ok, std::move(text)}; }
ConfigFinding mistake(std::string text) { return {Verdict::Mistake, std::move(text)}; }

// A variable the update task cannot do without.
ConfigFinding required(const char* name, const std::optional<std::string>& value,
                       const std::string& whatToSet) {
  if (!value) return mistake(std::string(name) + " is not set: set it to " + whatToSet);
  if (value->empty()) return mistake(std::string(name) + " is empty: set it to " + whatToSet);
  return ok(std::string(name) + "=" + shown(*value));
}

ConfigFinding checkListen(const std::optional<std::string>& listen) {
  if (!listen || listen->empty())
    return ok(std::string(listen ? "LISTEN is empty" : "LISTEN is not set") +
              ": one listener on all local addresses, at a port the system chooses");
  const std::vector<std::string> elements = splitListen(*listen);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto parsed = net::parseListenAddress(elements[i]);
    if (!parsed)
      return mistake("LISTEN=" + shown(*listen) + " is malformed: element " +
                     std::to_string(i + 1) + ", " + shown(elements[i]) + ": " + parsed.error() +
                     "; write host:port elements separated by \",\", for example :2222 or "
                     "127.0.0.1:2323");
  }
  return ok("LISTEN=" + shown(*listen) + ": " + std::to_string(elements.size()) +
            (elements.size() == 1 ? " listen address" : " listen addresses"));
}

// A password the URL cannot hold for sure would reach git as something
// else (part of it as the user name, the host, the path) and could show in
// its messages: it must be encoded, or given in GIT_PASS.
ConfigFinding checkGitRepo(const std::optional<std::string>& gitRepo) {
  ConfigFinding set = required("GIT_REPO", gitRepo, "the URL of the blacklist repository");
  if (set.verdict != Verdict::Ok) return set;
  // Masked as one URL: a blank in the password does not end it here.
  const std::string url = "'" + git::redactUrlPassword(*gitRepo) + "'";
  if (!git::urlUserInfoIsAmbiguous(*gitRepo)) return ok("GIT_REPO=" + url);
  return mistake("GIT_REPO=" + url +
                 " holds a user name and password that cannot be read with certainty: "
                 "percent-encode \"/\", \"?\", \"#\", \"@\" and blanks in the password (\"/\" "
                 "is %2F), or give the password in GIT_PASS");
}

ConfigFinding checkCredentials(const config::Settings& values) {
  if (values.gitUser && !values.gitUser->empty() && !values.gitPass.empty())
    return ok("GIT_USER=" + shown(*values.gitUser) +
              " and GIT_PASS are set: the remote is offered these credentials");
  return ok("GIT_USER or GIT_PASS is empty: the remote is offered no credentials");
}

ConfigFinding checkRepoFile(const std::optional<std::string>& repoFile) {
  const std::string endings = blacklist::listFormatEndings();
  ConfigFinding set =
      required("REPO_FILE", repoFile,
               "the path of the list file in the repository, a name ending in " + endings);
  if (set.verdict != Verdict::Ok || blacklist::hasListFormat(*repoFile)) return set;
  return mistake("REPO_FILE=" + shown(*repoFile) +
                 " names no list format: the file name must end in " + endings +
                 " (in lower case)");
}

// The folder of the per-day logs must stay inside the working copy: found
// here, before anything listens, rather than at the first cycle that adds an
// address.
ConfigFinding checkRepoLogDir(const std::optional<std::string>& logDir) {
  if (!logDir || logDir->empty())
    return ok(std::string(logDir ? "REPO_LOG_DIR is empty" : "REPO_LOG_DIR is not set") +
              ": no per-day log is written");
  if (const Status inside = repo::checkLogDir(*logDir); !inside)
    return mistake(inside.error() + "; set it to a folder inside the repository, for example logs");
  return ok("REPO_LOG_DIR=" + shown(*logDir));
}

// Read as the endpoint reads it, without looking a name up: an address that
// cannot be listened on is found at start-up, and only warned about there.
ConfigFinding checkMetricsListen(const std::optional<std::string>& address) {
  if (!address || address->empty())
    return ok(std::string(address ? "METRICS_LISTEN is empty" : "METRICS_LISTEN is not set") +
              ": no metrics endpoint");
  if (const auto parsed = net::parseListenAddress(*address); !parsed)
    return mistake("METRICS_LISTEN=" + shown(*address) + " is malformed: " + parsed.error() +
                   "; write host:port, for example 127.0.0.1:9464");
  return ok("METRICS_LISTEN=" + shown(*address) + ": metrics at /metrics");
}

// Inbox mode: set, the name must be one the merger finds and nothing else
// is taken for.
ConfigFinding checkInbox(const std::string& gitInbox) {
  if (auto checked = inbox::checkInboxName(gitInbox); !checked)
    return mistake("GIT_INBOX=" + shown(gitInbox) + " is no inbox name: " + checked.error() +
                   "; set it to " + std::string(inbox::kInboxPrefix) +
                   "<this trap's name>, for example " + std::string(inbox::kInboxPrefix) +
                   "eu-west-1, or unset it to write the list itself");
  return ok("GIT_INBOX=" + shown(gitInbox) +
            ": the trap sends its records to this branch, and a merger (ipsnare merge) adds "
            "them to the list");
}

bool nothingSet(const config::Settings& v) {
  for (const auto* value :
       {&v.listen, &v.gitRepo, &v.gitUser, &v.gitBranch, &v.repoFile, &v.repoLogDir})
    if (*value && !(*value)->empty()) return false;
  return v.gitPass.empty();
}

}  // namespace

std::vector<ConfigFinding> checkConfiguration(const config::Settings& values) {
  if (nothingSet(values))
    return {
        mistake("No settings: none of LISTEN, GIT_REPO, GIT_USER, GIT_PASS, GIT_BRANCH, "
                "REPO_FILE, REPO_LOG_DIR is set in the environment or in " +
                envFilePath(values.workingDirectory) +
                "; set at least GIT_REPO, GIT_BRANCH and REPO_FILE (the packaged service "
                "reads /etc/ipsnare/ipsnare.env)")};
  std::vector<ConfigFinding> findings = {
      checkListen(values.listen),
      checkGitRepo(values.gitRepo),
      checkCredentials(values),
      required("GIT_BRANCH", values.gitBranch, "the branch that holds the list, for example main"),
      checkRepoFile(values.repoFile),
      checkRepoLogDir(values.repoLogDir),
      checkMetricsListen(values.metricsListen),
  };
  if (values.gitInbox && !values.gitInbox->empty())
    findings.push_back(checkInbox(*values.gitInbox));
  return findings;
}

std::optional<ConfigFinding> envFileFinding(const config::EnvFileLoad& load,
                                            const std::string& workingDirectory) {
  const std::string path = envFilePath(workingDirectory);
  switch (load.outcome) {
    case config::EnvFileLoad::Outcome::Absent: return std::nullopt;
    case config::EnvFileLoad::Outcome::Applied:
      return ok("The file " + path + " is read; it fills in what the environment lacks");
    case config::EnvFileLoad::Outcome::Malformed:
      return ConfigFinding{Verdict::Warning, "The file " + path + " is malformed at " +
                                                 load.problem + "; nothing in it is applied"};
  }
  return std::nullopt;
}

bool hasMistake(const std::vector<ConfigFinding>& findings) {
  for (const ConfigFinding& finding : findings)
    if (finding.verdict == Verdict::Mistake) return true;
  return false;
}

void stopOnConfigMistakes(const std::vector<ConfigFinding>& findings, const git::Secrets& secrets) {
  const ConfigFinding* last = nullptr;
  for (const ConfigFinding& finding : findings) {
    if (finding.verdict != Verdict::Mistake) continue;
    if (last != nullptr) log::logMessage(log::LogLevel::Fatal, secrets.redact(last->text));
    last = &finding;
  }
  if (last != nullptr) repo::exitWithConfigError(last->text, secrets);
}

}  // namespace ipsnare::app
