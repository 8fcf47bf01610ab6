// Opening and making files and folders beneath a folder descriptor, one
// path component at a time, never following a symbolic link: content that
// someone else controls (a link committed where a folder or file is
// expected) cannot send a write anywhere else. Each step is openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or openat with O_NOFOLLOW on
// kernels without openat2.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

#include "sys/unique_fd.hpp"

namespace ipsnare::sys {

// What a walk beneath a folder gives.
struct BeneathResult {
  UniqueFd fd;           // the opened file, on success
  int error = 0;         // errno of the failing call; 0 on success
  std::size_t link = 0;  // when a symbolic link stood on the path: how many
                         // components lead up to it, itself included
};

// How each step resolves. Openat2 falls back to the O_NOFOLLOW way, per
// call, when the kernel has no openat2 (ENOSYS); NoFollow is that fallback
// alone, as on such a kernel.
enum class LinkWalk : unsigned char { Openat2, NoFollow };

// Opens the file at `components` beneath `folder` with the open flags and
// mode (O_CLOEXEC and O_NOFOLLOW are added). Each component is one plain
// name: not empty, not "." or "..", without "/"; anything else is EINVAL.
BeneathResult openBeneath(int folder, std::span<const std::string> components, int flags,
                          mode_t mode = 0, LinkWalk walk = LinkWalk::Openat2);

// Makes every missing folder of `components` beneath `folder` with mode
// 0755. Only a symbolic link on the path is reported (fd stays empty);
// other failures stop the walk silently and show when the file below is
// opened.
BeneathResult makeFoldersBeneath(int folder, std::span<const std::string> components,
                                 LinkWalk walk = LinkWalk::Openat2);

}  // namespace ipsnare::sys
