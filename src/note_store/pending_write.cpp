// Rewrites written ahead. A note keeps its file identity, so it is rewritten in place, and a
// crash in the middle of that would leave new bytes over old ones. The record of a rewrite holds
// the note's identity, its status just before the rewrite, and both of its texts:
//
//   "quillo pending write 2\n"
//   "<device> <inode> <old size> <new size> <size> <mtime s> <mtime ns> <ctime s> <ctime ns>
//    <sha-256 of the old text> <sha-256 of the new text>\n"   (one line)
//   "<sha-256 of the two lines above>\n" <old text> <new text>
//
// (The earlier records, "quillo pending write 1\n" "<device> <inode> <old size> <new size>\n"
// <old text> <new text>, are still read: a note such a rewrite tore is finished after an upgrade.)
//
// It is written to `.pending-write.tmp` in the note's history folder (mode 0600: it holds the
// note's text), synced, and only then renamed to `.pending-write`, so a record under that name is
// whole unless something else changed it; the digests tell. The history folder is the vault's
// own hidden store: no listing, index or snapshot list shows the record.
//
// The protocol, in its order of writes and syncs:
//   1. the record written and synced under its temporary name, renamed, its folder synced;
//   2. the note looked at again on its descriptor: its status and its bytes must be those the
//      rewrite read, else nothing is written and the record goes;
//   3. the new length's space reserved; a longer text then grows the note with its own tail,
//      written from the old end, before any byte the note held changes;
//   4. the new bytes written from the start over the old ones; a shorter text is cut last;
//   5. the note synced, then the record removed (no sync: a record that comes back finds the
//      new text and goes again).
// A failure in 3-5 puts the old text back the same way at once; the record goes once that is
// synced. So a crash of the process or of the machine while a record exists leaves the note with
// a length between the two texts' and each byte old or new at its offset, or zero where only one
// of the texts reaches (pages of a grown file the machine did not write) -- or with exactly the
// old or the new text. The agent was told nothing while the record exists, so the old text and
// the new one are both sound ends: recovery finishes only such a torn mix and leaves whatever
// else it finds, the old text included, as someone's save. No status or time stamp is trusted:
// a save in the same second as the rewrite leaves the same ones.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "file_io.hpp"
#include "internal.hpp"
#include "quillo/base/exact_mode.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/filesystem/hash.hpp"
#include "quillo/vault_files/vault_files.hpp"

