// Whole reads and writes on file descriptors: short transfers are continued
// and interrupted calls retried. Failures answer the errno of the failing
// call (0 means success), so the caller never reads errno after other work.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace ipsnare::sys {

// Writes every byte; 0, or the errno of the failed write.
int writeAll(int fd, std::string_view data) noexcept;

// One read into `buffer`, retried when interrupted; `got` is what it read
// (0 at end of file). 0, or the errno of the failed read.
int readSome(int fd, std::span<char> buffer, std::size_t& got) noexcept;

// Appends everything up to end of file to `out`; 0, or the errno of the
// failed read. More than `limit` bytes is EFBIG (what was read stays in out).
int readAll(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace ipsnare::sys
