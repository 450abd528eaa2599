/*
 * Checks that LineReader cuts a byte stream into lines the same way however the bytes arrive, and
 * keeps to a maximum line length. Stream plays the source, handing out a fixed number of bytes per
 * read and ending normally or with an error. read_all calls next() until the stream ends and
 * records each answer, and the tests compare that record with the expected one across several read
 * sizes.
 */
#include "quillo/base/line_reader.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using quillo::LineReader;
using Status = LineReader::Got;

// A stream handed out `step` bytes per read; counts how many bytes reads were offered.
struct Stream {
  std::string data;
  size_t step;
  // Offset of the next byte to hand out; it advances with each read, so a Stream serves one pass.
  size_t at = 0;
  // The errno to fail with once the data is used up, or 0 for a normal end.
  int fail_at_end = 0;
  // The returned function holds a pointer to this object, so the Stream must outlive the reader
  // and stay where it is.
  LineReader::ReadFn fn() {
    return [this](char* into, size_t n) -> ssize_t {
      if (at == data.size()) {
        if (fail_at_end) {
          errno = fail_at_end;
          return -1;
        }
        return 0;
      }
      // Bounded by the room offered, the step and what is left. It is at least 1 here when step
      // and n are, so 0 keeps its meaning of end of stream.
      size_t k = std::min({n, step, data.size() - at});
      std::memcpy(into, data.data() + at, k);
      at += k;
      return ssize_t(k);
    };
  }
};

// What one next() gave: a failed read is an End with its errno.
struct Got {
  Status status;
  std::string line;
  int failed = 0;
  // Lets whole result vectors be compared with EXPECT_EQ.
  bool operator==(const Got&) const = default;
};

std::vector<Got> read_all(LineReader& r) {
  std::vector<Got> out;
  for (;;) {
    // Starts as End, so a failed read, which sets just the error code, also ends the loop. The
    // entry is stored before that check, so the record includes the End itself.
    Got g{Status::End, ""};
    auto next = r.next(g.line);
    if (next.ok())
      g.status = *next;
    else
      g.failed = next.error().code();
    out.push_back(g);
    if (g.status == Status::End) return out;
  }
}

TEST(LineReader, SplitsAndBoundsLines) {
  // One line exactly at the bound of 10 and one just past it; the newline does not count. An
  // overlong line gives TooLong with empty text, and reading resumes after its newline.
  const std::string ten(10, 'a'), eleven(11, 'b');
  struct {
    std::string name, data;
    std::vector<Got> expected;
  } cases[] = {
      {"empty", "", {{Status::End, ""}}},
      {"lines", "x\n\ny\n", {{Status::Line, "x"}, {Status::Line, ""}, {Status::Line, "y"}, {Status::End, ""}}},
      {"last line without newline", "x\ny", {{Status::Line, "x"}, {Status::Line, "y"}, {Status::End, ""}}},
      {"carriage return kept", "x\r\n", {{Status::Line, "x\r"}, {Status::End, ""}}},
      {"at the bound", ten + "\n", {{Status::Line, ten}, {Status::End, ""}}},
      {"one past the bound", eleven + "\nok\n", {{Status::TooLong, ""}, {Status::Line, "ok"}, {Status::End, ""}}},
      {"far past, then more", std::string(1 << 20, 'c') + "\nok\n" + eleven + "\n",
       {{Status::TooLong, ""}, {Status::Line, "ok"}, {Status::TooLong, ""}, {Status::End, ""}}},
      {"too long at the end", "ok\n" + eleven, {{Status::Line, "ok"}, {Status::TooLong, ""}, {Status::End, ""}}},
  };
  // One byte at a time, a few, and more than most cases hold, so that newlines and the bound fall
  // at different places within a read.
  for (size_t step : {size_t(1), size_t(3), size_t(1) << 16}) {
    for (const auto& c : cases) {
      Stream s{c.data, step};
      LineReader r(s.fn(), 10);
      EXPECT_EQ(read_all(r), c.expected) << c.name << " in reads of " << step;
    }
  }
}

