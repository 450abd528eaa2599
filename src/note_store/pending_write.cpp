// Rewrites written ahead. A note keeps its file identity, so it is rewritten in place, and a
// crash in the middle of that would leave new bytes over old ones. The record of a rewrite holds
// the note's device and inode and both of its texts:
//
//   "quillo pending write 1\n" "<device> <inode> <old size> <new size>\n" <old text> <new text>
//
// It is written to a fresh temporary file in the note's history folder, synced, and only then
// renamed to `.pending-write`, so a record under that name is always whole. The history folder
// is the vault's own hidden store: no listing, index or snapshot list shows the record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "file_io.hpp"
#include "internal.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/sync/uuid.hpp"

namespace quillo::note_store::detail {

void (*crash_point_hook)() = nullptr;

namespace {

constexpr std::string_view kMagic = "quillo pending write 1\n";
// The note is written in pieces of this size, each a point where a crash may stop it.
constexpr std::size_t kPiece = std::size_t(1) << 20;

void crash_point() {
  if (crash_point_hook) crash_point_hook();
}

// A folder that is missing, or a file where it would be: nothing to finish there.
bool gone(const Error& e) { return e.is(ENOENT) || e.is(ENOTDIR); }

struct Record {
  std::string bytes;
  std::uint64_t device = 0, inode = 0;
  std::string_view before, after;  // into `bytes`
};

std::string record_header(const struct stat& st, std::size_t before, std::size_t after) {
  return std::string(kMagic) + std::to_string(static_cast<std::uint64_t>(st.st_dev)) + " " +
         std::to_string(static_cast<std::uint64_t>(st.st_ino)) + " " + std::to_string(before) +
         " " + std::to_string(after) + "\n";
}

bool parse_number(std::string_view& in, char end, std::uint64_t& out) {
  const auto [next, ec] = std::from_chars(in.data(), in.data() + in.size(), out);
  if (ec != std::errc() || next == in.data() + in.size() || *next != end) return false;
  in.remove_prefix(static_cast<std::size_t>(next - in.data()) + 1);
  return true;
}

// None when the bytes are not one whole record.
std::optional<Record> parse_record(std::string bytes) {
  Record r;
  r.bytes = std::move(bytes);
  std::string_view in = r.bytes;
  if (in.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  in.remove_prefix(kMagic.size());
  std::uint64_t before = 0, after = 0;
  if (!parse_number(in, ' ', r.device) || !parse_number(in, ' ', r.inode) ||
      !parse_number(in, ' ', before) || !parse_number(in, '\n', after))
    return std::nullopt;
  if (before > in.size() || after != in.size() - before) return std::nullopt;
  r.before = in.substr(0, before);
  r.after = in.substr(before);
  return r;
}

// What a rewrite of `before` with `after` can leave when it stops: each byte the old or the new
// one at its offset, and a length between the two.
bool is_partial_rewrite(std::string_view text, std::string_view before, std::string_view after) {
  if (text.size() < std::min(before.size(), after.size()) ||
      text.size() > std::max(before.size(), after.size()))
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool old_byte = i < before.size() && text[i] == before[i];
    const bool new_byte = i < after.size() && text[i] == after[i];
    if (!old_byte && !new_byte) return false;
  }
  return true;
}

// Every byte over the file from offset 0, then the file cut to their length and synced. Never
// truncated first: the note is not empty while the new text goes in.
Status overwrite_and_sync(int fd, std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t piece_end = std::min(bytes.size(), at + kPiece);
    while (at < piece_end) {
      const ssize_t n = ::pwrite(fd, bytes.data() + at, piece_end - at, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      at += static_cast<std::size_t>(n);
    }
    crash_point();
  }
  while (::ftruncate(fd, static_cast<off_t>(at)) != 0)
    if (errno != EINTR) return os_error(errno);
  crash_point();
  QUILLO_TRY(sync_fd(fd));
  crash_point();
  return {};
}

Status write_record(const Folder& history, const struct stat& st, std::string_view before,
                    std::string_view after) {
  auto dir = history.open(true);
  if (!dir.ok()) return std::move(dir).error();
  const std::string tmp = sync::Uuid::new_v4().to_string() + ".tmp";
  auto opened = dir->open(tmp, O_WRONLY | O_CREAT | O_EXCL);
  if (!opened.ok()) return std::move(opened).error();
  fs::UniqueFd fd = std::move(*opened);
  Status written = fs::write_all(fd.get(), record_header(st, before.size(), after.size()));
  if (written.ok()) written = fs::write_all(fd.get(), before);
  if (written.ok()) written = fs::write_all_and_sync(fd.get(), after);
  fd.reset();
  crash_point();
  if (written.ok()) written = dir->rename(tmp, *dir, kPendingWriteName);
  if (!written.ok()) {
    (void)dir->unlink(tmp);
    return written;
  }
  crash_point();
  return sync_folder_chain(history);
}

// A record left behind is harmless: the next reach of the note finds the new text and removes it.
void remove_record(const fs::Folder& history_dir) {
  if (!history_dir.unlink(kPendingWriteName).ok()) return;
  crash_point();
  (void)history_dir.sync();
}

// The rewrite that the record names, when the note is still the file it names and holds what an
// unfinished rewrite leaves.
Status roll_forward(const NoteFile& note, const Record& record) {
  const auto dir = note.folder.open_raw(false);
  if (!dir.ok()) return gone(dir.error()) ? Status() : note.folder.failure(dir.error());
  auto opened = dir->open(note.name, O_RDWR | O_NOCTTY | note.folder.open_flags());
  if (!opened.ok()) return opened.error().is(ENOENT) ? Status() : std::move(opened).error();
  const fs::UniqueFd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(st.st_dev) != record.device ||
      static_cast<std::uint64_t>(st.st_ino) != record.inode || !S_ISREG(st.st_mode))
    return {};
  auto read = fs::read_all(fd.get());
  if (!read) return std::move(read).error();
  const std::string& text = *read;
  if (text == record.after || !is_partial_rewrite(text, record.before, record.after)) return {};
  return overwrite_and_sync(fd.get(), record.after);
}

}  // namespace

