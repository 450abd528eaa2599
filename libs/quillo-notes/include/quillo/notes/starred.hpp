#pragma once
// The app's starred-notes list, `.quillo/starred.md` in the vault: one vault-relative path per
// line. Reading is separate from the pure text operations that the move and delete tools apply;
// those take and return text only and never touch the disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/base/fs.hpp"

namespace quillo::starred {

// <vault>/.quillo/starred.md
std::filesystem::path file_path(const std::filesystem::path& vault);

// The whole file of the vault as text, read through it (links followed only while they stay
// inside); a missing file gives the empty text. Other failures (not UTF-8, a link out of the
// vault included): "Could not read the starred notes: {}".
Result<std::string> read(const quillo::fs::RootFolder& vault);

// Lines split at "\n", trailing "\r"s dropped, empty lines and repeated entries skipped.
std::vector<std::string> parse(std::string_view text);

// Every entry followed by "\n"; the empty list is the empty text.
std::string serialize(const std::vector<std::string>& entries);

// The list without the entries equal to `path` or below it ("path/..."), or nothing when no
// entry went.
std::optional<std::string> removed(std::string_view text, std::string_view path);

// The list with the entries equal to `old_path` or below it moved to `new_path`; entries that the
// move made equal collapse into the first. Nothing when no entry moved.
std::optional<std::string> renamed(std::string_view text, std::string_view old_path, std::string_view new_path);

// One entry after a move from `old_path` to `new_path`, or nothing when the move does not touch it.
std::optional<std::string> moved_path(std::string_view entry, std::string_view old_path, std::string_view new_path);

}  // namespace quillo::starred
