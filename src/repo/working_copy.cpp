// The working copy's folder and the files the cycle writes in it. Files are
// opened relative to the folder's descriptor, one component at a time and
// never through a symbolic link: the repository's content is written by
// others, and a link committed where a folder or file is expected must not
// send the cycle's writes out of the working copy.
#include "repo/working_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <span>

#include "log/log.hpp"
#include "sys/fd_io.hpp"
#include "sys/open_beneath.hpp"
#include "sys/os_error.hpp"

namespace ipsnare::repo {
namespace {

std::string written(std::string_view inside) {
  std::string path(kWorkingCopyFolder);
  path += '/';
  path += inside;
  return path;
}

std::string joined(std::span<const std::string> components) {
  std::string path;
  for (const auto& c : components) {
    if (!path.empty()) path += '/';
    path += c;
  }
  return path;
}

// The text for a failed open beneath the working copy: a link on the path
// is named; anything else keeps the form "open <path>: <reason>".
std::string openFailure(const sys::BeneathResult& result, std::span<const std::string> components,
                        const std::string& writtenPath) {
  if (result.link == 0) return sys::callFailure("open", writtenPath, result.error);
  return "refusing to write " + writtenPath + ": " +
         written(joined(components.first(result.link))) + " is a symbolic link";
}

std::string refusal(std::string_view setting, std::string_view value, std::string_view why) {
  return std::string(setting) + " '" + std::string(value) + "' refused: " + std::string(why);
}

// The components of a path below the working copy, cleaned lexically; a
// leading "/" is one more empty component.
Result<std::vector<std::string>> componentsBelow(std::string_view setting, std::string_view value) {
  const auto refused = [&](std::string_view why) { return fail(refusal(setting, value, why)); };
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t slash = std::min(value.find('/', start), value.size());
    const std::string_view part = value.substr(start, slash - start);
    if (part == "..") return refused("a \"..\" component could leave the working copy");
    if (part.size() == 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
        (part[3] | 0x20) == 't')
      return refused("a \".git\" component names the repository's own folder");
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = slash + 1;
  }
  return components;
}

// The log folder's components. Its day files are "repo/" followed by the
// value, so "/logs" is "repo//logs": the folder logs, as "./logs" is.
Result<std::vector<std::string>> logDirComponents(std::string_view logDir) {
  return componentsBelow("REPO_LOG_DIR", logDir);
}

}  // namespace

Result<std::vector<std::string>> componentsInside(std::string_view setting,
                                                  std::string_view value) {
  if (!value.empty() && value.front() == '/')
    return fail(refusal(setting, value, "an absolute path leaves the working copy"));
  return componentsBelow(setting, value);
}

Status checkLogDir(std::string_view logDir) {
  auto components = logDirComponents(logDir);
  if (!components) return fail(components.error());
  return {};
}

CalendarDay localToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

Result<DayLogPath> dayLogPath(std::string_view logDir, const CalendarDay& day) {
  auto folder = logDirComponents(logDir);
  if (!folder) return fail(folder.error());
  DayLogPath path;
  path.written =
      written(log::formatMessage("%s/%d/%d/%d.txt", logDir, day.year, day.month, day.day));
  path.components = std::move(*folder);
  path.components.push_back(std::to_string(day.year));
  path.components.push_back(std::to_string(day.month));
  path.components.push_back(std::to_string(day.day) + ".txt");
  path.staged = joined(path.components);
  return path;
}

