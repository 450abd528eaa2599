#pragma once
// Safe reads of single vault entries: every path is walked from an open descriptor of the vault
// root without following links; special files, hard-linked files, other volumes and files over
// the sync limit are refused.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "quillo/base/error.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/json_reader.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::filesystem {

// One scanned file or folder.
struct DiskEntry {
  std::string path;  // vault-relative, as passed to the read
  bool directory = false;
  std::string hash;  // lower-case hex SHA-256; empty for a folder
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // whole seconds since the epoch
  std::uint64_t inode = 0;
  std::uint64_t device = 0;

  bool operator==(const DiskEntry&) const = default;
};

// Compact JSON, keys in field order.
std::string to_json(const DiskEntry& entry);
// Strict reader (json::from_text<DiskEntry>): all seven keys required, unknown keys ignored,
// duplicates refused, array form accepted; failures name "struct DiskEntry".
Status read_json(const json::Value& v, DiskEntry& out);
// The entry as a JSON value, for records that embed it.
nlohmann::ordered_json disk_entry_json(const DiskEntry& entry);

// The text of the error a file that changed while it was read gives.
inline constexpr const char* kScanChangedMessage = "The file changed during the scan";

// The change stamp cached beside an entry.
struct FileStamp {
  std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  std::uint64_t device = 0, inode = 0, size = 0, nlink = 0;
  std::uint32_t mode = 0;
  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

class SafeRoot {
 public:
  static Result<SafeRoot> open(const std::filesystem::path& root);

  SafeRoot(SafeRoot&&) noexcept = default;
  SafeRoot& operator=(SafeRoot&&) noexcept = default;
  SafeRoot(const SafeRoot&) = delete;
  SafeRoot& operator=(const SafeRoot&) = delete;

  // The folder holding the path's last component (the caller owns it) and that component.
  Result<std::pair<quillo::fs::Folder, std::string>> parent(std::string_view path, bool create_missing);
  Result<DiskEntry> read_entry_at(const quillo::fs::Folder& folder, const std::string& name, std::string_view path,
                                  bool use_cache);
  // The entry at the path, or none when nothing is there.
  Result<std::optional<DiskEntry>> current(std::string_view path);
  // The file status of the entry at the path, or none when nothing is there.
  Result<std::optional<struct stat>> metadata(std::string_view path);

  const std::filesystem::path& root() const { return root_; }

 private:
  SafeRoot(std::filesystem::path root, quillo::fs::RootFolder folder, std::uint64_t dev, std::uint64_t ino)
      : root_(std::move(root)), folder_(std::move(folder)), device_(dev), inode_(ino) {}
  Status check_root() const;
  // parent() once the root and the path were checked: its errors are the walk's, with their errno.
  Result<std::pair<quillo::fs::Folder, std::string>> open_parent(std::string_view path, bool create_missing);
  Status check_kind(const struct stat& st) const;

  std::filesystem::path root_;
  quillo::fs::RootFolder folder_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::unordered_map<std::string, std::pair<FileStamp, DiskEntry>> cache_;
};

}  // namespace quillo::filesystem
