#pragma once
// Finding the images that a vault's notes show: every image reference that resolves to a file of
// the vault becomes a candidate with its type, size, time and referring notes. Notes whose stamp
// has not changed since the last run are not read again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/base/fs.hpp"
#include "plan.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::embeddings {

class EmbeddingStatusState;

// The images one note showed when it was last read.
struct NoteScan {
  uint128 stamp = 0;
  std::vector<std::filesystem::path> image_paths;  // canonical, first appearance, no repeats
};
// Keyed by the note's absolute path; the worker keeps it across runs.
using NoteScanMap = std::unordered_map<std::string, NoteScan>;

// The embeddable type named by the path's extension (ASCII case ignored), or nothing.
std::optional<std::string_view> image_mime_type(const std::filesystem::path& path);
// How a skipped image is counted: its extension in ASCII upper case, or "unknown format".
std::string unsupported_image_kind(const std::filesystem::path& path);

// Candidates in order of first discovery, for entries in run order. Drops the scans of notes
// that are gone, records issues, scanned notes and skipped kinds in the status. Stale notes are
// read and their references resolved on the workers; `scans` and the status are used on this
// thread only.
std::vector<ImageAssetCandidate> collect_image_candidates(
    const std::vector<vault_index::IndexedEntry>& entries, const std::filesystem::path& vault_root,
    NoteScanMap& scans, EmbeddingStatusState& status);
// The same with the set of the entries' paths given.
std::vector<ImageAssetCandidate> collect_image_candidates(
    const std::vector<vault_index::IndexedEntry>& entries, const LiveNotes& live_notes,
    const std::filesystem::path& vault_root, NoteScanMap& scans, EmbeddingStatusState& status);

// The image `path` opened for reading beneath the vault (links followed only while they stay
// inside, none at the end), without waiting, when it is a regular file.
Result<quillo::fs::UniqueFd> open_image(const std::filesystem::path& path, const quillo::fs::RootFolder& vault);

// SHA-256 of the bytes of the file `path` names below the vault as 64 lowercase hex digits, read
// in pieces; the system's error when the file cannot be read (a link there is not followed:
// ELOOP). Only a regular file is read (code EINVAL otherwise), and only one of at most
// images::kMaxImageFileBytes: a larger one fails unread with image_too_large_message and code
// EFBIG.
Result<std::string> image_sha256(const std::filesystem::path& path, const quillo::fs::RootFolder& vault);

// "{path} is not a regular file.", as the helper refuses such a path.
std::string not_regular_file_message(const std::filesystem::path& path);
// How the helper refuses an image file over images::kMaxImageFileBytes.
std::string image_too_large_message(const std::filesystem::path& path);

}  // namespace quillo::embeddings
