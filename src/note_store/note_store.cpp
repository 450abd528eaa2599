#include "quillo/base/fs.hpp"
#include "quillo/note_store/note_store.hpp"
#include "quillo/base/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "file_io.hpp"
#include "internal.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/unicode.hpp"
#include "quillo/note_store/local_history.hpp"
#include "quillo/filesystem/hash.hpp"
#include "quillo/filesystem/state.hpp"
#include "quillo/filesystem/write_lock.hpp"
#include "quillo/protocol/protocol.hpp"
#include "quillo/text/editor_save.hpp"
#include "quillo/sync/uuid.hpp"

namespace quillo::note_store {

namespace {

using std::filesystem::path;
using detail::path_text;

const char* kChangedOnDisk = "This note changed on disk. Refresh it before trying again.";
// A rewrite in place writes through every name of the file, and the others may lie outside the
// vault; telling where they lie would take a walk of the whole vault.
const char* kHardLinked = "Refusing to rewrite a note with more than one hard link.";

// Lock and journal failures are passed on with their top-level message only.
Error top_level(const Error& e) { return Error(e.message()); }

// The note file as it was when its text was read. Other programs do not take the vault write
// lock, so just before the write the open file must still be that one, unchanged.
struct Seen {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  nlink_t links;
};

Seen seen_of(const struct stat& st) {
  return Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_nlink};
}

bool same(const Seen& a, const Seen& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

// The note's status in its open folder; none when it cannot be read.
std::optional<Seen> seen_at(const fs::Folder& folder, const detail::NoteFile& note) {
  if (!folder.valid()) return std::nullopt;
  auto st = folder.stat(note.name, note.folder.follows_links());
  if (!st) return std::nullopt;
  return seen_of(*st);
}

// The status of `p`, reached through the vault when there is one; without `follow`, of the
// entry itself.
Result<struct stat> status_of(const path& p, const std::optional<detail::OpenVault>& vault, bool follow) {
  if (!vault) return fs::stat_path(p, follow);
  return follow ? vault->root().stat(p) : vault->root().lstat(p);
}

// The text of a note read without a vault: through its folder, and only from a regular file,
// so that a FIFO or a device in its place cannot hold the read.
Result<std::string> read_outside_vault(const path& p) {
  auto folder = fs::Folder::open_path(p.parent_path());
  if (!folder) return std::move(folder).error();
  return folder->read_text(p.filename().native(), 0);
}

// The vault of the operation, and the note located in it: the operation's one check. The note
// refers to the vault, so neither moves.
struct Located {
  Located() = default;
  Located(const Located&) = delete;
  Located& operator=(const Located&) = delete;
  std::optional<detail::OpenVault> vault;
  std::optional<detail::NoteFile> note;
};

Status open_in(const VaultRef& vault_path, Located& out) {
  auto opened = detail::open_vault(vault_path);
  if (!opened.ok()) return std::move(opened).error();
  out.vault = std::move(*opened);
  return {};
}

// The note located in the vault that open_in opened.
Status locate_in(const path& p, Located& out) {
  auto note = detail::locate_note(p, out.vault ? &*out.vault : nullptr);
  if (!note.ok()) return std::move(note).error();
  out.note.emplace(std::move(*note));
  return {};
}

Status locate(const path& p, const VaultRef& vault_path, Located& out) {
  QUILLO_TRY(open_in(vault_path, out));
  return locate_in(p, out);
}

// With a vault, takes its write lock into `lock`, held until the caller returns.
Status lock_vault(const VaultRef& vault, std::optional<filesystem::VaultWriteLock>& lock) {
  if (!vault) return {};
  auto guard = filesystem::vault_write_lock(vault.path());
  if (!guard.ok()) return top_level(guard.error());
  lock.emplace(std::move(*guard));
  return {};
}

const char* kInterruptedRewrite =
    "A rewrite of this note was interrupted and could not be finished, so its text may be a mix of its old "
    "and new text; its earlier text is kept in its local history.";

// Finishes a rewrite that a crash stopped, before the note is read or written again. Readers
// take no lock otherwise: only when a record is there, under the vault write lock, so that a
// rewrite still running is never finished by another hand. `unfinished`: whether a record that
// could not be finished is left.
Status recover_before_read(const path& p, const VaultRef& vault, bool& unfinished) {
  unfinished = false;
  Located at;
  if (!locate(p, vault, at).ok()) return {};
  const detail::RecordsThere there = detail::records_there(*at.note);
  if (!there.pending) {
    unfinished = there.set_aside;
    return {};
  }
  std::optional<filesystem::VaultWriteLock> lock;
  QUILLO_TRY(lock_vault(vault, lock));
  Status done = detail::recover_pending_write(*at.note);
  unfinished = detail::records_there(*at.note).any();
  // A note whose record waits (a second hard link) is still served, with the notice.
  if (!done.ok() && unfinished && done.error().message() == kHardLinked) return {};
  return done;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string rfc3339_utc(std::int64_t seconds, std::uint32_t ns) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ns != 0) {
    char frac[16];
    if (ns % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03u", ns / 1000000);
    else if (ns % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06u", ns / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09u", ns);
    out += frac;
  }
  return out + "+00:00";
}

Error swapped_path_error(Error e, const std::string& shown, Error missing) {
  if (e.is(ENOENT) || e.is(ENOTDIR)) return missing;
  // The file layer refuses a link leading out with ELOOP, or with a bare EINVAL from openat2.
  if (e.is(ELOOP) || (e.is(EINVAL) && e.to_string() == os_error(EINVAL).to_string()))
    return Error("Path is outside the vault: " + shown);
  return e;
}

Result<Note> get_note(const path& p, const VaultRef& vault) {
  Note note;
  note.path = path_text(p);
  const Error missing("Note does not exist: " + note.path);
  auto opened = detail::open_vault(vault);
  if (!opened.ok()) return fs::stat_path(p) ? std::move(opened).error() : missing;
  if (!status_of(p, *opened, true)) return missing;
  bool unfinished = false;
  QUILLO_TRY(recover_before_read(p, vault, unfinished));
  if (unfinished) note.interrupted_rewrite = kInterruptedRewrite;
  auto text = *opened ? (*opened)->root().read_text(p) : read_outside_vault(p);
  if (!text.ok()) {
    if (!*opened) {
      if (text.error().is(ENOENT) || text.error().is(ENOTDIR)) return missing;
      return std::move(text).error();
    }
    return swapped_path_error(std::move(text).error(), note.path, missing);
  }
  note.content = std::move(*text);
  note.title = path_text(p.stem());
  if (auto st = status_of(p, *opened, true))
    note.modified = rfc3339_utc(st->st_mtim.tv_sec, static_cast<std::uint32_t>(st->st_mtim.tv_nsec));
  return note;
}

std::optional<std::string> interrupted_rewrite_notice(const path& p, const VaultRef& vault) {
  Located at;
  if (!locate(p, vault, at).ok() || !detail::records_there(*at.note).any()) return std::nullopt;
  return std::string(kInterruptedRewrite);
}

Result<std::string> validate_child_name(std::string_view name) {
  const Error traversal("Name must not contain path separators or traversal.");
  std::size_t first = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    const unicode::Decoded d = unicode::decode(name, i);
    const char32_t c = d.code_point;
    i += d.length;
    if (is_control(c))
      return Error("Names cannot contain line breaks, tabs, or other control characters.");
    if (!unicode::is_whitespace(c)) {
      if (first == std::string_view::npos) first = at;
      end = i;
    }
  }
  if (first == std::string_view::npos) return traversal;
  const std::string_view trimmed = name.substr(first, end - first);
  if (trimmed.find_first_of("/\\") != std::string_view::npos) return traversal;
  if (ascii::iequals(trimmed, kHistoryFolderName))
    return Error("Name is reserved for Quillo's local history store.");
  if (trimmed == "." || trimmed == "..") return traversal;
  return std::string(trimmed);
}

namespace {

// Checks the name and locates the new note `<folder>/<name>[.md]` in `at`; "Note already exists: {}"
// when anything is there. The caller holds the vault write lock.
Status locate_new_note(const path& folder, std::string_view name, const VaultRef& vault, Located& at) {
  auto checked = validate_child_name(name);
  if (!checked.ok()) return std::move(checked).error();
  std::string file = std::move(*checked);
  if (!(file.size() >= 3 && file.compare(file.size() - 3, 3, ".md") == 0)) file += ".md";
  const path note = folder / file;
  QUILLO_TRY(open_in(vault, at));
  if (status_of(note, at.vault, false)) return Error("Note already exists: " + path_text(note));
  return locate_in(note, at);
}

// Creates the empty note in its open folder, file and name synced.
Status create_empty(const fs::Folder& dir, const detail::NoteFile& note) {
  auto fd = dir.open(note.name, O_WRONLY | O_CREAT | O_EXCL | note.folder.open_flags());
  if (!fd.ok()) return std::move(fd).error();
  QUILLO_TRY(detail::sync_fd(fd->get()));
  return dir.sync();
}

}  // namespace

Result<std::string> create_note(const path& folder, std::string_view name,
                                const VaultRef& vault) {
  std::optional<filesystem::VaultWriteLock> lock;
  QUILLO_TRY(lock_vault(vault, lock));
  Located at;
  QUILLO_TRY(locate_new_note(folder, name, vault, at));
  // The folder is not made here: a missing one fails.
  auto dir = at.note->folder.open(false);
  if (!dir.ok()) return std::move(dir).error();
  QUILLO_TRY(create_empty(*dir, *at.note));
  return path_text(at.note->path);
}

namespace {

// The in-place write into the note's open folder: with `seen`, the open file must still be as
// seen, or nothing is written.
Status write_in_place(const fs::Folder& folder, const detail::NoteFile& note, std::string_view content,
                      detail::HistoryDir& history, const std::optional<Seen>& seen,
                      std::optional<std::string_view> read_before = std::nullopt) {
  // Rewritten, never replaced, so the inode and everything attached to it stay.
  auto opened = folder.open(note.name, O_RDWR | O_CREAT | O_NOCTTY | note.folder.open_flags());
  if (!opened.ok()) return std::move(opened).error();
  const fs::UniqueFd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (seen && !same(seen_of(st), *seen)) return Error(kChangedOnDisk);
  if (st.st_nlink > 1) return Error(kHardLinked);
  // The text the save read, snapshotted and journalled is the one the rewrite replaces: the
  // rewrite compares the file with it once more, right before the first byte changes, and
  // refuses when another program saved meanwhile, whatever the status shows.
  if (read_before) return detail::rewrite_written_ahead(fd.get(), st, *read_before, content, history);
  auto before = fs::read_all(fd.get(), static_cast<std::size_t>(filesystem::kSyncFileLimit));
  if (!before) {
    if (before.error().is(EFBIG)) return Error("The edit exceeds the 256 MiB file limit");
    return std::move(before).error();
  }
  return detail::rewrite_written_ahead(fd.get(), st, *before, content, history);
}

// The locked save of a located note; `seen` is the file as the caller compared it, when it did,
// and `known` the text it found there.
Status save_locked(const detail::NoteFile& note, std::string_view content, const VaultRef& vault,
                   std::optional<Seen> seen, std::optional<std::string_view> known = std::nullopt) {
  const path& p = note.path;
  const bool history_path = is_quillo_history_path(p);

  // The journal's path rule comes before anything is written, so a refused save leaves no
  // snapshot behind.
  std::optional<std::string> relative;
  if (vault && !history_path) {
    if (auto rel = fs::relative_under(p, vault.path())) {
      relative = rel->generic_string();
      if (!utf8::is_valid(*relative)) return Error("The note path is not valid text");
      if (auto valid = protocol::validate_path(*relative); !valid) return top_level(valid.error());
    }
  }

  // The note's folder, open for the whole save; missing when the note vanished with it.
  fs::Folder dir;
  if (auto opened = note.folder.open_raw(false)) {
    dir = std::move(*opened);
  } else if (!opened.error().is(ENOENT)) {
    return note.folder.failure(opened.error());
  }

  // 1. The previous text: the one the caller compared the file with while it is as compared
  // (the rewrite compares it with the file once more), else read.
  std::string read;
  std::string_view previous;
  if (const auto now = seen_at(dir, note)) {
    if (seen && !same(*now, *seen)) return Error(kChangedOnDisk);
    if (now->links > 1) return Error(kHardLinked);
    if (known && seen && known->size() <= fs::kReadLimit) {
      previous = *known;
    } else {
      auto text = dir.read_text(note.name, note.folder.open_flags());
      if (!text.ok()) return std::move(text).error();
      read = std::move(*text);
      previous = read;
    }
    seen = now;
  }

  // 2. Snapshot, unless the newest snapshot already holds the previous text.
  detail::HistoryDir history(detail::history_folder(note));
  if (seen_at(dir, note) && !history_path)
    QUILLO_TRY(detail::snapshot_unless_newest(note, previous, history));

  // 3. The file vanished after the comparison: create it again.
  if (!seen_at(dir, note)) {
    if (!note.has_parent) return Error("The note has no parent folder");
    auto made = note.folder.open(true);
    if (!made.ok()) return std::move(made).error();
    dir = std::move(*made);
    auto fd = dir.open(note.name, O_WRONLY | O_CREAT | O_EXCL | note.folder.open_flags());
    if (!fd.ok()) return std::move(fd).error();
    QUILLO_TRY(detail::sync_fd(fd->get()));
    QUILLO_TRY(dir.sync());
    seen = seen_at(dir, note);
  }

  // 4. Record the save in the sync journal before the write.
  if (relative) {
    auto pending = text::pending_text_edit(vault.path(), *relative);
    if (!pending.ok()) return top_level(pending.error());
    text::EditorSave save;
    save.edited = content;
    if (pending->has_value() && (*pending)->edited.view() != previous) {
      save.baseline = (*pending)->edited.view();
      save.baseline_on_disk = false;
    } else {
      save.baseline = previous;
      save.baseline_on_disk = true;
    }
    Status recorded = text::record_editor_save(vault.path(), *relative, save);
    if (!recorded.ok()) return top_level(recorded.error());
  }

  // 5. Rewrite in place, unless another program changed the note since it was read.
  QUILLO_TRY(write_in_place(dir, note, content, history, seen, previous));

  // 6. Confirm; the write stands whatever happens here.
  if (relative) (void)text::confirm_editor_save(vault.path(), *relative, content);
  return {};
}

// What a crash may have left in the history store: the folders holding a record of an
// unfinished rewrite (as the note paths they belong to) and the temporary files of writers that
// it stopped.
struct Leftovers {
  std::vector<path> notes;
  std::vector<path> temporaries;  // below the store
};

// The agent events' spool in the history store.
const path kAgentEventsFolder(".agent-events");

// An agent event's temporary file, "<39 digits>-<pid>.json.tmp", whose writer is gone: events
// are written outside the vault write lock, so only the death of the process named in it shows
// that nobody is still writing it.
bool is_stale_event_temporary(std::string_view name) {
  constexpr std::string_view kSuffix = ".json.tmp";
  constexpr std::size_t kDigits = 39;
  if (name.size() <= kDigits + 1 + kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix ||
      name[kDigits] != '-')
    return false;
  for (std::size_t i = 0; i < kDigits; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  const std::string_view pid_text = name.substr(kDigits + 1, name.size() - kSuffix.size() - kDigits - 1);
  long pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return false;
  return pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Gathers the leftovers at or below `dir` (the history folder of `note`) from the folders'
// listings alone: no snapshot is looked at. A folder that may not be read is passed over.
Status gather_leftovers(const fs::Folder& dir, const path& note, Leftovers& out) {
  auto entries = dir.list_entries();
  if (!entries.ok()) return entries.error().is(EACCES) ? Status() : std::move(entries).error();
  for (const fs::Folder::Entry& e : *entries) {
    if (e.name == detail::kPendingWriteName) {
      out.notes.push_back(note);
    } else if (e.kind == fs::Folder::Kind::file &&
               (detail::is_leftover_name(e.name) ||
                (note == kAgentEventsFolder && is_stale_event_temporary(e.name)))) {
      out.temporaries.push_back(note / e.name);
    } else if (e.kind == fs::Folder::Kind::folder) {
      auto opened = dir.open(e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      auto sub = opened.ok() ? Result<fs::Folder>(fs::Folder(std::move(*opened))) : Result<fs::Folder>(std::move(opened).error());
      if (!sub.ok()) {
        if (sub.error().is(EACCES) || sub.error().is(ENOENT) || sub.error().is(ELOOP)) continue;
        return std::move(sub).error();
      }
      QUILLO_TRY(gather_leftovers(*sub, note / e.name, out));
    }
  }
  return {};
}

// Removes a temporary file the store's writers left, when it still is one: a regular file, not a
// link, at its name in the store.
void remove_temporary(const fs::Folder& store, const path& rel) {
  auto dir = store.folder(rel.parent_path());
  if (!dir.ok()) return;
  const std::string name = rel.filename().native();
  const auto st = dir->stat(name, false);
  if (!st.ok() || !S_ISREG(st->st_mode)) return;
  (void)dir->unlink(name);
}

}  // namespace

Status save_note_if_unchanged(const path& p, std::string_view expected, std::string_view content,
                              const VaultRef& vault) {
  std::optional<filesystem::VaultWriteLock> lock;
  QUILLO_TRY(lock_vault(vault, lock));
  Located at;
  QUILLO_TRY(locate(p, vault, at));
  const detail::NoteFile& note = *at.note;
  QUILLO_TRY(detail::recover_pending_write(note));
  auto dir = note.folder.open(false);
  if (!dir.ok()) return std::move(dir).error();
  const auto seen = seen_at(*dir, note);
  // The expected text in hand is compared with the file as it is read; only a file that differs
  // is read whole, for the error it gives.
  if (utf8::is_valid(expected)) {
    if (auto fd = dir->open(note.name, O_RDONLY | O_NOCTTY | note.folder.open_flags()); fd.ok()) {
      auto same_text = detail::holds_exactly(fd->get(), expected);
      if (same_text.ok() && *same_text) return save_locked(note, content, vault, seen, expected);
    }
  }
  auto current = dir->read_text(note.name, note.folder.open_flags());
  if (!current.ok()) return std::move(current).error();
  if (*current != expected) return Error(kChangedOnDisk);
  return save_locked(note, content, vault, seen);
}

Status save_note_locked(const path& p, std::string_view content, const VaultRef& vault) {
  Located at;
  QUILLO_TRY(locate(p, vault, at));
  QUILLO_TRY(detail::recover_pending_write(*at.note));
  return save_locked(*at.note, content, vault, std::nullopt);
}

Status write_note_preserving_file_identity(const path& p, std::string_view content,
                                           const VaultRef& vault) {
  if (p.empty() || !p.has_relative_path()) return Error("Cannot get parent directory for " + path_text(p));
  Located at;
  QUILLO_TRY(locate(p, vault, at));
  QUILLO_TRY(detail::recover_pending_write(*at.note));
  auto dir = at.note->folder.open(true);
  if (!dir.ok()) return std::move(dir).error();
  detail::HistoryDir history(detail::history_folder(*at.note));
  return write_in_place(*dir, *at.note, content, history, std::nullopt);
}

Result<bool> detail::rewrite_if_holding(const path& p, std::string_view before, std::string_view after,
                                        const VaultRef& vault) {
  Located at;
  QUILLO_TRY(locate(p, vault, at));
  const detail::NoteFile& note = *at.note;
  QUILLO_TRY(detail::recover_pending_write(note));
  auto dir = note.folder.open(false);
  if (!dir.ok()) {
    if (dir.error().is(ENOENT)) return false;
    return std::move(dir).error();
  }
  // Looked at first, so that a file that is gone is not made again and one that differs costs no
  // record; the rewrite looks once more right before its first byte changes.
  {
    auto fd = dir->open(note.name, O_RDONLY | O_NOCTTY | O_NONBLOCK | note.folder.open_flags());
    if (!fd.ok()) {
      if (fd.error().is(ENOENT)) return false;
      return std::move(fd).error();
    }
    auto same_text = detail::holds_exactly(fd->get(), before);
    if (!same_text.ok()) return std::move(same_text).error();
    if (!*same_text) return false;
  }
  detail::HistoryDir history(detail::history_folder(note));
  Status written = write_in_place(*dir, note, after, history, std::nullopt, before);
  if (!written.ok() && written.error().message() == kChangedOnDisk) return false;
  if (!written.ok()) return std::move(written).error();
  return true;
}

namespace {

// The note's name in the sync journal when a save of it is recorded there; none when it is not
// (no vault, a history path, a note outside the vault).
Result<std::optional<std::string>> journal_name(const path& p, const VaultRef& vault) {
  if (!vault || is_quillo_history_path(p)) return std::optional<std::string>();
  auto rel = fs::relative_under(p, vault.path());
  if (!rel) return std::optional<std::string>();
  std::string relative = rel->generic_string();
  if (!utf8::is_valid(relative)) return Error("The note path is not valid text");
  if (auto valid = protocol::validate_path(relative); !valid) return top_level(valid.error());
  return std::optional<std::string>(std::move(relative));
}

// The empty note made and then saved in place, for where the text cannot be linked into place:
// a crash between the two leaves the empty note. A note whose save fails goes again while it is
// still the empty file made here.
Status create_then_save(const fs::Folder& dir, const detail::NoteFile& note, std::string_view content,
                        const VaultRef& vault) {
  QUILLO_TRY(create_empty(dir, note));
  const auto made = seen_at(dir, note);
  Status saved = save_locked(note, content, vault, made, std::string_view());
  if (!saved.ok()) {
    const auto now = seen_at(dir, note);
    if (made && now && same(*now, *made)) (void)dir.unlink(note.name);
  }
  return saved;
}

}  // namespace

Result<std::string> create_note(const path& folder, std::string_view name, std::string_view content,
                                const VaultRef& vault) {
  if (content.empty()) return create_note(folder, name, vault);
  std::optional<filesystem::VaultWriteLock> lock;
  QUILLO_TRY(lock_vault(vault, lock));
  Located at;
  QUILLO_TRY(locate_new_note(folder, name, vault, at));
  const detail::NoteFile& note = *at.note;
  const StoreEnv& env = detail::env_of(note.folder.vault());
  auto dir = note.folder.open(false);
  if (!dir.ok()) return std::move(dir).error();
  if (is_quillo_history_path(note.path)) {
    QUILLO_TRY(create_then_save(*dir, note, content, vault));
    return path_text(note.path);
  }
  auto relative = journal_name(note.path, vault);
  if (!relative.ok()) return std::move(relative).error();

  // As a save of the empty note: the empty text is its first snapshot, and the journal records
  // the save before the note's name holds the text.
  detail::HistoryDir history(detail::history_folder(note));
  QUILLO_TRY(detail::keep_in_history(history.where(), note.path, std::string_view()));
  if (*relative) {
    auto pending = text::pending_text_edit(vault.path(), **relative);
    if (!pending.ok()) return top_level(pending.error());
    text::EditorSave save;
    save.edited = content;
    save.baseline = std::string_view();
    save.baseline_on_disk = true;
    if (pending->has_value() && !(*pending)->edited.view().empty()) {
      save.baseline = (*pending)->edited.view();
      save.baseline_on_disk = false;
    }
    Status recorded = text::record_editor_save(vault.path(), **relative, save);
    if (!recorded.ok()) return top_level(recorded.error());
  }

  // The text under a temporary name of the history folder, where a crash leaves nothing the
  // next start does not remove, then linked to the note's name.
  auto made = history.made();
  if (!made.ok()) return std::move(made).error();
  const fs::Folder& store = **made;
  const std::string tmp = sync::Uuid::new_v4().to_string() + ".tmp";
  {
    auto opened = store.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!opened.ok()) return std::move(opened).error();
    fs::UniqueFd fd = std::move(*opened);
    Status written = fs::write_all_and_sync(fd.get(), content);
    if (!written.ok()) {
      fd.reset();
      (void)store.unlink(tmp);
      return std::move(written).error();
    }
  }
  detail::at_crash_point(env);
  Status linked = store.link(tmp, *dir, note.name);
  if (!linked.ok()) {
    (void)store.unlink(tmp);
    if (linked.error().is(EEXIST)) return Error("Note already exists: " + path_text(note.path));
    // The history store on another file system than the note.
    if (linked.error().is(EXDEV)) {
      QUILLO_TRY(create_then_save(*dir, note, content, vault));
      return path_text(note.path);
    }
    return std::move(linked).error();
  }
  detail::at_crash_point(env);
  Status synced = dir->sync();
  detail::at_crash_point(env);
  Status removed = store.unlink(tmp);
  if (!removed.ok() && !removed.error().is(ENOENT)) removed = store.unlink(tmp);
  detail::at_crash_point(env);
  if (!removed.ok() && !removed.error().is(ENOENT)) {
    // A note left with a second link has every save refused until the next start: it is taken
    // back while its name still leads to the file made here, and the failure said.
    const auto at_note = dir->stat(note.name, false);
    const auto at_tmp = store.stat(tmp, false);
    const bool ours = at_note.ok() && at_tmp.ok() && at_note->st_dev == at_tmp->st_dev && at_note->st_ino == at_tmp->st_ino;
    const bool taken_back = ours && dir->unlink(note.name).ok() && dir->sync().ok();
    return Error("Could not create " + path_text(note.path) + ": its text under a temporary name could not be removed (" +
                 removed.error().message() + ")" +
                 (taken_back ? "; the note was not made." : "; the note is there, and can be saved again after the next start."));
  }
  if (!synced.ok()) return std::move(synced).error();
  if (*relative) (void)text::confirm_editor_save(vault.path(), **relative, content);
  return path_text(note.path);
}

Status recover_pending_writes(const VaultRef& vault) {
  auto opened = detail::open_vault(vault);
  if (!opened.ok()) return opened.error().is(ENOENT) ? Status() : std::move(opened).error();
  if (!*opened) return {};
  // The store is walked from the vault without following links: a record is only ever read
  // from the vault's own store.
  auto store = (*opened)->root().folder(kHistoryFolderName);
  if (!store.ok()) return store.error().is(ENOENT) || store.error().is(ELOOP) ? Status() : std::move(store).error();
  // The notes first, then their rewrites, so that the walk does not see the store change.
  Leftovers found;
  QUILLO_TRY(gather_leftovers(*store, path(), found));
  // The lock only when there is work: the app may hold it for a while.
  if (found.notes.empty() && found.temporaries.empty()) return {};
  std::optional<filesystem::VaultWriteLock> lock;
  QUILLO_TRY(lock_vault(vault, lock));
  // Under the lock no writer of the store is half way through a file.
  for (const path& t : found.temporaries) remove_temporary(*store, t);
  // Every note located in the one vault opened above, so that the notes that moved are searched
  // for in one walk.
  Status first;
  std::vector<detail::NoteFile> notes;
  for (const path& n : found.notes) {
    auto note = detail::locate_note(vault.path() / n, &**opened);
    if (note.ok()) {
      notes.push_back(std::move(*note));
    } else if (first.ok()) {
      first = std::move(note).error();
    }
  }
  Status done = detail::recover_pending_writes_of(notes);
  if (!done.ok() && first.ok()) first = std::move(done);
  return first;
}

}  // namespace quillo::note_store
