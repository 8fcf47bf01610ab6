// Component-wise opens beneath a folder descriptor without following links.
#include "sys/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ipsnare::sys {

namespace {

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One component beneath `at`; -1 with errno set on failure. Without
// openat2, O_NOFOLLOW refuses a link as the last (here: only) component:
// ELOOP, or ENOTDIR when O_DIRECTORY is asked for too. glibc 2.36 has no
// openat2 wrapper, so the call goes through syscall(). A kernel without it
// costs one failed call per step; the working copy writes two files a
// cycle, so nothing remembers the answer.
int openOne(int at, const std::string& name, int flags, mode_t mode, LinkWalk walk) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (walk == LinkWalk::Openat2) {
    open_how how{};
    how.flags = static_cast<__u64>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, at, name.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a concurrent rename made the kernel give up its lookup.
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno != ENOSYS) return -1;
      break;
    }
  }
  return ::openat(at, name.c_str(), flags, mode);
}

bool isLink(int at, const std::string& name) {
  struct stat st {};
  return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The failure of the step at `index`: a link there is named, anything else
// is only its errno.
BeneathResult failedStep(int at, std::span<const std::string> components, std::size_t index,
                         int error) {
  BeneathResult result;
  result.error = error;
  if (isLink(at, components[index])) result.link = index + 1;
  return result;
}

// Walks the folders of components[0, count) from `folder`; `current` owns
// the folder reached. Answers a failed result, or error 0.
BeneathResult walkFolders(int folder, std::span<const std::string> components, std::size_t count,
                          UniqueFd& current, bool create, LinkWalk walk) {
  int at = folder;
  for (std::size_t i = 0; i < count; ++i) {
    // Existing entries, links included, are left as they are: EEXIST.
    if (create) ::mkdirat(at, components[i].c_str(), 0755);
    const int fd = openOne(at, components[i], O_PATH | O_DIRECTORY, 0, walk);
    if (fd < 0) return failedStep(at, components, i, errno);
    current.reset(fd);
    at = fd;
  }
  return {};
}

bool allPlain(std::span<const std::string> components) {
  for (const auto& c : components)
    if (!plainName(c)) return false;
  return true;
}

}  // namespace

BeneathResult openBeneath(int folder, std::span<const std::string> components, int flags,
                          mode_t mode, LinkWalk walk) {
  BeneathResult result;
  if (components.empty() || !allPlain(components)) {
    result.error = EINVAL;
    return result;
  }
  UniqueFd current;
  result = walkFolders(folder, components, components.size() - 1, current, false, walk);
  if (result.error != 0) return result;
  const int at = current ? current.get() : folder;
  const int fd = openOne(at, components.back(), flags, mode, walk);
  if (fd < 0) return failedStep(at, components, components.size() - 1, errno);
  result.fd = UniqueFd(fd);
  return result;
}

BeneathResult makeFoldersBeneath(int folder, std::span<const std::string> components,
                                 LinkWalk walk) {
  BeneathResult result;
  if (!allPlain(components)) {
    result.error = EINVAL;
    return result;
  }
  UniqueFd current;
  result = walkFolders(folder, components, components.size(), current, true, walk);
  // Only the link is this walk's business; the open below shows the rest.
  if (result.link == 0) result.error = 0;
  return result;
}

}  // namespace ipsnare::sys
