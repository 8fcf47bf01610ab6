// Whole reads and writes with the short-transfer loops in one place.
#include "sys/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace ipsnare::sys {

int writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that makes no progress would loop for ever
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int readSome(int fd, std::span<char> buffer, std::size_t& got) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int readAll(int fd, std::string& out, std::size_t limit) {
  char buffer[65536];
  std::size_t taken = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    const auto got = static_cast<std::size_t>(n);
    if (got > limit - taken) return EFBIG;
    out.append(buffer, got);
    taken += got;
  }
}

}  // namespace ipsnare::sys