namespace {

std::string absoluteFolder() {
  std::error_code ec;
  const auto path = std::filesystem::absolute(std::string(kWorkingCopyFolder), ec);
  return ec ? std::string(kWorkingCopyFolder) : path.string();
}

enum class FolderOwner { None, Trap, Empty, Other };

// A git configuration larger than this is no working copy's of ours.
constexpr std::size_t kMaxConfigBytes = 1u << 20;

// The URL without the user-info of its authority.
std::string withoutUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// A working copy an earlier build left: ".git/config" in the folder, reached
// without following a link, names `gitRepo` as the origin.
bool isEarlierWorkingCopy(int folder, const git::Engine& engine, budget::CycleBudget& budget,
                          std::string_view gitRepo) {
  const sys::UniqueFd gitDir(
      ::openat(folder, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!gitDir) return false;
  const sys::UniqueFd config(
      ::openat(gitDir.get(), "config", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!config || ::fstat(config.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::string text;
  if (sys::readAll(config.get(), text, kMaxConfigBytes) != 0) return false;
  const auto origin = engine.configValue(budget, text, "remote.origin.url");
  if (!origin) {
    log::logFormatted(log::LogLevel::Debug, "Reading the origin of %s/.git/config failed: %s",
                      kWorkingCopyFolder, origin.error());
    return false;
  }
  return *origin && withoutUserInfo(**origin) == withoutUserInfo(gitRepo);
}

// A regular file at the path, reached without following a link.
bool isRegularFile(int folder, const std::string& path) {
  sys::UniqueFd file(
      ::openat(folder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  return file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
}

// Looks without following links: a link named "repo", or a marker that is a
// link, is no sign that the trap made the folder.
FolderOwner folderOwner(const git::Engine& engine, budget::CycleBudget& budget,
                        std::string_view gitRepo) {
  const std::string folder(kWorkingCopyFolder);
  sys::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return FolderOwner::None;
    return FolderOwner::Other;
  }
  const std::string marker(kWorkingCopyMarker);
  sys::UniqueFd file(
      ::openat(fd.get(), marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) return FolderOwner::Trap;
  if (isRegularFile(AT_FDCWD, std::string(kCloneStartedMarker))) return FolderOwner::Trap;
  std::error_code ec;
  if (std::filesystem::is_empty(folder, ec) && !ec) return FolderOwner::Empty;
  if (isEarlierWorkingCopy(fd.get(), engine, budget, gitRepo)) return FolderOwner::Trap;
  return FolderOwner::Other;
}

}  // namespace

Status removeWorkingCopy(const git::Engine& engine, budget::CycleBudget& budget,
                         std::string_view gitRepo) {
  switch (folderOwner(engine, budget, gitRepo)) {
    case FolderOwner::None: ::unlink(std::string(kCloneStartedMarker).c_str()); return {};
    case FolderOwner::Trap:
    case FolderOwner::Empty: {
      std::error_code ignored;
      std::filesystem::remove_all(std::string(kWorkingCopyFolder), ignored);
      ::unlink(std::string(kCloneStartedMarker).c_str());
      return {};
    }
    case FolderOwner::Other: break;
  }
  return fail("The working copy's place " + absoluteFolder() +
              " holds something ipsnare did not make (no " + std::string(kWorkingCopyMarker) +
              " in it, and no working copy of GIT_REPO): move it away or remove it yourself, "
              "then start again; ipsnare clones its working copy there at every start and "
              "deletes only its own");
}

Status markWorkingCopy() {
  const std::string path = written(kWorkingCopyMarker);
  sys::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(sys::callFailure("open", path, errno));
  if (int err = sys::writeAll(fd.get(),
                              "This working copy was cloned by ipsnare, which removes "
                              "and clones it again at every start.\n");
      err != 0)
    return fail(sys::callFailure("write", path, err));
  if (::close(fd.release()) != 0) return fail(sys::callFailure("close", path, errno));
  ::unlink(std::string(kCloneStartedMarker).c_str());
  return {};
}

Status markCloneStarted() {
  const std::string path(kCloneStartedMarker);
  sys::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(sys::callFailure("open", path, errno));
  if (::close(fd.release()) != 0) return fail(sys::callFailure("close", path, errno));
  return {};
}

Result<WorkingCopy> WorkingCopy::open(std::string repoFile) {
  const std::string folder(kWorkingCopyFolder);
  sys::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sys::callFailure("open", folder, errno));
  return WorkingCopy(std::move(fd), std::move(repoFile));
}

Status WorkingCopy::checkListPath() const {
  auto components = componentsInside("REPO_FILE", repoFile_);
  if (!components) return fail(components.error());
  return {};
}

Status WorkingCopy::writeList(std::string_view bytes) const {
  const auto components = componentsInside("REPO_FILE", repoFile_);
  if (!components) return fail(components.error());
  const std::string path = written(repoFile_);
  if (components->empty()) return fail(sys::callFailure("open", path, EISDIR));
  // The folders on the way, as the tree has them (nothing is checked out).
  const std::span<const std::string> folders(components->data(), components->size() - 1);
  const sys::BeneathResult made = sys::makeFoldersBeneath(folder_.get(), folders);
  if (made.link != 0) return fail(openFailure(made, *components, path));
  sys::BeneathResult opened =
      sys::openBeneath(folder_.get(), *components, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened.fd) return fail(openFailure(opened, *components, path));
  sys::UniqueFd file = std::move(opened.fd);
  if (int err = sys::writeAll(file.get(), bytes); err != 0)
    return fail(sys::callFailure("write", path, err));
  if (::close(file.release()) != 0) return fail(sys::callFailure("close", path, errno));
  return {};
}

void WorkingCopy::keepOnly(const std::vector<std::string>& shown) const {
  namespace fs = std::filesystem;
  const fs::path top(kWorkingCopyFolder);
  std::vector<fs::path> folders;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path inside = it->path().lexically_relative(top);
    if (it.depth() == 0 && (inside == ".git" || inside == kWorkingCopyMarker)) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code kindError;
    if (it->is_directory(kindError) && !it->is_symlink(kindError)) {
      folders.push_back(it->path());
      continue;
    }
    if (std::find(shown.begin(), shown.end(), inside.generic_string()) == shown.end()) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  // Deepest first; a folder that still holds something stays.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const auto& folder : folders) {
    std::error_code ignored;
    fs::remove(folder, ignored);
  }
}

Result<std::string> WorkingCopy::appendDayLog(std::string_view logDir, const CalendarDay& day,
                                              std::string_view text, bool replace) const {
  auto planned = dayLogPath(logDir, day);
  if (!planned) return fail(planned.error());
  const DayLogPath& path = *planned;
  const std::span<const std::string> folders(path.components.data(), path.components.size() - 1);
  // Failures other than a link are left for the open to show.
  const sys::BeneathResult made = sys::makeFoldersBeneath(folder_.get(), folders);
  if (made.link != 0) return fail(openFailure(made, path.components, path.written));
  sys::BeneathResult opened = sys::openBeneath(
      folder_.get(), path.components, O_WRONLY | O_CREAT | (replace ? O_TRUNC : O_APPEND), 0644);
  if (!opened.fd) return fail(openFailure(opened, path.components, path.written));
  const sys::UniqueFd file = std::move(opened.fd);
  // One write: the day's text must not land in pieces between other writers.
  const ssize_t n = ::write(file.get(), text.data(), text.size());
  if (n < 0) return fail(sys::callFailure("write", path.written, errno));
  if (static_cast<std::size_t>(n) != text.size())
    return fail("write " + path.written + ": short write");
  return path.staged;
}

}  // namespace ipsnare::repo
