#pragma once
// Pieces of the note store and local history that only they and their tests use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "file_io.hpp"
#include "quillo/base/error.hpp"
#include "quillo/note_store/local_history.hpp"

namespace quillo::note_store {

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

// Before a save overwrites the note: a snapshot of `previous` (pruned after), unless the newest
// snapshot already holds exactly that text.
Status snapshot_unless_newest(const NoteFile& note, std::string_view previous);

}  // namespace detail

}  // namespace quillo::note_store
