#pragma once
// Turns an image reference written in a note (or passed by an agent) into an image file of the
// vault. Lookups try the usual homes of note images: beside the note and the vault's "images"
// and "attachments" folders. A file outside the vault is never returned, also not through a
// symbolic link.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/fs.hpp"

namespace quillo::image_paths {

// A clean vault-relative path text: trimmed, backslashes turned into "/" (or dropped as markdown
// escapes), percent escapes decoded, leading "./" removed. Nothing for an empty reference or a URL.
std::optional<std::string> normalize_markdown_image_path(std::string_view reference);

// Decodes "%XX" escapes; returns the text unchanged when the decoded bytes are not UTF-8.
std::string decode_percent_encoded_path(std::string_view text);

// The vault-relative paths where the image may live, in lookup order. Nothing for a reference
// that is absolute, climbs with "..", or names only a candidate folder.
std::optional<std::vector<std::string>> image_resource_relative_path_candidates(std::string_view reference);

// The canonical path of the first candidate that exists and leads to somewhere inside the
// vault, as the vault follows links. `note_folder` (absolute) is tried before the vault root for
// candidates outside "images".
std::optional<std::filesystem::path> resolve_image_path(std::string_view reference,
                                                        const quillo::fs::RootFolder& vault,
                                                        const std::optional<std::filesystem::path>& note_folder);

}  // namespace quillo::image_paths