// Lines of a megabyte and more are handed over with the buffer; what was read after them stays
// for the next lines, however the reads fall.
TEST(LineReader, LongLinesAndWhatFollowsThem) {
  // Lines of 3 MiB and 1 MiB under a bound of 4 MiB, so none is too long. The largest step could
  // supply the whole input at once; the odd 4093 makes read boundaries drift against the line
  // ends.
  const std::string big(3 << 20, 'x'), other(1 << 20, 'y');
  const std::string data = big + "\nnext\n" + other + "\n\nlast";
  const std::vector<Got> expected = {{Status::Line, big},   {Status::Line, "next"}, {Status::Line, other},
                                     {Status::Line, ""},    {Status::Line, "last"}, {Status::End, ""}};
  for (size_t step : {size_t(4093), size_t(1) << 16, size_t(5) << 20}) {
    Stream s{data, step};
    LineReader r(s.fn(), 4 << 20);
    EXPECT_EQ(read_all(r), expected) << "reads of " << step;
  }
}

TEST(LineReader, ReadFailureEndsAfterTheLastLine) {
  // Reads give "x" with its newline, then "y", then the failure. The unfinished "y" is still
  // delivered, and the error waits for the next call.
  Stream s{"x\ny", 2, 0, ECONNRESET};
  LineReader r(s.fn(), 10);
  std::vector<Got> expected = {{Status::Line, "x"}, {Status::Line, "y"}, {Status::End, "", ECONNRESET}};
  EXPECT_EQ(read_all(r), expected);
}

TEST(LineReader, TellsALastLineWithoutItsNewline) {
  struct {
    std::string name, data;
    int fail_at_end;
    // One entry per expected line: whether terminated(), asked right after that line, reports a
    // newline behind it.
    std::vector<bool> terminated;
  } cases[] = {
      {"ended by a newline", "x\ny\n", 0, {true, true}},
      {"ended by the stream", "x\ny", 0, {true, false}},
      {"ended by a failed read", "x\ny", ECONNRESET, {true, false}},
  };
  for (const auto& c : cases) {
    Stream s{c.data, 1, 0, c.fail_at_end};
    LineReader r(s.fn(), 10);
    std::string line;
    for (bool t : c.terminated) {
      auto next = r.next(line);
      ASSERT_TRUE(next.ok() && *next == Status::Line) << c.name;
      EXPECT_EQ(r.terminated(), t) << c.name << " " << line;
    }
    // The call after the last line tells how the stream ended.
    auto after = r.next(line);
    EXPECT_EQ(after.ok() ? 0 : after.error().code(), c.fail_at_end) << c.name;
    if (after.ok()) {
      EXPECT_EQ(*after, Status::End) << c.name;
    }
  }
}

// Stop answers as soon as the bound is passed and reads no further, even from a stream that
// never ends.
TEST(LineReader, StopReadsNoFurtherThanTheBound) {
  // With steps of 1, seeing an eleventh byte proves the line too long; with steps of 7 the second
  // read already brings 14, within the 17 allowed.
  for (size_t step : {size_t(1), size_t(7), size_t(1) << 16}) {
    size_t offered = 0;
    LineReader r(
        [&](char* into, size_t n) -> ssize_t {
          size_t k = std::min(n, step);
          std::memset(into, 'z', k);
          offered += k;
          return ssize_t(k);
        },
        10, LineReader::Overlong::Stop);
    std::string line;
    auto next = r.next(line);
    ASSERT_TRUE(next.ok()) << step;
    EXPECT_EQ(*next, Status::TooLong) << step;
    EXPECT_EQ(line, "");
    EXPECT_LE(offered, 10 + step) << step;  // one read past the bound at the most
  }
  // Within the bound it reads lines as Skip does.
  Stream s{"0123456789\nok", 3};
  LineReader r(s.fn(), 10, LineReader::Overlong::Stop);
  std::vector<Got> expected = {{Status::Line, "0123456789"}, {Status::Line, "ok"}, {Status::End, ""}};
  EXPECT_EQ(read_all(r), expected);
}

TEST(LineReader, ReadsAFileDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Four bytes fit in the pipe's buffer, so writing before anyone reads does not block. Closing
  // the write end afterwards is what lets the reader see the end of the stream.
  ASSERT_EQ(::write(p[1], "a\nb\n", 4), 4);
  ::close(p[1]);
  LineReader r = LineReader::for_fd(p[0], 100);
  std::vector<Got> expected = {{Status::Line, "a"}, {Status::Line, "b"}, {Status::End, ""}};
  EXPECT_EQ(read_all(r), expected);
  ::close(p[0]);
}

}  // namespace
