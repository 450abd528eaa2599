// Reads and writes on open descriptors, whole and at an offset, and the files named by a path
// outside any vault, read as the vault reads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fs_internal.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/utf8.hpp"

namespace quillo::fs {

namespace detail {

// The status comes from the open descriptor, not from a path, so the file checked here is the very
// one read later, even when its name is replaced meanwhile. A size equal to `limit` passes, and
// the status travels on with the descriptor.
Result<RegularFile> checked_regular(UniqueFd fd, uint64_t limit) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("Not a regular file", EINVAL);
  if (static_cast<uint64_t>(st.st_size) > limit) return os_error(EFBIG);
  return RegularFile{std::move(fd), st};
}

// Takes the Result itself so that calls nest: a failed open passes through with its own error.
// read_all applies the limit again, since the file may have grown after checked_regular saw its
// size.
Result<std::string> read_whole(Result<RegularFile> opened) {
  if (!opened) return std::move(opened).error();
  return read_all(opened->fd.get(), kReadLimit);
}

Result<std::string> checked_text(Result<std::string> text) {
  if (text && !utf8::is_valid(*text)) return Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace detail

using namespace detail;

// A write may take only part of the bytes, so the loop sends what is left. After an error some of
// them may already be written, and the caller is not told how many.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call asks for at most 1 GiB, as macOS refuses a count above INT_MAX; 2.5 GiB takes at
    // least three calls.
    const ssize_t n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), size_t(1) << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return os_error(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// pwrite leaves the descriptor's own offset alone. Bytes and offset advance together: after 4 of
// 10 bytes at offset 100, the other 6 go to 104.
Status write_full_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), std::min<size_t>(bytes.size(), size_t(1) << 30), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // Nothing written and no error: trying again would loop for ever.
    if (n == 0) return os_error(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// A count below into.size() means the file ended there, not that a read fell short; 0 for a
// non-empty span means `offset` is at or past the end.
Result<size_t> read_full_at(int fd, std::span<char> into, uint64_t offset) {
  size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + got, std::min<size_t>(into.size() - got, size_t(1) << 30),
                              static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<bool> holds_exactly(int fd, std::string_view bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != bytes.size()) return false;
  char buf[65536];
  uint64_t at = 0;
  for (;;) {
    // One byte more than is left tells a file that grew since its status.
    auto n = read_full_at(fd, std::span<char>(buf, std::min<uint64_t>(sizeof buf, bytes.size() - at + 1)), at);
    if (!n) return std::move(n).error();
    if (*n == 0) return at == bytes.size();
    // The length is tested first, so memcmp stays within `bytes`: for 5 expected bytes and a file
    // grown to 6, the read returns 6 and the answer is false.
    if (*n > bytes.size() - at || std::memcmp(buf, bytes.data() + at, *n) != 0) return false;
    at += *n;
  }
}

Status write_all_and_sync(int fd, std::string_view bytes) {
  QUILLO_TRY(write_all(fd, bytes));
  return sync(fd);
}

Status sync(int fd) {
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

Result<struct stat> stat_path(const std::filesystem::path& path, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return os_error(errno);
  return st;
}

// O_NONBLOCK in kReadFlags keeps the open from waiting on a FIFO without a writer; checked_regular
// then turns it away.
Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) return os_error(errno);
  return read_whole(checked_regular(std::move(fd), kReadLimit));
}

// Reads from the descriptor's current offset to the end, so streams work too. The status only
// allows an early EFBIG and one reservation; if fstat fails, reading goes on without them.
Result<std::string> read_all(int fd, size_t limit) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) return os_error(EFBIG);
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that grew, or a stream, apart from one that fits.
    const size_t room = limit - std::min(limit, out.size()) + 1;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    const size_t want = out.size() + static_cast<size_t>(n);
    // Doubling keeps copies few, and the cap leaves room for the one byte over: with limit 100000,
    // capacity 65536 and 70000 wanted, it reserves 100001.
    if (want > out.capacity()) out.reserve(std::min(std::max(out.capacity() * 2, want), limit + 1));
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return os_error(EFBIG);
  }
  return out;
}

Result<std::string> read_text(const std::filesystem::path& path) { return checked_text(read_file(path)); }

}  // namespace quillo::fs
