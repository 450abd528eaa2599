#pragma once
// Pieces of the note store and local history that only they and their tests use.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.hpp"
#include "quillo/base/error.hpp"
#include "quillo/filesystem/exclusion.hpp"
#include "quillo/note_store/local_history.hpp"
#include "quillo/note_store/note_store.hpp"

namespace quillo::note_store {

using filesystem::kHistoryFolderName;
// Snapshots kept before older ones become candidates for pruning.
inline constexpr std::size_t kHistoryKeep = 50;

// snapshot_note_version_at, now.
Result<std::filesystem::path> snapshot_note_version(const std::filesystem::path& note, std::string_view content,
                                                    const VaultRef& vault);

// Rewrites the file in place (creating it when missing): the new bytes over the old from the
// start, then the file cut to their length, then synced, so it keeps its inode and is never
// empty meanwhile. The rewrite is written ahead to a record in the note's history folder first,
// so a crash leaves the old text or, once the record is found, the new one. A file with more
// than one hard link is refused ("Refusing to rewrite a note with more than one hard link."):
// its other names may lie outside the vault. With a vault, the file's folder (its links
// resolved once, at the start) must lie inside the vault and is then reached from the vault
// without following links; the file itself must not be a link. Only tests call it: the tools
// rewrite through `save_note_if_unchanged` and `detail::rewrite_if_holding`, on the same steps.
Status write_note_preserving_file_identity(
    const std::filesystem::path& path, std::string_view content,
    const VaultRef& vault = std::nullopt);

// Checks a new note's name and returns it trimmed.
Result<std::string> validate_child_name(std::string_view name);

// The part of the save that runs with the lock held and the change check passed.
Status save_note_locked(const std::filesystem::path& path, std::string_view content,
                        const VaultRef& vault);

// RFC 3339 UTC text, fraction only as far as needed (0, 3, 6 or 9 digits), offset "+00:00".
std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);

// "%Y%m%dT%H%M%S.<9 digits>Z" of a UTC time.
std::string history_stamp(HistoryTime time);

// Local time, "%a, %b %-d, %Y %-I:%M %p".
std::string history_display_time(HistoryTime time);
// "just now", "a minute ago", ... "yesterday", then the display time.
std::string history_relative_time(HistoryTime time);
std::string history_relative_time(HistoryTime time, HistoryTime now);
// "{} B", "{:.1} KB", "{:.1} MB".
std::string history_size_text(std::uint64_t bytes);

namespace detail {

// The note's history folder (history_dir_for_note), reached as the located note is: by name
// inside the vault's store when the note is named under the vault, else beside its folder.
Folder history_folder(const NoteFile& note);
Folder history_folder(const std::filesystem::path& note, const OpenVault* vault,
                      const std::filesystem::path& note_folder);

// Opens the folder, making the missing ones with exactly mode 0700 (they hold copies of notes);
// each folder made is made durable in the folder above it, and only those.
Result<fs::Folder> open_making(const Folder& dir);

// The history folder of one note for the steps of one operation, opened once: the operation holds
// the vault write lock, so no writer of the store moves it meanwhile.
class HistoryDir {
 public:
  explicit HistoryDir(Folder where) : where_(std::move(where)) {}
  HistoryDir(const HistoryDir&) = delete;
  HistoryDir& operator=(const HistoryDir&) = delete;

  const Folder& where() const { return where_; }
  // The folder as it is (open_raw(false) of it, tried once).
  const Result<fs::Folder>& opened();
  // The folder for reading: none when it is missing (or, below a vault, is not a folder of the
  // store: a link is never listed through).
  Result<const fs::Folder*> for_listing();
  // The folder, made when missing (open_making).
  Result<const fs::Folder*> made();

