#pragma once
// The embedding model's folder and its check against the expected files and the app's
// manifest, from metadata only (nothing is hashed).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <variant>
#include <vector>

namespace quillo::assets {

inline constexpr const char* kModelName = "pplx-embed-v2-context-0.6b";
// The pinned model revision: the only one accepted in the manifest.
extern const char* const kModelRevision;

struct ModelFile {
  const char* name;
  uint64_t size;
  const char* sha256;
};
// The six required files, in the order of every list the check returns.
extern const ModelFile kModelFiles[6];

struct Missing {
  std::vector<std::string> names;     // every missing file
  std::vector<std::string> partials;  // those with a non-empty ".partial" file
};
struct Damaged {
  std::string name;     // the first file of the wrong size
  std::string message;  // "It is {} bytes but should be {} bytes."
};
struct Present {};   // right sizes, not vouched for by the manifest
struct Verified {};  // right sizes, and the manifest vouches for every file

using ModelAssetsState = std::variant<Missing, Damaged, Present, Verified>;

// <user configuration folder, or ".">/<app>/models/<model>/<revision>
std::filesystem::path app_model_dir(const std::string& app_folder_name);
std::filesystem::path model_dir();

ModelAssetsState inspect(const std::filesystem::path& model_folder);

// Modification time in whole nanoseconds since the epoch, in decimal; nothing before it.
std::optional<std::string> mtime_ns(const struct stat& metadata);

// Present or Verified.
bool is_installed(const ModelAssetsState& state);

}  // namespace quillo::assets
