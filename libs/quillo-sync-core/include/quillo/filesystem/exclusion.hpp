#pragma once
// Which vault paths sync leaves out: folders named by the user, compared by a key that ignores
// Unicode case and composition.

#include <string>
#include <string_view>
#include <vector>

namespace quillo::filesystem {

// The folder, in a vault and in any of its folders, that holds the app's local history: never a
// note's, never synced, never indexed.
inline constexpr const char* kHistoryFolderName = ".quillo-history";

// NFC, then the full Unicode lower-case mapping.
std::string path_key(std::string_view text);

// True when the vault-relative path is one of the folders, or lies inside one.
bool in_excluded_folder(std::string_view relative_path, const std::vector<std::string>& excluded_folders);

}  // namespace quillo::filesystem

namespace quillo::engine {

inline bool is_excluded(std::string_view relative_path, const std::vector<std::string>& excluded_folders) {
  return filesystem::in_excluded_folder(relative_path, excluded_folders);
}

}  // namespace quillo::engine
