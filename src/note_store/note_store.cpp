#include "quillo/base/fs.hpp"
#include "quillo/note_store/note_store.hpp"
#include "quillo/base/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "file_io.hpp"
#include "internal.hpp"
#include "path_prefix.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/unicode.hpp"
#include "quillo/note_store/local_history.hpp"
#include "quillo/filesystem/state.hpp"
#include "quillo/protocol/protocol.hpp"
#include "quillo/text/editor_save.hpp"

namespace quillo::note_store {

namespace {

using std::filesystem::path;
using detail::path_text;

const char* kChangedOnDisk = "This note changed on disk. Refresh it before trying again.";

// Lock and journal failures are passed on with their top-level message only.
Error top_level(const Error& e) { return Error(e.message()); }

// The note file as it was when its text was read. Other programs do not take the vault write
// lock, so just before the write the open file must still be that one, unchanged.
struct Seen {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
};

Seen seen_of(const struct stat& st) { return Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

std::optional<Seen> seen_now(const path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return seen_of(st);
}

bool same(const Seen& a, const Seen& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

bool exists_here(const path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool metadata_readable(const path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The note's folder, "" for a bare relative name; none when the path has no parent at all.
std::optional<path> parent_of(const path& p) {
  if (p.empty() || !p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// With a vault, the note must lie inside it once links are resolved, and must not itself be
// a link: every open of it then refuses to follow one.
Status check_note_in_vault(const path& note, const std::optional<path>& vault) {
  if (!vault) return {};
  const auto parent = parent_of(note);
  if (!parent) return Error("Refusing to write outside the vault: " + path_text(note));
  QUILLO_TRY(detail::require_inside_vault(parent->empty() ? path(".") : *parent, *vault));
  struct stat st;
  if (::lstat(note.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Error("Refusing to write outside the vault: " + path_text(note));
  // The last component itself must not lead out ("..").
  QUILLO_TRY(detail::require_inside_vault(note, *vault));
  return {};
}

// With a vault, takes its write lock into `lock`, held until the caller returns.
Status lock_vault(const std::optional<path>& vault,
                  std::optional<filesystem::VaultWriteLock>& lock) {
  if (!vault) return {};
  auto guard = filesystem::vault_write_lock(*vault);
  if (!guard.ok()) return top_level(guard.error());
  lock.emplace(std::move(*guard));
  return {};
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

Result<Note> get_note(const path& p) {
  Note note;
  note.path = path_text(p);
  if (!metadata_readable(p)) return Error("Note does not exist: " + note.path);
  auto text = quillo::fs::read_text(p);
  if (!text.ok()) return std::move(text).error();
  note.content = std::move(*text);
  note.title = path_text(p.stem());
  struct stat st;
  if (::stat(p.c_str(), &st) == 0)
    note.modified = rfc3339_utc(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return note;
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

Result<std::string> create_note(const path& folder, std::string_view name,
                                const std::optional<path>& vault) {
  std::optional<filesystem::VaultWriteLock> lock;
  QUILLO_TRY(lock_vault(vault, lock));
  auto checked = validate_child_name(name);
  if (!checked.ok()) return std::move(checked).error();
  std::string file = std::move(*checked);
  if (!(file.size() >= 3 && file.compare(file.size() - 3, 3, ".md") == 0)) file += ".md";
  const path note = folder / file;
  if (exists_here(note)) return Error("Note already exists: " + path_text(note));
  if (vault) QUILLO_TRY(detail::require_inside_vault(folder, *vault));
  QUILLO_TRY(detail::open_and_sync(note, O_WRONLY | O_CREAT | O_EXCL));
  return path_text(note);
}

namespace {

// The in-place write: with `seen`, the open file must still be as seen, or nothing is written.
Status write_in_place(const path& p, std::string_view content, const std::optional<path>& vault,
                      const std::optional<Seen>& seen) {
  const auto parent = parent_of(p);
  if (!parent) return Error("Cannot get parent directory for " + path_text(p));
  if (vault) {
    QUILLO_TRY(detail::require_inside_vault(parent->empty() ? path(".") : *parent, *vault));
    QUILLO_TRY(detail::require_inside_vault(p, *vault));
  }
  QUILLO_TRY(detail::create_folders(*parent));
  if (vault) QUILLO_TRY(detail::require_inside_vault(p, *vault));
  // Rewritten, never replaced, so the inode and everything attached to it stay; and never
  // truncated first, so the note is not empty while the new text goes in.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (vault ? O_NOFOLLOW : 0);
  const fs::UniqueFd fd(::open(p.c_str(), flags, 0666));
  if (!fd.valid()) return os_error(errno);
  if (seen) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (!same(seen_of(st), *seen)) return Error(kChangedOnDisk);
  }
  return detail::overwrite_and_sync(fd.get(), content);
}

// The locked save; `seen` is the file as the caller compared it, when it did.
Status save_locked(const path& p, std::string_view content, const std::optional<path>& vault,
                   std::optional<Seen> seen) {
  QUILLO_TRY(check_note_in_vault(p, vault));
  const bool history_path = is_quillo_history_path(p);

  // The journal's path rule comes before anything is written, so a refused save leaves no
  // snapshot behind.
  std::optional<std::string> relative;
  if (vault && !history_path) {
    if (auto rel = detail::relative_under(p, *vault)) {
      relative = rel->generic_string();
      if (!utf8::is_valid(*relative)) return Error("The note path is not valid text");
      if (auto bad = protocol::validate_path(*relative)) return top_level(protocol::to_error(*bad));
    }
  }

  // 1. The previous text.
  std::string previous;
  if (const auto now = seen_now(p)) {
    if (seen && !same(*now, *seen)) return Error(kChangedOnDisk);
    seen = now;
    auto text = quillo::fs::read_text(p);
    if (!text.ok()) return std::move(text).error();
    previous = std::move(*text);
  }

  // 2. Snapshot, unless the newest snapshot already holds the previous text.
  if (metadata_readable(p) && !history_path) {
    auto entries = note_history_entries(p, vault);
    if (!entries.ok()) return std::move(entries).error();
    bool have_it = false;
    if (!entries->empty()) {
      sort_history_entries_newest_first(*entries);
      auto newest = quillo::fs::read_text(entries->front().path);
      have_it = newest.ok() && *newest == previous;
    }
    if (!have_it) {
      auto snap = snapshot_note_version(p, previous, vault);
      if (!snap.ok()) return std::move(snap).error();
    }
  }

  // 3. The file vanished after the comparison: create it again.
  if (!metadata_readable(p)) {
    const auto parent = parent_of(p);
    if (!parent) return Error("The note has no parent folder");
    QUILLO_TRY(detail::create_folders(*parent));
    QUILLO_TRY(detail::open_and_sync(p, O_WRONLY | O_CREAT | O_EXCL | (vault ? O_NOFOLLOW : 0)));
    QUILLO_TRY(detail::sync_folder(*parent));
    seen = seen_now(p);
  }

  // 4. Record the save in the sync journal before the write.
  if (relative) {
    auto pending = text::pending_text_edit(*vault, *relative);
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
    Status recorded = text::record_editor_save(*vault, *relative, save);
    if (!recorded.ok()) return top_level(recorded.error());
  }

  // 5. Rewrite in place, unless another program changed the note since it was read.
  QUILLO_TRY(write_in_place(p, content, vault, seen));

  // 6. Confirm; the write stands whatever happens here.
  if (relative) (void)text::confirm_editor_save(*vault, *relative, content);
  return {};
}

}  // namespace

Status save_note_if_unchanged(const path& p, std::string_view expected, std::string_view content,
                              const std::optional<path>& vault) {
  std::optional<filesystem::VaultWriteLock> lock;
  QUILLO_TRY(lock_vault(vault, lock));
  QUILLO_TRY(check_note_in_vault(p, vault));
  const auto seen = seen_now(p);
  auto current = quillo::fs::read_text(p);
  if (!current.ok()) return std::move(current).error();
  if (*current != expected) return Error(kChangedOnDisk);
  return save_locked(p, content, vault, seen);
}

Status save_note_locked(const path& p, std::string_view content, const std::optional<path>& vault) {
  return save_locked(p, content, vault, std::nullopt);
}

Status write_note_preserving_file_identity(const path& p, std::string_view content,
                                           const std::optional<path>& vault) {
  return write_in_place(p, content, vault, std::nullopt);
}

}  // namespace quillo::note_store
