#pragma once
// The note store: the one place that creates note files and writes new content into them.
// A save happens only when the file still holds what the caller last read; the old text is
// snapshotted into local history first, the save is recorded in the app's sync journal, and
// the file is rewritten in place so that it keeps its identity. With a vault, everything runs
// under the vault write lock, and every file of the operation (note, history, folders made on the
// way) is reached from one descriptor of the vault: nothing outside it is read or written, also
// when a folder is swapped for a link meanwhile.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/base/error.hpp"
#include "quillo/note_store/vault_ref.hpp"

namespace quillo::note_store {

// A note read for a tool.
struct Note {
  std::string path;      // as the caller gave it
  std::string title;     // file stem, lossy; empty when none
  std::string content;   // the whole file
  std::string modified;  // RFC 3339 UTC with "+00:00"; empty when unknown
  // A sentence for the reader when an interrupted rewrite of the note could not be finished, so
  // that its text may be torn; none otherwise.
  std::optional<std::string> interrupted_rewrite;
};

// The sentence of Note::interrupted_rewrite for the note at `path`: some when its history folder
// holds the record of a rewrite that recovery could not finish (kept, or set aside as unusable).
std::optional<std::string> interrupted_rewrite_notice(const std::filesystem::path& path,
                                                      const VaultRef& vault = std::nullopt);

// What a failed open of `shown` below the vault answers when a folder on the way was swapped
// meanwhile, for a link leading out or away: as the same race before the open does, naming the
// path ("Path is outside the vault: ..." for a refused link, `missing` for a vanished folder or
// file), not with the bare system error. Any other error is returned as it is.
Error swapped_path_error(Error e, const std::string& shown, Error missing);

// With a vault, the text is read as RootFolder::read_text reads it: links that stay inside the
// vault are followed, nothing outside it is read.
Result<Note> get_note(const std::filesystem::path& path, const VaultRef& vault = std::nullopt);

// Creates an empty note `<folder>/<name>[.md]` and returns its path as text.
Result<std::string> create_note(const std::filesystem::path& folder, std::string_view name,
                                const VaultRef& vault);

// The same with `content` as its first text, saved as a save of the empty note is (a snapshot of
// the empty text, the journal's record and confirmation), but never empty on disk: the text is
// written and synced under a temporary name in the note's history folder and only then linked
// to the note's name, which never replaces an entry. A crash leaves no note or the whole note.
Result<std::string> create_note(const std::filesystem::path& folder, std::string_view name,
                                std::string_view content, const VaultRef& vault);

// A rewrite of a small vault file that goes with a move or deletion (the starred list): the
// file, its text before and the text it gets.
struct ListRewrite {
  std::filesystem::path file;
  std::string before, after;
};

// The list's rewrite for a move or deletion (none when no entry changes), asked for once any
// change that a crash stopped is settled and before this one begins, so that it is made of the
// list as that left it.
using ListRewriteFor = std::function<std::optional<ListRewrite>()>;

// What a move or deletion that went through leaves to tell: the list's write failure, and the
// move's failure to carry the note's history, which fail nothing (the history's record is kept,
// and the next recovery carries it once it can).
struct NoteChangeDone {
  Status list;
  Status history;
};

// Makes the missing folders of `folder` (below the vault, links inside it followed; mode 0777
// less the umask), each made durable in the folder above it.
Status make_folders(const fs::RootFolder& vault, const std::filesystem::path& folder);

// Moves the note `from` to `to` (both below the vault, the folder of `to` there) in the store's
// environment `env`, never replacing an entry (EEXIST), carries its history folder along (never
// merging two) and rewrites `list`, each step synced before the next. When there is more than the rename to do, a record naming
// every step is written and synced first, so that a crash leaves the move whole or not begun once
// recover_pending_change has run. The caller holds the vault write lock. A failure of the
// rename (its errno kept) leaves everything as it was.
Result<NoteChangeDone> move_note(const fs::RootFolder& vault, const StoreEnv& env, const std::filesystem::path& from,
                                 const std::filesystem::path& to, const ListRewriteFor& list);

// Removes the note (its last text already kept in its history) and rewrites `list`, written
// ahead as move_note's steps are. The caller holds the vault write lock.
Result<NoteChangeDone> delete_note(const fs::RootFolder& vault, const StoreEnv& env, const std::filesystem::path& note,
                                   const ListRewriteFor& list);

// Finishes a move or deletion that a crash stopped after its note changed, or drops its record
// when the note never changed, under the vault write lock; the server runs it as it starts,
// after recover_pending_writes. What was changed since by someone else is left as it is.
Status recover_pending_change(const VaultRef& vault);

// Saves `content` only when the file holds exactly `expected`, and is still the same unchanged
// file right before the write; otherwise
// "This note changed on disk. Refresh it before trying again." and nothing is written.
Status save_note_if_unchanged(const std::filesystem::path& path, std::string_view expected,
                              std::string_view content,
                              const VaultRef& vault);

// Finishes every rewrite in the vault that a crash stopped (see the save's write-ahead record),
// under the vault write lock; the server runs it as it starts. Reads and writes of a note through
// the store finish its own first.
Status recover_pending_writes(const VaultRef& vault);

}  // namespace quillo::note_store