namespace quillo::note_store::detail {

Result<std::string> set_record_aside(const fs::Folder& dir, std::string_view name, std::string_view aside) {
  std::string target(aside);
  for (int n = 1;; ++n) {
    const Status moved = dir.rename_noreplace(name, dir, target);
    if (moved.ok()) break;
    if (!moved.error().is(EEXIST) || n > 1000) return moved.error();
    target = std::string(aside) + "-" + std::to_string(n);
  }
  QUILLO_TRY(dir.sync());
  return target;
}

namespace {

constexpr std::string_view kMagic = "quillo pending write 2\n";
constexpr std::string_view kMagicV1 = "quillo pending write 1\n";
constexpr const char* kRecordTmpName = ".pending-write.tmp";
constexpr const char* kRefusedName = ".pending-write.refused";
// The note is written in pieces of this size, each a point where a crash may stop it.
constexpr std::size_t kPiece = std::size_t(1) << 20;
// The two header lines are far shorter than this.
constexpr std::size_t kHeaderRoom = 1024;
constexpr std::size_t kDigestHex = 64;
// Either text of a rewrite is at most the sync file limit, so no record is larger than this.
constexpr std::uint64_t kMaxRecordBytes = 2 * filesystem::kSyncFileLimit + kHeaderRoom;
// Folders below the vault that the search for a moved note goes into; a deeper one leaves the
// search unfinished, and the record waits.
constexpr int kSearchDepth = 128;
const char* kTooLarge = "The edit exceeds the 256 MiB file limit";
const char* kHardLinked = "Refusing to rewrite a note with more than one hard link.";
const char* kChangedOnDisk = "This note changed on disk. Refresh it before trying again.";
const char* kLeftAsItWas = ". The note was left as it was.";

// A folder that is missing, or a file where it would be: nothing to finish there.
bool gone(const Error& e) { return e.is(ENOENT) || e.is(ENOTDIR); }

// The texts are kept as offsets into `bytes`, so that moving a Record never leaves a view behind.
struct Record {
  std::string bytes;
  std::uint64_t device = 0, inode = 0;
  std::size_t before_at = 0, before_size = 0;  // the old text; the new one runs from its end
  std::string_view before() const { return std::string_view(bytes).substr(before_at, before_size); }
  std::string_view after() const { return std::string_view(bytes).substr(before_at + before_size); }
};

std::string record_header(const struct stat& st, std::string_view before, std::string_view after) {
  std::string line = std::to_string(static_cast<std::uint64_t>(st.st_dev));
  for (const std::uint64_t n : {static_cast<std::uint64_t>(st.st_ino), std::uint64_t(before.size()),
                                std::uint64_t(after.size()), static_cast<std::uint64_t>(st.st_size)})
    line += " " + std::to_string(n);
  for (const std::int64_t n : {std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec),
                               std::int64_t(st.st_ctim.tv_sec), std::int64_t(st.st_ctim.tv_nsec)})
    line += " " + std::to_string(n);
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

// The header of a record: its fields and the length of the whole record it announces, holding
// nothing of the bytes it was read from. None when the first bytes are not a sound header. The
// status fields are not used: no status tells a rewrite from a save made in the same second.
struct Header {
  std::uint64_t device = 0, inode = 0, before = 0, after = 0;
  std::optional<std::string> before_digest, after_digest;  // none in an earlier record
  std::size_t length = 0;  // of the header
};

std::optional<Header> parse_header(std::string_view bytes) {
  Header h;
  std::string_view in;
  if (bytes.substr(0, kMagicV1.size()) == kMagicV1) {
    in = bytes.substr(kMagicV1.size());
    if (!parse_number(in, ' ', h.device) || !parse_number(in, ' ', h.inode) || !parse_number(in, ' ', h.before) ||
        !parse_number(in, '\n', h.after))
      return std::nullopt;
  } else if (bytes.substr(0, kMagic.size()) == kMagic) {
    in = bytes.substr(kMagic.size());
    std::uint64_t size = 0;
    std::int64_t time = 0;
    std::string_view before_digest, after_digest;
    if (!parse_number(in, ' ', h.device) || !parse_number(in, ' ', h.inode) || !parse_number(in, ' ', h.before) ||
        !parse_number(in, ' ', h.after) || !parse_number(in, ' ', size) || !parse_number(in, ' ', time) ||
        !parse_number(in, ' ', time) || !parse_number(in, ' ', time) || !parse_number(in, ' ', time) ||
        !parse_digest(in, ' ', before_digest) || !parse_digest(in, '\n', after_digest))
      return std::nullopt;
    const std::size_t lines = bytes.size() - in.size();
    std::string_view own;
    if (!parse_digest(in, '\n', own) || own != filesystem::hash(bytes.substr(0, lines))) return std::nullopt;
    h.before_digest = std::string(before_digest);
    h.after_digest = std::string(after_digest);
  } else {
    return std::nullopt;
  }
  if (h.before > filesystem::kSyncFileLimit || h.after > filesystem::kSyncFileLimit) return std::nullopt;
  h.length = bytes.size() - in.size();
  return h;
}

// A record under the record's name that cannot be used, its message saying why: it is set aside
// and its note left alone.
constexpr ErrorSpace kRecordErrors{"rewrite record"};
constexpr int kUnusable = 1;
Error unusable(std::string why) { return Error(std::move(why), kRecordErrors, kUnusable); }

// Reads the record in the open history folder without waiting on it and without reading more
// than a record can hold. None when there is none; the error `unusable` gives when what is there
// is no sound record.
Result<std::optional<Record>> read_record(const fs::Folder& dir) {
  using Out = std::optional<Record>;
  const auto entry = dir.stat(kPendingWriteName, false);
  if (!entry) {
    if (entry.error().is(ENOENT)) return Out();
    return unusable("cannot be read (" + entry.error().message() + ")");
  }
  // A FIFO or a device is never opened, so it can neither hold the caller nor be read.
  if (!S_ISREG(entry->st_mode)) return unusable("is not a regular file");
  auto opened = dir.open_regular(kPendingWriteName, kMaxRecordBytes);
  if (!opened) {
    if (opened.error().is(ENOENT)) return Out();
    if (opened.error().is(EFBIG)) return unusable("is larger than any record of a rewrite");
    if (opened.error().is(EISDIR) || opened.error().is(EINVAL)) return unusable("is not a regular file");
    return unusable("cannot be read (" + opened.error().message() + ")");
  }
  const fs::UniqueFd fd = std::move(opened->fd);
  const struct stat& st = opened->status;
  // The header first: the length it announces must be the file's, before the rest is read.
  std::string bytes(std::min<std::size_t>(kHeaderRoom, static_cast<std::size_t>(st.st_size)), '\0');
  std::size_t at = 0;
  auto fill = [&](std::size_t end) -> Status {
    auto got = fs::read_full_at(fd.get(), std::span<char>(bytes.data() + at, end - at), at);
    if (!got.ok()) return std::move(got).error();
    at += *got;
    bytes.resize(at);
    return {};
  };
  QUILLO_TRY(fill(bytes.size()));
  const auto header = parse_header(bytes);
  if (!header) return unusable("is damaged");
  const std::uint64_t whole = header->length + header->before + header->after;
  if (whole != static_cast<std::uint64_t>(st.st_size)) return unusable("is damaged");
  Record r;
  r.device = header->device;
  r.inode = header->inode;
  bytes.resize(static_cast<std::size_t>(whole));
  QUILLO_TRY(fill(bytes.size()));
  if (bytes.size() != whole) return unusable("is damaged");
  r.bytes = std::move(bytes);
  r.before_at = header->length;
  r.before_size = static_cast<std::size_t>(header->before);
  if ((header->before_digest && filesystem::hash(r.before()) != *header->before_digest) ||
      (header->after_digest && filesystem::hash(r.after()) != *header->after_digest))
    return unusable("is damaged");
  return Out(std::move(r));
}

}  // namespace

bool is_torn_mix(std::string_view text, std::string_view before, std::string_view after) {
  const std::size_t shorter = std::min(before.size(), after.size());
  if (text.size() < shorter || text.size() > std::max(before.size(), after.size())) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool old_byte = i < before.size() && text[i] == before[i];
    const bool new_byte = i < after.size() && text[i] == after[i];
    const bool unwritten = i >= shorter && text[i] == '\0';
    if (!old_byte && !new_byte && !unwritten) return false;
  }
  return true;
}

