/*
 * Keeps the journal's pending edit for a note in step with an editor's saves. Each step opens the
 * journal afresh; a vault with no journal makes it succeed without effect, while one that exists
 * but fails to open is an error. Recording a save looks up the file on disk, brings along an edit
 * pending under the file's former path, then stores the texts and after them the file's identity.
 * Confirming acts on the edit that recording stored, so it has to come later, and the read-back
 * step hands out that edit's two texts.
 */
#include "quillo/text/editor_save.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "quillo/base/fs.hpp"
#include "quillo/filesystem/hash.hpp"
#include "quillo/journal/journal.hpp"
#include "quillo/protocol/protocol.hpp"
#include "quillo/filesystem/safe_root.hpp"
#include "quillo/filesystem/state.hpp"

namespace quillo::text {

namespace {

using journal::Journal;

// The opening common to the three steps: none when the vault has no journal file. Only a
// journal that is really absent counts as "no journal"; one that exists but cannot be examined
// or opened fails the step, so a save is never silently left unrecorded.
Result<std::optional<Journal>> open_journal(const std::filesystem::path& vault,
                                            std::string_view note_path) {
  QUILLO_TRY(protocol::validate_path(note_path));
  auto folder = filesystem::state_directory(vault);
  if (!folder.ok()) return std::move(folder).error();
  const auto file = *folder / "journal.sqlite3";
  if (auto st = fs::stat_path(file); !st) {
    if (st.error().is(ENOENT)) return std::optional<Journal>();
    return std::move(st).error();
  }
  auto j = Journal::open(*folder);
  if (!j.ok()) return std::move(j).error();
  return std::optional<Journal>(std::move(*j));
}

// The journal for record and confirm: none also when there is no sync configuration.
Result<std::optional<Journal>> open_configured(const std::filesystem::path& vault,
                                               std::string_view note_path) {
  auto j = open_journal(vault, note_path);
  if (!j.ok() || !j->has_value()) return j;
  auto device = (*j)->device_id();
  if (!device.ok()) return std::move(device).error();
  // A journal without a stored configuration counts as none here, so record and confirm succeed
  // without writing; reading a pending edit goes through open_journal and is not held to this.
  if (!device->has_value()) return std::optional<Journal>();
  return j;
}

Result<std::optional<filesystem::DiskEntry>> disk_entry(const std::filesystem::path& vault,
                                                        std::string_view note_path) {
  auto root = filesystem::SafeRoot::open(vault);
  if (!root.ok()) return std::move(root).error();
  return root->current(note_path);
}

// True when the journal's record and the file on disk both already hold `edited`.
Result<bool> already_recorded(Journal& j, const std::filesystem::path& vault,
                              std::string_view note_path, std::string_view edited) {
  auto pending = j.text_edit(note_path);
  if (!pending.ok()) return std::move(pending).error();
  // While an edit is pending the save goes ahead even when its texts are equal, since saving
  // renews the row's save_id.
  if (pending->has_value()) return false;
  const std::string h = filesystem::hash(edited);
  auto record = j.file(note_path);
  if (!record.ok()) return std::move(record).error();
  if (!record->has_value() || (*record)->entry.directory || (*record)->entry.hash != h)
    return false;
  auto current = disk_entry(vault, note_path);
  if (!current.ok()) return std::move(current).error();
  return current->has_value() && !(*current)->directory && (*current)->hash == h;
}

// A pending edit recorded under another path for the same file moves to this path.
Status follow_moved_note(Journal& j, std::string_view note_path, const FileIdentity& id) {
  // Reads every pending edit and compares its identities, so the cost grows with their number. The
  // caller has checked that note_path itself has no pending edit.
  auto paths = j.text_edit_paths();
  if (!paths.ok()) return std::move(paths).error();
  std::vector<std::pair<std::string, TextEdit>> matches;
  for (const std::string& p : *paths) {
    auto e = j.text_edit(p);
    if (!e.ok()) return std::move(e).error();
    if (!e->has_value()) continue;
    if ((*e)->identity == id || (*e)->previous_identity == id)
      matches.emplace_back(p, std::move(**e));
  }
  // With two candidates nothing tells which one belongs to the note, so the step fails before any
  // row moves.
  if (matches.size() > 1) return Error("The saved file identity is ambiguous");
  if (matches.empty()) return {};
  auto moved = j.move_text_edit(matches[0].first, note_path, matches[0].second);
  if (!moved.ok()) return std::move(moved).error();
  // The move is refused when the row was saved again or removed after it was read, or when
  // note_path has gained an edit of its own.
  if (!*moved) return Error("The saved note changed before its move");
  return {};
}

}  // namespace

Result<std::optional<PendingTextEdit>> pending_text_edit(const std::filesystem::path& vault,
                                                         std::string_view note_path) {
  auto j = open_journal(vault, note_path);
  if (!j.ok()) return std::move(j).error();
  if (!j->has_value()) return std::optional<PendingTextEdit>();
  auto edit = (*j)->text_edit(note_path);
  if (!edit.ok()) return std::move(edit).error();
  if (!edit->has_value()) return std::optional<PendingTextEdit>();
  return std::optional<PendingTextEdit>(
      PendingTextEdit{std::move((*edit)->baseline), std::move((*edit)->edited)});
}

Status record_editor_save(const std::filesystem::path& vault, std::string_view note_path,
                          const EditorSave& save) {
  auto opened = open_configured(vault, note_path);
  if (!opened.ok()) return std::move(opened).error();
  if (!opened->has_value()) return {};
  Journal& j = **opened;

  if (save.baseline.size() > filesystem::kSyncFileLimit ||
      save.edited.size() > filesystem::kSyncFileLimit)
    return Error("The edit exceeds the 256 MiB file limit");

  // A save that changes nothing is skipped only if journal and disk agree: for "a" saved over "a",
  // both must hold the hash of "a" and no edit may be pending.
  if (save.baseline == save.edited) {
    auto done = already_recorded(j, vault, note_path, save.edited);
    if (!done.ok()) return std::move(done).error();
    if (*done) return {};
  }

  auto current = disk_entry(vault, note_path);
  if (!current.ok()) return std::move(current).error();
  std::optional<FileIdentity> identity;
  if (current->has_value()) identity = FileIdentity{(*current)->device, (*current)->inode};

  auto pending = j.text_edit(note_path);
  if (!pending.ok()) return std::move(pending).error();
  // This has to precede the save: saving first would create a new edit at note_path, and the move
  // refuses an occupied path.
  if (!pending->has_value() && identity) QUILLO_TRY(follow_moved_note(j, note_path, *identity));

  // The save comes first because storing an identity does nothing for a path without a pending
  // edit. The two commit separately.
  QUILLO_TRY(j.save_text_edit_at_revision(note_path, save));
  if (identity)
    QUILLO_TRY(j.store_text_edit_identity(note_path, identity->device, identity->inode,
                                          std::nullopt));
  return {};
}

// Content that differs from the pending edit's text, or a path with none pending, is a success
// that changes nothing.
Status confirm_editor_save(const std::filesystem::path& vault, std::string_view note_path,
                           std::string_view content) {
  auto opened = open_configured(vault, note_path);
  if (!opened.ok()) return std::move(opened).error();
  if (!opened->has_value()) return {};
  return (*opened)->confirm_text_edit(note_path, content);
}

}  // namespace quillo::text
