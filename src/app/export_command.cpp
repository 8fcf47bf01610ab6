// The export: read the list (a file, standard input, or the remote's list
// file), turn it into the set, and write the set only when all of that
// succeeded.
#include "app/export_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include "app/config_check.hpp"
#include "app/export_options.hpp"
#include "app/options.hpp"
#include "app/startup.hpp"
#include "blacklist/blacklist.hpp"
#include "config/env_file.hpp"
#include "export/exported_set.hpp"
#include "export/set_writers.hpp"
#include "git/list_fetch.hpp"
#include "log/outside_text.hpp"
#include "repo/fatal_error.hpp"
#include "repo/git_failure_text.hpp"
#include "repo/update_task.hpp"
#include "repo/working_copy.hpp"
#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

namespace ipsnare::app {

namespace {

// sysexits: what a caller (a unit, a script) can tell apart.
constexpr int kListRefused = 65;   // EX_DATAERR
constexpr int kNoInput = 66;       // EX_NOINPUT
// Only for git failures that the settings did not cause; the others end with
// repo::kConfigErrorStatus.
constexpr int kRemoteFailed = 69;  // EX_UNAVAILABLE
constexpr int kOutputFailed = 74;  // EX_IOERR

// The fetch of the list file: git's own limits, and one bound for it all.
constexpr std::chrono::milliseconds kFetchBudget = std::chrono::minutes(5);

// The end of an export that did not write the set.
struct Stop {
  int status;
  std::string text;
};

// Either a value or the reason there is none. Callers must test `value` first: beside a value,
// `stop` is only the filler with status 0. The constructors are implicit so that a function can
// return a T or a Stop directly.
template <class T>
struct Outcome {
  std::optional<T> value;
  Stop stop{0, {}};
  Outcome(T v) : value(std::move(v)) {}
  Outcome(Stop s) : stop(std::move(s)) {}
};

// Goes to standard error because standard output carries the set. Redacting comes before escaping,
// since escaping could change the bytes of a password and hide it from the match. A failed write
// is ignored: the exit status still tells the outcome.
void say(const git::Secrets& secrets, const std::string& text) {
  // Entries and git's messages are outside text: one line, no controls.
  (void)sys::writeAll(STDERR_FILENO,
                      "ipsnare export: " + log::escapeControls(secrets.redact(text)) + "\n");
}

// What the export reads from the process's settings: the remote list's
// (GIT_REPO, the credentials, GIT_BRANCH, REPO_FILE) and the temporary folder.
struct ExportSettings {
  // Borrowed, not owned: both must outlive the export, as runExportCommand's arguments do.
  const config::Settings& settings;
  const config::EnvFileLoad& envFile;
};

// The remote list's settings as the trap reads them: the environment, then
// .env for what it lacks.
Outcome<repo::UpdateSettings> remoteListSettings(const ExportSettings& from,
                                                 git::Secrets& secrets) {
  repo::UpdateSettings settings = updateSettingsOf(from.settings);
  // Filled before the first message, and in the caller's object, so that this function's warning
  // and exportList's later messages are masked alike.
  secrets = settings.secrets();
  // A malformed .env is told but does not stop the export; the finding for a file that was applied
  // is dropped.
  if (auto finding = envFileFinding(from.envFile, from.settings.workingDirectory);
      finding && finding->verdict == ConfigFinding::Verdict::Warning)
    say(secrets, finding->text);
  // The pairs point into `settings`, and the first empty one in this order is the one reported.
  for (const auto& [name, value] :
       {std::pair{"GIT_REPO", &settings.url}, std::pair{"GIT_BRANCH", &settings.branch},
        std::pair{"REPO_FILE", &settings.repoFile}})
    if (value->empty())
      return Stop{repo::kConfigErrorStatus,
                  std::string(name) +
                      " is not set: give a list file (or - for standard input), or set "
                      "GIT_REPO, GIT_BRANCH and REPO_FILE to export the shared list"};
  // Checked before git is given the URL, which it could split at another place than the operator
  // meant.
  if (git::urlUserInfoIsAmbiguous(settings.url))
    return Stop{repo::kConfigErrorStatus,
                "GIT_REPO holds a user name and password that cannot be read with certainty: "
                "percent-encode \"/\", \"?\", \"#\", \"@\" and blanks in the password, or give "
                "the password in GIT_PASS"};
  return settings;
}

// Reads the whole list into memory, up to the size limit. "-" means standard input, which is not
// put into the UniqueFd, so that its descriptor is not closed here.
Outcome<std::string> readLocalList(const std::string& input) {
  const bool standardInput = input == "-";
  sys::UniqueFd opened(standardInput ? -1 : ::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!standardInput && !opened) return Stop{kNoInput, sys::callFailure("open", input, errno)};
  std::string content;
  const int err = sys::readAll(standardInput ? STDIN_FILENO : opened.get(), content,
                               blacklist::kMaxListFileBytes);
  // Too large is a fault of the list (65), while a file that cannot be opened or read is missing
  // input (66).
  if (err == EFBIG)
    return Stop{kListRefused, input + ": the list file holds more than " +
                                  std::to_string(blacklist::kMaxListFileBytes) + " bytes"};
  if (err != 0) return Stop{kNoInput, sys::callFailure("read", input, err)};
  return content;
}

// The path travels with the content because the list's name chooses the format it is decoded by.
struct RemoteList {
  std::string repoFile;
  std::string content;
};

// Checks run from cheap to costly: the settings, the format name and the path are all settled
// before the network is used, so a mistake there ends the export without waiting for the remote.
Outcome<RemoteList> fetchRemoteList(const ExportOptions& options, const ExportSettings& from,
                                    git::Secrets& secrets) {
  auto read = remoteListSettings(from, secrets);
  if (!read.value) return read.stop;
  const repo::UpdateSettings& s = *read.value;
  // Known before anything is fetched.
  if (!blacklist::hasListFormat(options.listName(s.repoFile)))
    return Stop{repo::kConfigErrorStatus,
                "REPO_FILE '" + s.repoFile + "' names no list format: the file name must end in " +
                    blacklist::listFormatEndings() + ", or give --format"};
  // A problem with the list file itself counts as a mistake in the settings, whether it is found
  // in the path here or by the fetch.
  const auto listProblem = [&](repo::ListProblem problem, const std::string& detail) {
    return Stop{repo::kConfigErrorStatus, repo::describeListProblem(problem, s, detail).text};
  };
  const auto components = repo::componentsInside("REPO_FILE", s.repoFile);
  if (!components) return listProblem(repo::ListProblem::PathRefused, components.error());
  // A path can be acceptable and still have no components left; that names the root folder, which
  // is no file to fetch.
  if (components->empty())
    return listProblem(repo::ListProblem::NotRegular,
                       "the path '" + s.repoFile + "' is the repository's root folder");

  const git::ListFileRequest request{s.remote,
                                     s.branch,
                                     *components,
                                     s.repoFile,
                                     blacklist::kMaxListFileBytes,
                                     from.settings.tempDir};
  budget::CycleBudget budget = budget::CycleBudget::startingNow(kFetchBudget, nullptr, {});
  auto fetched = git::fetchListFile(request, git::NetworkLimits{}, secrets, budget);
  if (!fetched) {
    const repo::OperatorText text = repo::describeGitFailure(fetched.failure(), s);
    // The status lets a script tell a failure that needs the settings changed from one of the
    // remote, which a later run may not meet.
    return Stop{text.settingsMistake ? repo::kConfigErrorStatus : kRemoteFailed, text.text};
  }
  using Problem = git::FetchedList::Problem;
  // A fetch that succeeded may still have found no usable file, so `problem` must be checked
  // before `content` is used.
  switch (fetched->problem) {
    case Problem::None: break;
    case Problem::Missing: return listProblem(repo::ListProblem::Missing, fetched->detail);
    case Problem::NotRegular: return listProblem(repo::ListProblem::NotRegular, fetched->detail);
    case Problem::TooLarge: return listProblem(repo::ListProblem::TooLarge, fetched->detail);
  }
  return RemoteList{s.repoFile, std::move(fetched->content)};
}

// Gives the whole output as one string. The CIDR form leaves the switch for the last return; the
// table name matters to the nft form alone.
std::string written(const ExportOptions& options, const exporter::ExportedSet& set) {
  switch (options.form) {
    case SetForm::Cidr: break;
    case SetForm::Nft: return exporter::writeNftScript(set.prefixes, options.table, options.set);
    case SetForm::Ipset: return exporter::writeIpsetScript(set.prefixes, options.set);
  }
  return exporter::writeCidrList(set.prefixes);
}

int exportList(const ExportOptions& options, const ExportSettings& from, git::Secrets& secrets) {
  // Holds `secrets` by reference, so a stop after fetchRemoteList is masked with the credentials
  // filled in there.
  const auto stopped = [&](const Stop& stop) {
    say(secrets, stop.text);
    return stop.status;
  };
  std::string listName, content;
  if (options.input) {
    auto read = readLocalList(*options.input);
    if (!read.value) return stopped(read.stop);
    // From a local file or the remote, the name passes through options.listName, and
    // decodeBlacklist takes its result to pick the format.
    listName = options.listName(*options.input);
    content = std::move(*read.value);
  } else {
    auto fetched = fetchRemoteList(options, from, secrets);
    if (!fetched.value) return stopped(fetched.stop);
    listName = options.listName(fetched.value->repoFile);
    content = std::move(fetched.value->content);
  }

  auto entries = blacklist::decodeBlacklist(listName, content);
  if (!entries) return stopped({kListRefused, "the list does not decode: " + entries.error()});
  content = {};
  exporter::ExportRules rules;
  rules.expansion.allowWide = options.allowWide;
  rules.keepOpen = options.keepOpen;
  auto set = exporter::exportSet(*entries, rules);
  if (!set) return stopped({kListRefused, "the list is refused: " + set.error()});
  // The entries' memory goes before the output's comes.
  const std::size_t entryCount = entries->size();
  // The swap hands the storage to a temporary that dies at the end of this statement, where
  // clear() could keep it. The entries are empty from here on, which is why the count is taken
  // before.
  blacklist::structuredBlacklist().swap(*entries);

  // Built in full before the first byte goes out: every refusal has happened by now, so a refused
  // list leaves standard output empty. Only a failed write can leave part of a set there.
  const std::string out = written(options, *set);
  if (const int err = sys::writeAll(STDOUT_FILENO, out); err != 0)
    return stopped({kOutputFailed, sys::callFailure("write", "standard output", err)});
  // Told only after the set is written, and on standard error, so that it cannot mix with the set
  // in a pipe.
  say(secrets, std::to_string(entryCount) + " entries, " + std::to_string(set->expanded) +
                   " prefixes before aggregation, " + std::to_string(set->prefixes.size()) +
                   " in the set");
  return 0;
}

}  // namespace

// Sets up the process before any work: the guard for secrets and the SIGPIPE setting must be in
// place before credentials are collected or output is written.
int runExportCommand(std::span<char* const> args, const config::Settings& settings,
                     const config::EnvFileLoad& envFile) {
  keepSecretsInProcess();
  // A reader gone (nft failed to start, a closed pipe) is a failed write,
  // told on standard error, not a silent end.
  std::signal(SIGPIPE, SIG_IGN);
  // Empty until remoteListSettings fills it; the export of a local list does not.
  git::Secrets secrets;
  auto options = readExportOptions(args);
  if (!options) {
    say(secrets, options.error());
    (void)sys::writeAll(STDERR_FILENO, "\n" + exportHelpText());
    // After a usage error the help goes to standard error, so a program reading the set gets
    // nothing.
    return kUsageStatus;
  }
  // Help that was asked for is the output itself, so failing to write it is an output failure
  // (74).
  if (options->help) return sys::writeAll(STDOUT_FILENO, exportHelpText()) == 0 ? 0 : kOutputFailed;
  return exportList(*options, {settings, envFile}, secrets);
}

}  // namespace ipsnare::app