namespace {

// Writes bytes [from, to) of `bytes` at their offsets, a piece at a time.
Status write_range(int fd, std::string_view bytes, std::size_t from, std::size_t to, const StoreEnv& env) {
  for (std::size_t at = from; at < to;) {
    const std::size_t piece_end = std::min(to, at + kPiece);
    QUILLO_TRY(fs::write_full_at(fd, bytes.substr(at, piece_end - at), at));
    at = piece_end;
    at_crash_point(env);
  }
  return {};
}

// Reserves the blocks of [from, from + length) without changing the file's length, so that a
// full disk is found before anything changes. A file system that cannot reserve is left to the
// writes, which then fail on the grown tail, before the note's own bytes change.
Status reserve(int fd, std::uint64_t from, std::uint64_t length) {
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(length)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
    return os_error(errno);
  }
  return {};
}

// Brings the open file of `size` bytes to `bytes`, unsynced: a longer text grows the file with its
// own tail first (a reader never meets bytes that neither text has, NULs above all), then the
// bytes it held are overwritten from the start, and a shorter text is cut last, so the note is
// never empty on the way.
Status put_text(int fd, std::string_view bytes, std::uint64_t size, const StoreEnv& env) {
  if (bytes.size() > size) {
    QUILLO_TRY(reserve(fd, size, bytes.size() - size));
    QUILLO_TRY(write_range(fd, bytes, static_cast<std::size_t>(size), bytes.size(), env));
  }
  QUILLO_TRY(write_range(fd, bytes, 0, std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(size)), env));
  if (bytes.size() < size) {
    while (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
      if (errno != EINTR) return os_error(errno);
    at_crash_point(env);
  }
  return {};
}