 private:
  Folder where_;
  std::optional<Result<fs::Folder>> opened_;
};

// Before a save overwrites the note: a snapshot of `previous` (pruned after), unless the newest
// snapshot already holds exactly that text. `history` is the note's history folder.
Status snapshot_unless_newest(const NoteFile& note, std::string_view previous, HistoryDir& history);

// Keeps `text` as a snapshot in the history folder `dir` (of `note`), with its name synced,
// unless the newest snapshot there already holds it.
Status keep_in_history(const Folder& dir, const std::filesystem::path& note, std::string_view text);

// An in-place rewrite is written ahead, so that a crash leaves the note with its old or its new
// text, never new bytes over old: the note's identity, old text and new text go to
// `.pending-write` in its history folder, synced, before the note is touched, and the record is
// removed once the note is synced. Whoever reaches the note next finishes a rewrite that a record
// still names when the note is a torn mix of the two texts; anything else is someone's save.
inline constexpr const char* kPendingWriteName = ".pending-write";

// Rewrites the open note (`st` its status, `before` its text) with `after`, written ahead into
// `history`, the note's history folder. Right before the first byte changes the note must still
// be as read, else "This note changed on disk. Refresh it before trying again."; any failure
// after that puts the old text back at once, and the answer says the note was left as it was.
Status rewrite_written_ahead(int fd, const struct stat& st, std::string_view before, std::string_view after,
                             HistoryDir& history);

// True when `text` is what a rewrite of `before` with `after` (or the old text put back after a
// failed one) can leave when a crash of the process or the machine stops it: a length between the
// two texts', each byte old or new at its offset, or zero where only one of them reaches.
bool is_torn_mix(std::string_view text, std::string_view before, std::string_view after);

// True for the temporary names that the history store's writers leave behind when a crash stops
// them: the record's, and a snapshot's "<uuid v4>.tmp".
bool is_leftover_name(std::string_view name);

// The records in the note's history folder: one of an unfinished rewrite, and one set aside as
// unusable. A record that is still there once recovery ran could not be finished (its note has a
// second hard link, or could not be found).
struct RecordsThere {
  bool pending = false, set_aside = false;
  bool any() const { return pending || set_aside; }
};
RecordsThere records_there(const NoteFile& note);

// Finishes the rewrite that the note's record names, then removes the record. The note is judged
// by its text alone: a torn mix of the two texts is finished; the new text whole is done; the old
// text, any other text, or no note anywhere (provably: the vault was searched everywhere) is left
// as it is and the record's new text kept as a snapshot before the record goes. The note is found
// by its identity (a note, never an editor's backup) when it was moved within the vault; when
// the search could not look everywhere, the record is kept. A record that is not a sound one (not
// a regular file, too large, damaged) is set aside unread and the note left alone. A note that now
// has a second hard link is not written: the record is kept and the result is the save's refusal.
// Running it again after a crash inside it is safe.
Status recover_pending_write(const NoteFile& note);
// The same for the records of several notes, located in one vault, with one search of the vault
// for all the notes that moved.
Status recover_pending_writes_of(const std::vector<NoteFile>& notes);

// Moves the history folder `from` to `to` when it is a folder (below a vault, not a link) and
// nothing is at `to`: histories are never merged. The folders made for `to` and both names are
// synced. True when it moved.
Result<bool> move_history(const Folder& from, const Folder& to);

// A move or deletion of a note, written ahead to `.pending-change` at the root of the vault's
// history store (mode 0600): the kind, the note's identity, its entry before (and after) with
// the folders' links resolved, its history folder before and after, and the list's rewrite.
// Written to `.pending-change.tmp`, synced, renamed, and the store synced, before the first
// change; removed, with the store synced, after the last.
inline constexpr const char* kPendingChangeName = ".pending-change";
struct ChangeRecord {
  enum class Kind { move, remove };
  Kind kind = Kind::move;
  std::uint64_t device = 0, inode = 0;
  std::filesystem::path from_folder, to_folder;  // below the vault
  std::string from_name, to_name;
  std::filesystem::path history_from, history_to;  // below the vault
  std::optional<ListRewrite> list;                 // its file below the vault
};
Status write_change_record(const OpenVault& vault, const ChangeRecord& record);

// Rewrites the vault file `p` (the starred list) in place with `after`, as a step of a move or a
// deletion (no snapshot, no journal), only when it holds exactly `before` right before its first
// byte changes; false, with nothing written, when it holds anything else or is gone: another
// program's save is never written over. The caller holds the vault write lock.
Result<bool> rewrite_if_holding(const std::filesystem::path& p, std::string_view before, std::string_view after,
                                const VaultRef& vault);

// Finishes or drops the record's change (see recover_pending_change); the caller holds the lock.
Status recover_change_locked(const OpenVault& vault);

// Moves the record `name` of `dir` aside to `aside`, or to "<aside>-1", "<aside>-2", ... when that
// is taken (an earlier record set aside is never replaced), and syncs `dir`; the name it got.
Result<std::string> set_record_aside(const fs::Folder& dir, std::string_view name, std::string_view aside);


}  // namespace detail

}  // namespace quillo::note_store
