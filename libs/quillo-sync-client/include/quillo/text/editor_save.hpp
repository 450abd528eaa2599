#pragma once
// Recording a note save in the app's sync journal the way the app's own editor does: look up
// the pending edit, record the save before the write, confirm it after. Each step opens the
// journal afresh; without a journal file (a vault never synced) each step succeeds and does
// nothing.

#include <filesystem>
#include <optional>
#include <string_view>

#include "quillo/base/error.hpp"
#include "quillo/text/text_edit.hpp"

namespace quillo::text {

// The texts of a note's pending edit.
struct PendingTextEdit {
  SecureText baseline;
  SecureText edited;
};

// The note's pending text edit (confirmed or not), or none. `note_path` is vault-relative.
Result<std::optional<PendingTextEdit>> pending_text_edit(const std::filesystem::path& vault,
                                                         std::string_view note_path);

// Records the save as the note's pending edit, following a note that was moved and storing the
// note file's identity. Without a sync configuration nothing is recorded.
Status record_editor_save(const std::filesystem::path& vault, std::string_view note_path,
                          const EditorSave& save);

// Marks the pending edit as written when it holds `content`.
Status confirm_editor_save(const std::filesystem::path& vault, std::string_view note_path,
                           std::string_view content);

}  // namespace quillo::text
