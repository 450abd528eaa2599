#pragma once
// Reads newline-ended lines from a byte stream that someone else controls (a pipe, a socket).
// Each byte is searched for the newline once, however the stream is cut into reads, and a line
// is bounded: a longer one is reported as too long and skipped up to its newline without being
// kept, so one hostile line costs neither quadratic time nor unbounded memory, and the line
// after it is read as usual.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo {

class LineReader {
 public:
  // Fills up to `n` bytes at `into`; returns the count, 0 at the end of the stream, or -1 with
  // errno set (EINTR is retried).
  using ReadFn = std::function<ssize_t(char* into, size_t n)>;

  // What next() read.
  enum class Got {
    Line,     // `line` holds the line without its newline
    TooLong,  // a line longer than the bound was skipped; `line` is empty
    End,      // the stream ended (a last line without a newline is returned as a Line first)
  };

  // What a line longer than the bound does: Skip reads on to its newline and goes on with the next
  // line; Stop reports TooLong as soon as the bound is passed, reading no further (for a peer that
  // is dropped then).
  enum class Overlong { Skip, Stop };

  LineReader(ReadFn read, size_t max_line_bytes, Overlong overlong = Overlong::Skip);
  // A reader of a file descriptor (not owned).
  static LineReader for_fd(int fd, size_t max_line_bytes, Overlong overlong = Overlong::Skip);

  // The next line, or the failure of a read (its errno as the code), which ends the stream as
  // its end does (a last line without a newline is returned as a Line first).
  Result<Got> next(std::string& line);
  // After a Line: false when it is the stream's last bytes without a newline; the next call then
  // answers, reading nothing, whether the stream ended there (End) or a read failed.
  bool terminated() const { return terminated_; }
  size_t max_line_bytes() const { return max_; }

 private:
  bool fill();  // false at the end or on a failure
  // Puts bytes [begin, end) of the buffer into `line`; start_ is already past them.
  void hand_out(std::string& line, size_t begin, size_t end);

  ReadFn read_;
  size_t max_;
  Overlong overlong_;
  std::string buf_;  // bytes [0, end_) are read; the rest is room for the next read
  size_t end_ = 0;
  size_t start_ = 0;    // where the current line begins
  size_t scanned_ = 0;  // bytes already searched for a newline
  bool skipping_ = false;
  bool ended_ = false;
  bool terminated_ = true;
  int error_ = 0;
};

}  // namespace quillo
