// Per-day log file: path, append, stage.
#include "repo/day_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/log.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"
#include "repo/fatal_error.hpp"
#include "repo/git_client.hpp"

namespace ipsnare::repo {

namespace {

// Appends report text to a file named after the local day and stages that file in the repository.
// appendDayLog takes the folder from the environment, builds both paths, creates the folders,
// writes, closes and only then stages. removeAll turns the written path into the one the index
// wants; it searches from the start after each erase, so pieces that join into a new match go too.
std::string removeAll(std::string text, std::string_view needle) {
  std::size_t pos;
  while ((pos = text.find(needle)) != std::string::npos) text.erase(pos, needle.size());
  return text;
}

// Like "mkdir -p" with 0755; every error is ignored on purpose.
void createFolders(const std::string& path) {
  // Starts at 1 so that the leading slash of an absolute path is not taken for a folder; "a/b/c"
  // makes "a", then "a/b", and the last call makes the whole.
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    ::mkdir(path.substr(0, pos).c_str(), 0755);
  ::mkdir(path.c_str(), 0755);
}

}  // namespace

DayLogPath dayLogPath(std::string_view logDir, int year, int month, int day) {
  DayLogPath path;
  // With "logs", 2030, 3 and 7 this is "repo/logs/2030/3/7.txt", and the staged path becomes
  // "logs/2030/3/7.txt".
  path.written = log::formatMessage("repo/%s/%d/%d/%d.txt", logDir, year, month, day);
  // Every occurrence, not only the leading one.
  path.staged = removeAll(path.written, "repo/");
  return path;
}

void appendDayLog(git_repository* repo, std::string_view text) {
  const char* dir = std::getenv("REPO_LOG_DIR");
  if (dir == nullptr || *dir == '\0') return;

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const DayLogPath path = dayLogPath(dir, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);

  createFolders(path.written.substr(0, path.written.rfind('/')));

  sys::UniqueFd file(
      ::open(path.written.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (file.get() < 0) raiseFatal(sys::callFailure("open", path.written, errno));
  // One write: the day's text must not land in pieces between other writers.
  const ssize_t written = ::write(file.get(), text.data(), text.size());
  if (written < 0) raiseFatal(sys::callFailure("write", path.written, errno));
  if (static_cast<std::size_t>(written) != text.size())
    raiseFatal("write " + path.written + ": short write");
  // Closed before staging, because stagePath reads the file back from disk by its path.
  file.reset();

  okOrFatal(git::stagePath(repo, path.staged));
}

}  // namespace ipsnare::repo