Status put_text_and_sync(int fd, std::string_view bytes, std::uint64_t size, const StoreEnv& env) {
  QUILLO_TRY(put_text(fd, bytes, size, env));
  QUILLO_TRY(sync_fd(fd));
  at_crash_point(env);
  return {};
}

Status write_record(HistoryDir& history, const struct stat& st, std::string_view before,
                    std::string_view after) {
  const StoreEnv& env = env_of(history.where().vault());
  auto made = history.made();
  if (!made.ok()) return std::move(made).error();
  const fs::Folder& dir = **made;
  // The temporary name is the record's own: one a crash left behind is ours to replace. The
  // record holds the note's text: it is its owner's alone, whatever the umask lets through.
  auto opened = fs::create_with_mode(dir, kRecordTmpName, O_WRONLY | O_NOFOLLOW, 0600);
  if (!opened.ok() && opened.error().is(EEXIST)) {
    if (Status stale = dir.unlink(kRecordTmpName); !stale.ok() && !stale.error().is(ENOENT)) return stale;
    opened = fs::create_with_mode(dir, kRecordTmpName, O_WRONLY | O_NOFOLLOW, 0600);
  }
  if (!opened.ok()) return std::move(opened).error();
  fs::UniqueFd fd = std::move(*opened);
  Status written = fs::write_all(fd.get(), record_header(st, before, after));
  if (written.ok()) written = fs::write_all(fd.get(), before);
  if (written.ok()) written = fs::write_all_and_sync(fd.get(), after);
  fd.reset();
  at_crash_point(env);
  if (written.ok()) written = dir.rename(kRecordTmpName, dir, kPendingWriteName);
  if (!written.ok()) {
    (void)dir.unlink(kRecordTmpName);
    return written;
  }
  at_crash_point(env);
  // The record's name, and a snapshot just linked beside it, last before the note is touched.
  QUILLO_TRY(dir.sync());
  at_crash_point(env);
  return {};
}

// A record left behind is harmless: the next reach of the note finds the new text, or a save
// made since, and removes it. So its removal needs no sync.
void remove_record(const fs::Folder& history_dir) { (void)history_dir.unlink(kPendingWriteName); }

// True when the open note is no longer the file as the rewrite read it: another status, or other
// bytes (a save within the same time stamp leaves the status as it was).
Result<bool> moved_since(int fd, const struct stat& read, std::string_view before) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return os_error(errno);
  if (now.st_dev != read.st_dev || now.st_ino != read.st_ino || now.st_size != read.st_size ||
      now.st_nlink != read.st_nlink || now.st_mtim.tv_sec != read.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != read.st_mtim.tv_nsec || now.st_ctim.tv_sec != read.st_ctim.tv_sec ||
      now.st_ctim.tv_nsec != read.st_ctim.tv_nsec)
    return true;
  auto same = holds_exactly(fd, before);
  if (!same.ok()) return std::move(same).error();
  return !*same;
}

// After a failure of the rewrite (`why`): the old text put back from what the process holds, at
// once, and the record removed once that is synced. When even that fails the record stays, and
// the next reach of the note finishes the rewrite.
Error put_back(int fd, std::string_view before, std::string_view after, HistoryDir& history, const Error& why) {
  Status back;
  if (auto same = holds_exactly(fd, before); !same.ok() || !*same) {
    struct stat now;
    back = ::fstat(fd, &now) == 0 ? put_text_and_sync(fd, before, static_cast<std::uint64_t>(now.st_size),
                                                      env_of(history.where().vault()))
                                  : Status(os_error(errno));
  } else if (after.size() > before.size()) {
    // What a reservation took past the end (a file system may keep part of one that failed) is
    // given back, as a cut to the note's own length does; its text stays as it is.
    (void)::ftruncate(fd, static_cast<off_t>(before.size()));
  }
  if (back.ok()) {
    if (history.opened().ok()) remove_record(*history.opened());
    return Error(why.message() + kLeftAsItWas);
  }
  return Error(why.message() + ". The note could not be put back as it was (" + back.error().message() +
               "); its rewrite is finished when the note is next read or written.");
}

