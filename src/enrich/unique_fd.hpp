// UniqueFd: owns a file descriptor and closes it on every way out; close
// errors are ignored on purpose (nothing useful can be done with them).
#pragma once

#include <unistd.h>

#include <utility>

namespace ipsnare::enrich {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes the whole buffer, continuing short writes; false with errno set.
bool writeAll(int fd, const char* data, size_t size);

}  // namespace ipsnare::enrich
