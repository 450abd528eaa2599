#include "quillo/base/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillo {

namespace {
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kHandOver = 1024 * 1024;
}

LineReader::LineReader(ReadFn read, size_t max_line_bytes, Overlong overlong)
    : read_(std::move(read)), max_(max_line_bytes), overlong_(overlong) {}

LineReader LineReader::for_fd(int fd, size_t max_line_bytes, Overlong overlong) {
  return LineReader([fd](char* into, size_t n) { return ::read(fd, into, n); }, max_line_bytes, overlong);
}

bool LineReader::fill() {
  if (ended_) return false;
  // Drop what was already handed out before growing, so the buffer holds at most one line
  // (plus one read) and moving bytes stays linear.
  if (start_ > 0 && (start_ >= end_ / 2 || end_ + kChunk > buf_.size())) {
    std::copy(buf_.begin() + std::ptrdiff_t(start_), buf_.begin() + std::ptrdiff_t(end_), buf_.begin());
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  // Doubling keeps growth linear; a line never needs more than the bound and two reads.
  if (end_ + kChunk > buf_.size())
    buf_.resize(std::max(end_ + kChunk, std::min(buf_.size() * 2, max_ + 2 * kChunk)));
  for (;;) {
    ssize_t n = read_(buf_.data() + end_, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      if (n < 0) error_ = errno ? errno : EIO;
      return false;
    }
    end_ += size_t(n);
    return true;
  }
}

void LineReader::hand_out(std::string& line, size_t begin, size_t end) {
  // A long line at the front of the buffer is handed over with the buffer, not copied: a line
  // near the bound then costs its bytes once, and the reader keeps no buffer of that size. What
  // was read after it moves to a fresh buffer.
  if (begin == 0 && end >= kHandOver) {
    std::string rest(buf_.data() + start_, end_ - start_);
    line.swap(buf_);
    line.resize(end);
    buf_ = std::move(rest);
    buf_.resize(std::max(buf_.size(), kChunk));
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
    return;
  }
  line.assign(buf_.data() + begin, end - begin);
}

Result<LineReader::Got> LineReader::next(std::string& line) {
  // A long line handed out before goes with its memory.
  if (line.capacity() >= kHandOver) std::string().swap(line);
  line.clear();
  for (;;) {
    const char* base = buf_.data();
    const void* nl = scanned_ < end_ ? std::memchr(base + scanned_, '\n', end_ - scanned_) : nullptr;
    if (nl) {
      size_t at = size_t(static_cast<const char*>(nl) - base);
      size_t begin = start_;
      start_ = scanned_ = at + 1;
      if (skipping_) {
        skipping_ = false;
        return Got::TooLong;
      }
      if (at - begin > max_) return Got::TooLong;
      hand_out(line, begin, at);
      terminated_ = true;
      return Got::Line;
    }
    scanned_ = end_;
    if (!skipping_ && scanned_ - start_ > max_ && overlong_ == Overlong::Stop) return Got::TooLong;
    if (skipping_ || scanned_ - start_ > max_) {
      // Too long already: forget its bytes and look only for its end.
      skipping_ = true;
      start_ = scanned_ = end_ = 0;
    }
    if (!fill()) {
      if (skipping_) {
        skipping_ = false;
        return Got::TooLong;
      }
      if (start_ < end_) {
        size_t begin = start_;
        start_ = scanned_ = end_;
        hand_out(line, begin, end_);
        terminated_ = false;
        return Got::Line;
      }
      if (error_) return os_error(error_);
      return Got::End;
    }
  }
}

}  // namespace quillo