void say(const NoteFile& note, const std::string& what) {
  say_line(env_of(note.folder.vault()), "Interrupted rewrite of " + path_text(note.path) + ": " + what);
}

// The record cannot be used: it is moved aside (so the next start does not meet it again) and
// the note left as it is.
void set_aside(const NoteFile& note, const fs::Folder& dir, const std::string& why) {
  const auto moved = set_record_aside(dir, kPendingWriteName, kRefusedName);
  say(note, "the record in its history folder " + why + "; " +
                (moved.ok() ? "it was set aside as " + *moved
                            : "it could not be set aside (" + moved.error().message() + ")") +
                " and the note left as it is.");
}

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// What one walk of the vault found of the files it looked for: the notes (regular files with a
// note's name; an editor's "n.md~" is none) with each identity, below the vault, and whether it
// looked everywhere (a folder it may not read, or one too deep, leaves it unfinished).
struct Search {
  std::map<Identity, std::vector<std::filesystem::path>> found;
  bool complete = true;
};

void search_folder(const fs::Folder& dir, const std::filesystem::path& rel, const std::set<Identity>& wanted,
                   Search& out, int depth) {
  if (depth > kSearchDepth) {
    out.complete = false;
    return;
  }
  auto entries = dir.list_entries();
  if (!entries) {
    out.complete = false;
    return;
  }
  for (const auto& e : *entries) {
    if (e.kind == fs::Folder::Kind::file) {
      if (!vault_files::is_markdown_path_text(e.name)) continue;
      const auto st = dir.stat(e.name, false);
      if (!st) {
        if (!st.error().is(ENOENT)) out.complete = false;
        continue;
      }
      const Identity id{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
      if (S_ISREG(st->st_mode) && wanted.count(id)) out.found[id].push_back(rel / e.name);
    } else if (e.kind == fs::Folder::Kind::folder) {
      if (rel.empty() && e.name == kHistoryFolderName) continue;
      auto sub = dir.folder(e.name);
      if (!sub) {
        if (!sub.error().is(ENOENT)) out.complete = false;
        continue;
      }
      search_folder(*sub, rel / e.name, wanted, out, depth + 1);
    } else if (e.kind == fs::Folder::Kind::other) {
      // A listing without the entry's kind: looked at by its status.
      const auto st = dir.stat(e.name, false);
      if (!st) continue;
      if (S_ISDIR(st->st_mode)) {
        if (auto sub = dir.folder(e.name)) search_folder(*sub, rel / e.name, wanted, out, depth + 1);
      } else if (S_ISREG(st->st_mode) && vault_files::is_markdown_path_text(e.name)) {
        const Identity id{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
        if (wanted.count(id)) out.found[id].push_back(rel / e.name);
      }
    }
  }
}

Search search_vault(const OpenVault& vault, const std::set<Identity>& wanted) {
  Search out;
  const auto root = vault.root().folder(std::filesystem::path());
  if (!root) {
    out.complete = false;
    return out;
  }
  search_folder(*root, {}, wanted, out, 0);
  return out;
}

// One record being settled: its note (where the record was found), the record, and the history
// folder holding it.
struct Pending {
  NoteFile note;
  Record record;
  Folder history;
};

// The note at `note` opened for the rewrite when it is the record's file.
Result<std::optional<fs::UniqueFd>> reach(const NoteFile& note, const Record& record) {
  using Out = std::optional<fs::UniqueFd>;
  const auto dir = note.folder.open_raw(false);
  if (!dir.ok()) {
    if (gone(dir.error())) return Out();
    return note.folder.failure(dir.error());
  }
  const auto entry = dir->stat(note.name, false);
  if (!entry || !S_ISREG(entry->st_mode) || static_cast<std::uint64_t>(entry->st_dev) != record.device ||
      static_cast<std::uint64_t>(entry->st_ino) != record.inode)
    return Out();
  auto opened = dir->open(note.name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (!opened.ok()) {
    if (opened.error().is(ENOENT)) return Out();
    return std::move(opened).error();
  }
  struct stat now;
  if (::fstat(opened->get(), &now) != 0) return os_error(errno);
  if (!S_ISREG(now.st_mode) || static_cast<std::uint64_t>(now.st_dev) != record.device ||
      static_cast<std::uint64_t>(now.st_ino) != record.inode)
    return Out();
  return Out(std::move(*opened));
}

Status keep_agents_text(const Pending& p, const NoteFile& at, const std::string& why) {
  say(at, why + "; the text of the rewrite was kept in its history.");
  return keep_in_history(p.history, p.note.path, p.record.after());
}

// Judges the record's note, open at `at` (its name now), by its text alone, and finishes it when
// it is a torn mix of the two texts.
Status finish(const Pending& p, const NoteFile& at, int fd) {
  const Record& record = p.record;
  const bool moved = at.path != p.note.path;
  const std::size_t longer = std::max(record.before().size(), record.after().size());
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) > longer)
    return keep_agents_text(p, at, "the note was saved since, and that save was left as it is");
  auto read = fs::read_all(fd, longer);
  if (!read) {
    if (read.error().is(EFBIG)) return keep_agents_text(p, at, "the note was saved since, and that save was left as it is");
    return std::move(read).error();
  }
  const std::string& text = *read;
  if (text == record.after()) return {};
  // The old text whole is no torn note, whoever put it there: a revert looks just the same.
  if (text == record.before())
    return keep_agents_text(p, at, "the note holds its text from before the rewrite, which was left as it is");
  if (!is_torn_mix(text, record.before(), record.after()))
    return keep_agents_text(p, at, "the note was saved since, and that save was left as it is");
  // Writing in place would change every other name of the file too.
  if (st.st_nlink > 1) {
    say(at, "the note has more than one hard link; the record is kept and the note left as it is.");
    return Error(kHardLinked);
  }
  if (moved) say(p.note, "the note is now " + path_text(at.path) + "; the rewrite is finished there");
  return put_text_and_sync(fd, record.after(), text.size(), env_of(at.folder.vault()));
}

// Settles each record: at its note's name, or where one walk of the vault found the same file.
// A record is removed once its note is finished, left or provably gone; it is kept while its note
// has a second hard link, or is not where it was and the walk could not look everywhere. The
// first failure is the result, after every record had its turn.
Status settle_all(std::vector<Pending>& pending, const fs::Folder* only_dir = nullptr) {
  Status first;
  auto note_failure = [&](Status s) {
    if (!s.ok() && first.ok()) first = std::move(s);
  };
  auto done_with = [&](const Pending& p, Status s, const fs::Folder* dir) {
    // The hard-link refusal keeps the record; every other end removes it.
    if (s.ok()) {
      if (dir) {
        remove_record(*dir);
      } else if (auto opened = p.history.open_raw(false); opened.ok()) {
        remove_record(*opened);
      }
    }
    note_failure(std::move(s));
  };
  std::vector<Pending*> elsewhere;
  for (Pending& p : pending) {
    auto fd = reach(p.note, p.record);
    if (!fd.ok()) {
      note_failure(std::move(fd).error());
      continue;
    }
    if (*fd) {
      done_with(p, finish(p, p.note, (*fd)->get()), only_dir);
      continue;
    }
    elsewhere.push_back(&p);
  }
  if (elsewhere.empty()) return first;
  std::set<Identity> wanted;
  const OpenVault* vault = elsewhere.front()->note.folder.vault();
  for (const Pending* p : elsewhere) wanted.insert({p->record.device, p->record.inode});
  // Without a vault there is no folder to look in: the note is taken for gone.
  Search search;
  if (vault) search = search_vault(*vault, wanted);
  for (Pending* p : elsewhere) {
    const auto it = search.found.find({p->record.device, p->record.inode});
    if (it == search.found.end()) {
      if (!search.complete) {
        say(p->note,
            "the note is not at its name, and not every folder of the vault could be searched for it; the record is "
            "kept.");
        continue;
      }
      done_with(*p, keep_agents_text(*p, p->note, "the note is gone"), only_dir);
      continue;
    }
    if (it->second.size() > 1) {
      say(p->note, "the note is now a file with more than one name; the record is kept and the note left as it is.");
      note_failure(Error(kHardLinked));
      continue;
    }
    auto moved = locate_note(vault->given / it->second.front(), vault);
    if (!moved.ok()) {
      note_failure(std::move(moved).error());
      continue;
    }
    auto fd = reach(*moved, p->record);
    if (!fd.ok()) {
      note_failure(std::move(fd).error());
      continue;
    }
    // Moved again since the walk: the next reach finds it.
    if (!*fd) continue;
    done_with(*p, finish(*p, *moved, (*fd)->get()), only_dir);
  }
  return first;
}

// The record in `history` of `note`, settled, or set aside when it is no sound one.
Result<std::optional<Pending>> pending_of(const NoteFile& note, const Folder& history, const fs::Folder& dir) {
  auto read = read_record(dir);
  if (!read) {
    if (!read.error().is(kRecordErrors, kUnusable)) return std::move(read).error();
    set_aside(note, dir, read.error().message());
    return std::optional<Pending>();
  }
  if (!*read) return std::optional<Pending>();
  return std::optional<Pending>(Pending{note, std::move(**read), history});
}

}  // namespace

