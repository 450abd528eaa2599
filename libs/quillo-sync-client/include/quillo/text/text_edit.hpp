#pragma once
// Pending editor saves as the app's sync journal keeps them, one per note path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/base/error.hpp"
#include "quillo/base/json_reader.hpp"
#include "quillo/sync/uuid.hpp"

namespace quillo::text {

// Text that is overwritten with zeros when it is released (note contents).
class SecureText {
 public:
  SecureText() = default;
  SecureText(std::string text) : s_(std::move(text)) {}
  explicit SecureText(std::string_view text) : s_(text) {}
  SecureText(const char* text) : s_(text) {}
  SecureText(const SecureText& o) : s_(o.s_) {}
  SecureText(SecureText&& o) noexcept;
  SecureText& operator=(const SecureText& o);
  SecureText& operator=(SecureText&& o) noexcept;
  ~SecureText();

  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  operator std::string_view() const { return s_; }
  bool operator==(const SecureText& o) const { return s_ == o.s_; }
  bool operator==(std::string_view o) const { return s_ == o; }
  bool operator==(const std::string& o) const { return s_ == o; }
  bool operator==(const char* o) const { return s_ == o; }

 private:
  void wipe();
  std::string s_;
};

struct TextChange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  SecureText text;
  bool operator==(const TextChange&) const = default;
};

// (device, inode) of a note file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct TextEdit {
  sync::Uuid id;
  SecureText baseline;
  SecureText edited;
  std::optional<sync::Uuid> revision;
  std::optional<sync::Uuid> save_id;
  std::optional<std::string> previous_hash;
  std::optional<FileIdentity> identity;
  std::optional<FileIdentity> previous_identity;
  std::optional<sync::Uuid> file_id;
  bool deleted = false;
  std::optional<std::string> recovery_path;
  std::optional<std::vector<TextChange>> changes;
  std::optional<SecureText> changes_base;
  bool baseline_on_disk = false;
  bool written = false;
  bool operator==(const TextEdit&) const = default;
};

// One save as the saver describes it; the texts and list are borrowed from the caller.
struct EditorSave {
  const std::vector<TextChange>* changes = nullptr;
  std::string_view baseline;
  std::string_view edited;
  std::optional<sync::Uuid> revision;
  bool baseline_on_disk = false;
};

// Compact JSON, keys in field order; `changes` and `changes_base` left out when absent.
Result<std::string> to_json(const TextEdit& edit);
// Strict reader: `baseline` and `edited` required; a missing `id` reads as a fresh random one.
Result<TextEdit> parse_text_edit(std::string_view json);

Status read_json(const json::Value& v, TextChange& out);
Status read_json(const json::Value& v, TextEdit& out);

}  // namespace quillo::text
