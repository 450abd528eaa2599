/*
 * Loads one note from disk into a NoteFile, refusing bytes that are not UTF-8, and writes its
 * modification time as text.
 */
#include "note_file.hpp"

#include "paths.hpp"

#include <quillo/base/utf8.hpp>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillo::mcp {

std::string rfc3339_utc(int64_t seconds, uint32_t ns) {
  time_t t = time_t(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ns) {
    char frac[16];
    // Takes the shortest width that loses nothing: 500000000 ns gives ".500", 1500000 gives
    // ".001500" and 1 gives ".000000001".
    if (ns % 1000000 == 0) snprintf(frac, sizeof frac, ".%03u", ns / 1000000);
    else if (ns % 1000 == 0) snprintf(frac, sizeof frac, ".%06u", ns / 1000);
    else snprintf(frac, sizeof frac, ".%09u", ns);
    out += frac;
  }
  return out + "+00:00";
}

Result<NoteFile> read_note_file(const std::filesystem::path& path) {
  NoteFile note;
  note.path = path_text(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("Note does not exist: " + note.path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
  }
  ::close(fd);
  // Checked once on the whole text, since a character may be split between two reads.
  if (!utf8::is_valid(bytes)) return Error("stream did not contain valid UTF-8");
  note.content = std::move(bytes);
  note.name = utf8::lossy(path.stem().native());
  // The time comes from the stat made before the read, so a later write does not show in it.
  note.modified = rfc3339_utc(st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec));
  return note;
}

}  // namespace quillo::mcp