Status rewrite_written_ahead(int fd, const struct stat& st, std::string_view before, std::string_view after,
                             HistoryDir& history) {
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Writing the text the note already holds leaves nothing else at any instant: no record. The
  // note is still rewritten (its times move), and so is an empty one, which no write touches.
  if (before == after) {
    auto moved = moved_since(fd, st, before);
    if (!moved.ok()) return std::move(moved).error();
    if (*moved) return Error(kChangedOnDisk);
    if (after.empty()) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      if (::futimens(fd, times) != 0) return os_error(errno);
    }
    return put_text_and_sync(fd, after, size, env_of(history.where().vault()));
  }
  if (before.size() > filesystem::kSyncFileLimit || after.size() > filesystem::kSyncFileLimit)
    return Error(kTooLarge);
  if (Status recorded = write_record(history, st, before, after); !recorded.ok())
    return Error(recorded.error().message() + kLeftAsItWas);
  // Other programs do not take the vault write lock: a save of theirs that landed while the
  // record was made is found here, on the descriptor, before the first byte changes.
  auto moved = moved_since(fd, st, before);
  if (!moved.ok() || *moved) {
    remove_record(*history.opened());
    if (!moved.ok()) return Error(moved.error().message() + kLeftAsItWas);
    return Error(kChangedOnDisk);
  }
  if (Status written = put_text_and_sync(fd, after, size, env_of(history.where().vault())); !written.ok())
    return put_back(fd, before, after, history, written.error());
  // The folder the record was just written in. A record set aside earlier no longer speaks for
  // the note either: it now holds a whole text.
  remove_record(*history.opened());
  (void)history.opened()->unlink(kRefusedName);
  return {};
}

