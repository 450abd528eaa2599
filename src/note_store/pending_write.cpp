// Rewrites written ahead. A note keeps its file identity, so it is rewritten in place, and a
// crash in the middle of that would leave new bytes over old ones. The record of a rewrite holds
// the note's identity, its status just before the rewrite, and both of its texts:
//
//   "quillo pending write 2\n"
//   "<device> <inode> <old size> <new size> <size> <mtime s> <mtime ns> <ctime s> <ctime ns>
//    <sha-256 of the old text> <sha-256 of the new text>\n"   (one line)
//   "<sha-256 of the two lines above>\n" <old text> <new text>
//
// It is written to `.pending-write.tmp` in the note's history folder, synced, and only then
// renamed to `.pending-write`, so a record under that name is whole unless something else
// changed it; the digests tell. The history folder is the vault's own hidden store: no listing,
// index or snapshot list shows the record.
//
// The rewrite first grows the note to the new length when the new text is longer, then writes
// the new bytes from the start, then cuts the note to the new length. A rewrite that a process
// kill stops therefore leaves the note at its old status, or at the length of the longer text
// with each byte old, new, or (past the old end) zero, or with the whole new text. Anything else
// is someone's save made after the rewrite stopped: the old text put back, a prefix of the new
// one, any other text. Recovery finishes only the first kinds and never writes over the last.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <string>
#include <optional>
#include <system_error>
#include <variant>

#include "file_io.hpp"
#include "internal.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/filesystem/hash.hpp"

