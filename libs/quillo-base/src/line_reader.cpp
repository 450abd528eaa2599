#include "quillo/base/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillo {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

LineReader::LineReader(ReadFn read, size_t max_line_bytes) : read_(std::move(read)), max_(max_line_bytes) {}

LineReader LineReader::for_fd(int fd, size_t max_line_bytes) {
  return LineReader([fd](char* into, size_t n) { return ::read(fd, into, n); }, max_line_bytes);
}

bool LineReader::fill() {
  if (ended_) return false;
  // Drop what was already handed out before growing, so the buffer holds at most one line
  // (plus one read) and moving bytes stays linear.
  if (start_ > 0 && (start_ >= buf_.size() / 2 || buf_.size() + kChunk > buf_.capacity())) {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  for (;;) {
    ssize_t n = read_(buf_.data() + old, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buf_.resize(old);
      ended_ = true;
      if (n < 0) error_ = errno ? errno : EIO;
      return false;
    }
    buf_.resize(old + size_t(n));
    return true;
  }
}

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    const char* base = buf_.data();
    const void* nl = scanned_ < buf_.size() ? std::memchr(base + scanned_, '\n', buf_.size() - scanned_) : nullptr;
    if (nl) {
      size_t at = size_t(static_cast<const char*>(nl) - base);
      size_t begin = start_;
      start_ = scanned_ = at + 1;
      if (skipping_) {
        skipping_ = false;
        return Status::TooLong;
      }
      if (at - begin > max_) return Status::TooLong;
      line.assign(base + begin, at - begin);
      return Status::Line;
    }
    scanned_ = buf_.size();
    if (skipping_ || scanned_ - start_ > max_) {
      // Too long already: forget its bytes and look only for its end.
      skipping_ = true;
      buf_.clear();
      start_ = scanned_ = 0;
    }
    if (!fill()) {
      if (skipping_) {
        skipping_ = false;
        return Status::TooLong;
      }
      if (start_ < buf_.size()) {
        line.assign(buf_, start_, std::string::npos);
        start_ = scanned_ = buf_.size();
        return Status::Line;
      }
      return error_ ? Status::Failed : Status::End;
    }
  }
}

}  // namespace quillo