RecordsThere records_there(const NoteFile& note) {
  const auto dir = history_folder(note).open_raw(false);
  if (!dir.ok()) return {};
  return {dir->stat(kPendingWriteName, false).ok(), dir->stat(kRefusedName, false).ok()};
}

Status recover_pending_write(const NoteFile& note) {
  const Folder history = history_folder(note);
  const auto dir = history.open_raw(false);
  if (!dir.ok()) return gone(dir.error()) ? Status() : history.failure(dir.error());
  auto pending = pending_of(note, history, *dir);
  if (!pending) return std::move(pending).error();
  if (!*pending) return {};
  std::vector<Pending> all;
  all.push_back(std::move(**pending));
  return settle_all(all, &*dir);
}

Status recover_pending_writes_of(const std::vector<NoteFile>& notes) {
  std::vector<Pending> all;
  Status first;
  for (const NoteFile& note : notes) {
    const Folder history = history_folder(note);
    const auto dir = history.open_raw(false);
    Status failed;
    if (!dir.ok()) {
      if (!gone(dir.error())) failed = history.failure(dir.error());
    } else if (auto pending = pending_of(note, history, *dir); !pending.ok()) {
      failed = std::move(pending).error();
    } else if (*pending) {
      all.push_back(std::move(**pending));
    }
    if (!failed.ok() && first.ok()) first = std::move(failed);
  }
  Status settled = settle_all(all);
  return first.ok() ? settled : first;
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
