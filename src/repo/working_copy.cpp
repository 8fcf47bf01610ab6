// The working copy's folder and the files the cycle writes in it. Files are
// opened relative to the folder's descriptor, so the paths below stay those
// of the working copy whatever the process does with its own.
#include "repo/working_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "log/log.hpp"
#include "sys/fd_io.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::repo {
namespace {

std::string written(std::string_view inside) {
  std::string path(kWorkingCopyFolder);
  path += '/';
  path += inside;
  return path;
}

// Like "mkdir -p" with 0755 below the working copy; every error is ignored
// on purpose (a missing folder shows when the file is opened).
void createFolders(int folder, std::string_view path) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (slash == 0) continue;
    ::mkdirat(folder, std::string(path.substr(0, slash)).c_str(), 0755);
  }
  ::mkdirat(folder, std::string(path).c_str(), 0755);
}

}  // namespace

CalendarDay localToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

DayLogPath dayLogPath(std::string_view logDir, const CalendarDay& day) {
  DayLogPath path;
  path.staged = log::formatMessage("%s/%d/%d/%d.txt", logDir, day.year, day.month, day.day);
  path.written = written(path.staged);
  return path;
}

void removeWorkingCopy() {
  std::error_code ignored;
  std::filesystem::remove_all(std::string(kWorkingCopyFolder), ignored);
}

Result<WorkingCopy> WorkingCopy::open(std::string repoFile) {
  const std::string folder(kWorkingCopyFolder);
  sys::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sys::callFailure("open", folder, errno));
  return WorkingCopy(std::move(fd), std::move(repoFile));
}

Status WorkingCopy::writeList(std::string_view bytes) const {
  const std::string path = written(repoFile_);
  sys::UniqueFd file(
      ::openat(folder_.get(), repoFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return fail(sys::callFailure("open", path, errno));
  if (int err = sys::writeAll(file.get(), bytes); err != 0)
    return fail(sys::callFailure("write", path, err));
  if (::close(file.release()) != 0) return fail(sys::callFailure("close", path, errno));
  return {};
}

Result<std::string> WorkingCopy::appendDayLog(std::string_view logDir, const CalendarDay& day,
                                              std::string_view text) const {
  const DayLogPath path = dayLogPath(logDir, day);
  createFolders(folder_.get(), path.staged.substr(0, path.staged.rfind('/')));
  sys::UniqueFd file(::openat(folder_.get(), path.staged.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file) return fail(sys::callFailure("open", path.written, errno));
  // One write: the day's text must not land in pieces between other writers.
  const ssize_t n = ::write(file.get(), text.data(), text.size());
  if (n < 0) return fail(sys::callFailure("write", path.written, errno));
  if (static_cast<std::size_t>(n) != text.size()) return fail("write " + path.written + ": short write");
  return path.staged;
}

}  // namespace ipsnare::repo