namespace quillo::note_store::detail {

void (*crash_point_hook)() = nullptr;

namespace {

constexpr std::string_view kMagic = "quillo pending write 2\n";
constexpr const char* kRecordTmpName = ".pending-write.tmp";
constexpr const char* kRefusedName = ".pending-write.refused";
// The note is written in pieces of this size, each a point where a crash may stop it.
constexpr std::size_t kPiece = std::size_t(1) << 20;
// The two header lines are far shorter than this.
constexpr std::size_t kHeaderRoom = 1024;
constexpr std::size_t kDigestHex = 64;
// Either text of a rewrite is at most the sync file limit, so no record is larger than this.
constexpr std::uint64_t kMaxRecordBytes = 2 * filesystem::kSyncFileLimit + kHeaderRoom;
const char* kTooLarge = "The edit exceeds the 256 MiB file limit";
const char* kHardLinked = "Refusing to rewrite a note with more than one hard link.";

void crash_point() {
  if (crash_point_hook) crash_point_hook();
}

// A folder that is missing, or a file where it would be: nothing to finish there.
bool gone(const Error& e) { return e.is(ENOENT) || e.is(ENOTDIR); }

// The note's status that only a change of the file moves.
struct Status0 {
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const Status0&) const = default;
};

Status0 status0_of(const struct stat& st) {
  return Status0{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct Record {
  std::string bytes;
  std::uint64_t device = 0, inode = 0;
  Status0 before_status;
  std::string_view before, after;  // into `bytes`
};

std::string record_header(const struct stat& st, std::string_view before, std::string_view after) {
  const Status0 s = status0_of(st);
  std::string line = std::to_string(static_cast<std::uint64_t>(st.st_dev));
  for (const std::uint64_t n : {static_cast<std::uint64_t>(st.st_ino), std::uint64_t(before.size()),
                                std::uint64_t(after.size()), s.size})
    line += " " + std::to_string(n);
  for (const std::int64_t n : {s.mtime_s, s.mtime_ns, s.ctime_s, s.ctime_ns}) line += " " + std::to_string(n);
  line += " " + filesystem::hash(before) + " " + filesystem::hash(after) + "\n";
  std::string head = std::string(kMagic) + line;
  return head + filesystem::hash(head) + "\n";
}

template <typename Number>
bool parse_number(std::string_view& in, char end, Number& out) {
  const auto [next, ec] = std::from_chars(in.data(), in.data() + in.size(), out);
  if (ec != std::errc() || next == in.data() + in.size() || *next != end) return false;
  in.remove_prefix(static_cast<std::size_t>(next - in.data()) + 1);
  return true;
}

bool parse_digest(std::string_view& in, char end, std::string_view& out) {
  if (in.size() <= kDigestHex || in[kDigestHex] != end) return false;
  out = in.substr(0, kDigestHex);
  in.remove_prefix(kDigestHex + 1);
  return true;
}

// The header of a record: its fields and the length of the whole record it announces. None when
// the first bytes are not a sound header.
struct Header {
  std::uint64_t device = 0, inode = 0, before = 0, after = 0;
  Status0 status;
  std::string_view before_digest, after_digest;
  std::size_t length = 0;  // of the header
};

std::optional<Header> parse_header(std::string_view bytes) {
  if (bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Header h;
  std::string_view in = bytes.substr(kMagic.size());
  if (!parse_number(in, ' ', h.device) || !parse_number(in, ' ', h.inode) || !parse_number(in, ' ', h.before) ||
      !parse_number(in, ' ', h.after) || !parse_number(in, ' ', h.status.size) ||
      !parse_number(in, ' ', h.status.mtime_s) || !parse_number(in, ' ', h.status.mtime_ns) ||
      !parse_number(in, ' ', h.status.ctime_s) || !parse_number(in, ' ', h.status.ctime_ns) ||
      !parse_digest(in, ' ', h.before_digest) || !parse_digest(in, '\n', h.after_digest))
    return std::nullopt;
  const std::size_t lines = bytes.size() - in.size();
  std::string_view own;
  if (!parse_digest(in, '\n', own) || own != filesystem::hash(bytes.substr(0, lines))) return std::nullopt;
  if (h.before > filesystem::kSyncFileLimit || h.after > filesystem::kSyncFileLimit) return std::nullopt;
  h.length = bytes.size() - in.size();
  return h;
}

// Why a record under the record's name cannot be used; it is set aside and its note left alone.
struct Refusal {
  std::string why;
};

// Reads the record in the open history folder without waiting on it and without reading more
// than a record can hold. None when there is none; a Refusal when what is there is no sound record.
Result<std::variant<std::monostate, Record, Refusal>> read_record(const fs::Folder& dir) {
  using Out = std::variant<std::monostate, Record, Refusal>;
  const auto entry = dir.stat(kPendingWriteName, false);
  if (!entry) return entry.error().is(ENOENT) ? Out() : Out(Refusal{"cannot be read (" + entry.error().message() + ")"});
  // A FIFO or a device is never opened, so it can neither hold the caller nor be read.
  if (!S_ISREG(entry->st_mode)) return Out(Refusal{"is not a regular file"});
  auto opened = dir.open(kPendingWriteName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    if (opened.error().is(ENOENT)) return Out();
    return Out(Refusal{"cannot be read (" + opened.error().message() + ")"});
  }
  const fs::UniqueFd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Out(Refusal{"is not a regular file"});
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
    return Out(Refusal{"is larger than any record of a rewrite"});
  // The header first: the length it announces must be the file's, before the rest is read.
  std::string bytes(std::min<std::size_t>(kHeaderRoom, static_cast<std::size_t>(st.st_size)), '\0');
  std::size_t at = 0;
  auto fill = [&](std::size_t end) -> Status {
    while (at < end) {
      const ssize_t n = ::pread(fd.get(), bytes.data() + at, end - at, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (n == 0) break;
      at += static_cast<std::size_t>(n);
    }
    bytes.resize(at);
    return {};
  };
  QUILLO_TRY(fill(bytes.size()));
  const auto header = parse_header(bytes);
  if (!header) return Out(Refusal{"is damaged"});
  const std::uint64_t whole = header->length + header->before + header->after;
  if (whole != static_cast<std::uint64_t>(st.st_size)) return Out(Refusal{"is damaged"});
  Record r;
  r.device = header->device;
  r.inode = header->inode;
  r.before_status = header->status;
  const std::string before_digest(header->before_digest), after_digest(header->after_digest);
  const std::size_t length = header->length, before = header->before;
  bytes.resize(static_cast<std::size_t>(whole));
  QUILLO_TRY(fill(bytes.size()));
  if (bytes.size() != whole) return Out(Refusal{"is damaged"});
  r.bytes = std::move(bytes);
  r.before = std::string_view(r.bytes).substr(length, before);
  r.after = std::string_view(r.bytes).substr(length + before);
  if (filesystem::hash(r.before) != before_digest || filesystem::hash(r.after) != after_digest)
    return Out(Refusal{"is damaged"});
  return Out(std::move(r));
}

// What a rewrite of `before` with `after` can leave when a crash of the machine stops it: each
// byte the old or the new one at its offset, and a length between the two.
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

// What the rewrite leaves when its process is stopped after it first changed the note (see the
// file's comment): the length of the longer text, each byte of the new text's span new or as it
// was (old, or zero past the old end), the old text's tail past the new end old.
bool is_stopped_rewrite(std::string_view text, std::string_view before, std::string_view after) {
  if (text.size() != std::max(before.size(), after.size())) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = i < after.size()
                        ? text[i] == after[i] || (i < before.size() ? text[i] == before[i] : text[i] == '\0')
                        : text[i] == before[i];
    if (!ok) return false;
  }
  return true;
}

// Writes `bytes` over the open file of `size` bytes: grown first when they are longer, every
// byte from offset 0, then cut to their length, then synced. Never truncated first: the note is
// not empty while the new text goes in.
Status overwrite_and_sync(int fd, std::string_view bytes, std::uint64_t size) {
  if (bytes.size() > size) {
    while (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
      if (errno != EINTR) return os_error(errno);
    crash_point();
  }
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
  if (bytes.size() < size) {
    while (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
      if (errno != EINTR) return os_error(errno);
    crash_point();
  }
  QUILLO_TRY(sync_fd(fd));
  crash_point();
  return {};
}

Status write_record(HistoryDir& history, const struct stat& st, std::string_view before,
                    std::string_view after) {
  auto made = history.made();
  if (!made.ok()) return std::move(made).error();
  const fs::Folder& dir = **made;
  // The temporary name is the record's own: one a crash left behind is ours to replace.
  auto opened = dir.open(kRecordTmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!opened.ok() && opened.error().is(EEXIST)) {
    if (Status stale = dir.unlink(kRecordTmpName); !stale.ok() && !stale.error().is(ENOENT)) return stale;
    opened = dir.open(kRecordTmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  }
  if (!opened.ok()) return std::move(opened).error();
  fs::UniqueFd fd = std::move(*opened);
  Status written = fs::write_all(fd.get(), record_header(st, before, after));
  if (written.ok()) written = fs::write_all(fd.get(), before);
  if (written.ok()) written = fs::write_all_and_sync(fd.get(), after);
  fd.reset();
  crash_point();
  if (written.ok()) written = dir.rename(kRecordTmpName, dir, kPendingWriteName);
  if (!written.ok()) {
    (void)dir.unlink(kRecordTmpName);
    return written;
  }
  crash_point();
  // The record's name, and a snapshot just linked beside it, last before the note is touched.
  QUILLO_TRY(dir.sync());
  crash_point();
  return {};
}

// A record left behind is harmless: the next reach of the note finds the new text, or a save
// made since, and removes it. So its removal needs no sync.
void remove_record(const fs::Folder& history_dir) { (void)history_dir.unlink(kPendingWriteName); }

void say(const NoteFile& note, const std::string& what) {
  std::cerr << "Interrupted rewrite of " << path_text(note.path) << ": " << what << "\n";
}

// The record cannot be used: it is moved aside (so the next start does not meet it again) and
// the note left as it is.
void set_aside(const NoteFile& note, const fs::Folder& dir, const Refusal& r) {
  const Status moved = dir.rename(kPendingWriteName, dir, kRefusedName);
  say(note, "the record in its history folder " + r.why + "; " +
                (moved.ok() ? std::string("it was set aside as ") + kRefusedName
                            : "it could not be set aside (" + moved.error().message() + ")") +
                " and the note left as it is.");
}

// The vault's regular file with the device and inode numbers and a single name, found by a walk
// from the vault without following links (the history store left out); its path below the vault.
std::optional<std::filesystem::path> find_by_identity(const fs::Folder& dir, const std::filesystem::path& rel,
                                                      std::uint64_t device, std::uint64_t inode, int depth) {
  if (depth > 64) return std::nullopt;
  auto entries = dir.list_entries();
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (e.kind == fs::Folder::Kind::file) {
      const auto st = dir.stat(e.name, false);
      if (st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_dev) == device &&
          static_cast<std::uint64_t>(st->st_ino) == inode)
        return rel / e.name;
    } else if (e.kind == fs::Folder::Kind::folder) {
      if (rel.empty() && e.name == kHistoryFolderName) continue;
      auto sub = dir.folder(e.name);
      if (!sub) continue;
      if (auto found = find_by_identity(*sub, rel / e.name, device, inode, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

// Brings the note `note` (the record's file, wherever it is now) to the end the record allows;
// `search`: when the file is not there, it is looked for in the vault.
Status settle(const NoteFile& note, const Record& record, const Folder& history, bool search) {
  auto keep_agents_text = [&](const std::string& why) -> Status {
    say(note, why + "; the text of the rewrite was kept in its history.");
    return keep_in_history(history, note.path, record.after);
  };
  const auto dir = note.folder.open_raw(false);
  std::optional<struct stat> st;
  fs::UniqueFd fd;
  if (dir.ok()) {
    const auto entry = dir->stat(note.name, false);
    if (entry && S_ISREG(entry->st_mode) && static_cast<std::uint64_t>(entry->st_dev) == record.device &&
        static_cast<std::uint64_t>(entry->st_ino) == record.inode) {
      auto opened = dir->open(note.name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
      if (!opened.ok() && !opened.error().is(ENOENT)) return std::move(opened).error();
      if (opened.ok()) {
        struct stat now;
        if (::fstat(opened->get(), &now) != 0) return os_error(errno);
        if (S_ISREG(now.st_mode) && static_cast<std::uint64_t>(now.st_dev) == record.device &&
            static_cast<std::uint64_t>(now.st_ino) == record.inode) {
          st = now;
          fd = std::move(*opened);
        }
      }
    }
  } else if (!gone(dir.error())) {
    return note.folder.failure(dir.error());
  }
  if (!st) {
    // Moved within the vault since: finished where it is now.
    if (const OpenVault* vault = search ? note.folder.vault() : nullptr) {
      const auto root = vault->root().folder(std::filesystem::path());
      std::optional<std::filesystem::path> found;
      if (root) found = find_by_identity(*root, {}, record.device, record.inode, 0);
      if (found) {
        auto moved = locate_note(vault->given / *found, vault);
        if (moved.ok() && moved->path != note.path) {
          say(note, "the note is now " + path_text(moved->path) + "; the rewrite is finished there");
          return settle(*moved, record, history, false);
        }
      }
    }
    return keep_agents_text("the note is gone");
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st->st_size);
  const std::uint64_t longer = std::max(record.before.size(), record.after.size());
  const bool untouched = status0_of(*st) == record.before_status;
  if (!untouched && size != record.after.size() && size != record.before.size() && size != longer)
    return keep_agents_text("the note was saved since, and that save was left as it is");
  auto read = fs::read_all(fd.get(), static_cast<std::size_t>(longer));
  if (!read) {
    if (read.error().is(EFBIG)) return keep_agents_text("the note was saved since, and that save was left as it is");
    return std::move(read).error();
  }
  const std::string& text = *read;
  if (text == record.after) return {};
  bool ours;
  if (untouched) {
    // Nothing changed the file since the record was made; a crash of the machine may still have
    // kept some of the rewrite's pages.
    ours = is_partial_rewrite(text, record.before, record.after);
  } else {
    // The old text whole is no torn note, whoever put it there.
    ours = text != record.before && is_stopped_rewrite(text, record.before, record.after);
  }
  if (!ours) return keep_agents_text("the note was saved since, and that save was left as it is");
  // Writing in place would change every other name of the file too.
  if (st->st_nlink > 1) {
    say(note, "the note has more than one hard link; the record is kept and the note left as it is.");
    return Error(kHardLinked);
  }
  return overwrite_and_sync(fd.get(), record.after, size);
}

}  // namespace

Status rewrite_written_ahead(int fd, const NoteFile& note, const struct stat& st,
                             std::string_view before, std::string_view after, HistoryDir& history) {
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Writing the text the note already holds leaves nothing else at any instant.
  if (before == after) return overwrite_and_sync(fd, after, size);
  if (before.size() > filesystem::kSyncFileLimit || after.size() > filesystem::kSyncFileLimit)
    return Error(kTooLarge);
  QUILLO_TRY(write_record(history, st, before, after));
  QUILLO_TRY(overwrite_and_sync(fd, after, size));
  // The folder the record was just written in.
  remove_record(*history.opened());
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
  auto read = read_record(*dir);
  if (!read) return std::move(read).error();
  if (std::holds_alternative<std::monostate>(*read)) return {};
  if (const Refusal* refused = std::get_if<Refusal>(&*read)) {
    set_aside(note, *dir, *refused);
    return {};
  }
  QUILLO_TRY(settle(note, std::get<Record>(*read), history, true));
  remove_record(*dir);
  return {};
}

bool is_leftover_name(std::string_view name) {
  if (name == kRecordTmpName) return true;
  // "<uuid v4>.tmp", as a snapshot's temporary file is named.
  if (name.size() != 36 + 4 || name.substr(36) != ".tmp") return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name[14] == '4' && (name[19] == '8' || name[19] == '9' || name[19] == 'a' || name[19] == 'b');
}

}  // namespace quillo::note_store::detail
