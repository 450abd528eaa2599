#pragma once
// An owned file descriptor, closed when destroyed.

#include <unistd.h>

#include <cerrno>

#include <utility>

#include "quillo/base/error.hpp"

namespace quillo::fs {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, for writers that must know the data reached the file: the failed close's errno
  // (the descriptor is gone either way).
  Status close() {
    if (::close(release()) != 0) return os_error(errno);
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace quillo::fs
