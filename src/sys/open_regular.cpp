// Regular-file opens without following links or blocking on special files.
#include "sys/open_regular.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/os_error.hpp"

namespace ipsnare::sys {

std::string RegularFile::errorText() const {
  // Tested first because for a non-regular file `error` holds a code chosen by openRegularFile,
  // not one from a failed call.
  if (notRegular) return "not a regular file";
  // With O_NOFOLLOW, ELOOP means the last component is a link.
  if (error == ELOOP) return "a symbolic link";
  return sys::errorText(error);
}

RegularFile openRegularFile(int folder, const std::string& path, int flags, mode_t mode) {
  RegularFile result;
  int fd;
  do {
    // O_NONBLOCK matters for a FIFO, where open could otherwise wait for the other end.
    fd = ::openat(folder, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  // Owned from here on, so each early return below closes the descriptor and leaves result.fd
  // empty.
  UniqueFd owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.error = errno;
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    result.notRegular = true;
    return result;
  }
  // F_SETFL replaces the status flags together, so they are read first and only O_NONBLOCK is
  // taken out; O_APPEND, say, survives.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    result.error = errno;
    return result;
  }
  result.fd = std::move(owned);
  return result;
}

int syncParentFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and "b" gives ".".
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // errno is copied into the return value before fd's destructor calls close, which could change
  // it.
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace ipsnare::sys
