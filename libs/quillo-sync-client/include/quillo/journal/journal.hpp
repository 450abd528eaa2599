#pragma once
// The app's sync journal (journal.sqlite3 in the vault's sync state folder): schema, settings
// in `meta`, file records and pending text edits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/base/error.hpp"
#include "quillo/base/json_reader.hpp"
#include "quillo/filesystem/safe_root.hpp"
#include "quillo/sqlite/sqlite.hpp"
#include "quillo/text/text_edit.hpp"
#include "quillo/sync/uuid.hpp"

namespace quillo::journal {

enum class ConflictResolution { AutomaticallyMerge, CreateConflictFile };

// The vault's sync configuration (meta key "configuration"), written by the app.
struct Configuration {
  std::string server_url;
  sync::Uuid vault_id;
  sync::Uuid device_id;
  std::string device_name;
  bool paused = false;
  std::vector<std::string> exclusions;
  ConflictResolution conflict_resolution = ConflictResolution::AutomaticallyMerge;
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
  std::optional<std::string> root_volume_uuid;
  std::optional<std::uint32_t> note_limit;
};

// The sync record of one vault file (a `files` row).
struct LocalFile {
  sync::Uuid file_id;
  sync::Uuid revision_id;
  filesystem::DiskEntry entry;
  bool conflict = false;
  bool operator==(const LocalFile&) const = default;
};

Status read_json(const json::Value& v, ConflictResolution& out);
Status read_json(const json::Value& v, Configuration& out);
Status read_json(const json::Value& v, LocalFile& out);
// Compact JSON, keys in field order.
std::string to_json(const LocalFile& file);

// File name of the app's history database for a vault, built from the parsed identifier.
std::string history_database_name(const sync::Uuid& vault_id);

class Journal {
 public:
  // Opens (creating when missing) journal.sqlite3 in the state folder and brings its schema up
  // to date. The state folder is what filesystem::state_directory returns.
  static Result<Journal> open(const std::filesystem::path& state_folder);

  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;

  // A `meta` value read as one JSON value of type T; none when the key has no row.
  template <class T>
  Result<std::optional<T>> get(std::string_view key) {
    auto text = get_text(key);
    if (!text.ok()) return std::move(text).error();
    if (!text->has_value()) return std::optional<T>();
    auto value = json::from_text<T>(**text);
    if (!value.ok()) return std::move(value).error();
    return std::optional<T>(std::move(*value));
  }
  // Stores a value as compact JSON under the key.
  template <class T>
  Status set(std::string_view key, const T& value) {
    return set_text(key, nlohmann::ordered_json(value).dump());
  }
  Result<std::optional<std::string>> get_text(std::string_view key);
  Status set_text(std::string_view key, std::string_view json_text);

  Status fill_object_refs();
  // The sync record of the file at a vault-relative path.
  Result<std::optional<LocalFile>> file(std::string_view path);
  // This device's identifier from the configuration.
  Result<std::optional<sync::Uuid>> device_id();

  // ---- Text edits
  Result<std::optional<text::TextEdit>> text_edit(std::string_view path);
  Result<std::vector<std::string>> text_edit_paths();
  // Rewrites the row only while it still carries the edit's `id` and `save_id`.
  Status update_text_edit(std::string_view path, const text::TextEdit& edit);
  // Moves the row while it carries the edit's `id` and `save_id` and the target has no row.
  Result<bool> move_text_edit(std::string_view from, std::string_view to,
                              const text::TextEdit& edit);
  Status save_text_edit_at_revision(std::string_view path, const text::EditorSave& save);
  Status confirm_text_edit(std::string_view path, std::string_view content);
  Result<std::optional<LocalFile>> text_edit_local_file(std::string_view path,
                                                        const text::TextEdit& edit);
  Status store_text_edit_identity(std::string_view path, std::uint64_t device,
                                  std::uint64_t inode,
                                  std::optional<text::FileIdentity> previous_identity);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend struct JournalInternal;
  Journal(std::filesystem::path folder, sqlite::Connection db)
      : folder_(std::move(folder)), db_(std::move(db)) {}
  std::filesystem::path folder_;
  sqlite::Connection db_;
};

}  // namespace quillo::journal