Status rewrite_written_ahead(int fd, const NoteFile& note, const struct stat& st,
                             std::string_view before, std::string_view after) {
  // Writing the text the note already holds leaves nothing else at any instant.
  if (before == after) return overwrite_and_sync(fd, after);
  const Folder history = history_folder(note);
  QUILLO_TRY(write_record(history, st, before, after));
  QUILLO_TRY(overwrite_and_sync(fd, after));
  if (const auto dir = history.open_raw(false); dir.ok()) remove_record(*dir);
  return {};
}

bool has_pending_write(const NoteFile& note) {
  const auto dir = history_folder(note).open_raw(false);
  return dir.ok() && dir->stat(kPendingWriteName, false).ok();
}

Status recover_pending_write(const NoteFile& note) {
  const Folder history = history_folder(note);
  const auto dir = history.open_raw(false);
  if (!dir.ok()) return gone(dir.error()) ? Status() : history.failure(dir.error());
  auto read = dir->read_file(kPendingWriteName, O_NOFOLLOW);
  if (!read) {
    // A link or a folder under the record's name is not a record.
    const Error& e = read.error();
    if (e.is(ENOENT) || e.is(ELOOP) || e.is(EISDIR)) return {};
    return std::move(read).error();
  }
  std::string bytes = std::move(*read);
  // Only a whole record is ever under its name; anything else is no rewrite to finish.
  if (auto record = parse_record(std::move(bytes))) QUILLO_TRY(roll_forward(note, *record));
  remove_record(*dir);
  return {};
}

}  // namespace quillo::note_store::detail
