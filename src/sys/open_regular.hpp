// Opening a file that must be a regular file: the last path component is
// never followed when it is a symbolic link, and a FIFO, a socket, a device
// or a folder in its place is refused without blocking and without writing
// to it. For the files the process keeps in its working directory (the
// queue journal, downloads), where a leftover or planted special file must
// give an error, never a hang or a write somewhere else.
#pragma once

#include <sys/types.h>

#include <string>

#include "sys/unique_fd.hpp"

namespace ipsnare::sys {

struct RegularFile {
  UniqueFd fd;              // on success
  int error = 0;            // errno of the failing call; 0 on success
  bool notRegular = false;  // the path names something else than a regular file

  explicit operator bool() const { return static_cast<bool>(fd); }
  // "not a regular file", "a symbolic link", or the system's text of error.
  std::string errorText() const;
};

// open(2) of `path` relative to `folder` (AT_FDCWD: the working directory)
// with `flags` and `mode`, adding O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC; the
// descriptor is kept only when fstat shows a regular file, and then
// O_NONBLOCK is cleared again. With O_CREAT, a link (dangling or not) at
// the path fails with ELOOP instead of creating its target.
RegularFile openRegularFile(int folder, const std::string& path, int flags, mode_t mode = 0);

// fsync of the folder holding `path` (the working directory for a plain
// name), so that a file made, renamed or removed there stays so after a
// power cut; 0 or the errno of the failing call.
int syncParentFolder(const std::string& path);

}  // namespace ipsnare::sys
