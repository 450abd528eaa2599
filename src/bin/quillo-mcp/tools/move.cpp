// The move and delete tools. Both hold the vault write lock for their whole run, so the rename
// or removal, the history and the starred list change as one unit against the app's writers.

#include "context.hpp"
#include "table.hpp"
#include "starred_update.hpp"
#include "tool_support.hpp"

#include <quillo/base/fs.hpp>
#include <quillo/notes/starred.hpp>
#include <quillo/note_store/local_history.hpp>
#include <quillo/note_store/note_store.hpp>
#include <quillo/filesystem/state.hpp>

#include <cerrno>

namespace quillo::mcp::tools {
namespace fs = std::filesystem;

namespace {
// A step's failure under its own text, unless a folder on the way was swapped meanwhile, which
// answers naming the note as the same race before the step does.
std::string step_error(const std::string& step, const Error& e, const std::string& shown) {
  Error named = note_store::swapped_path_error(e, shown, Error("Note does not exist: " + shown));
  return named.to_string() == e.to_string() ? step + e.to_string() : named.to_string();
}
}  // namespace

ToolOutcome move_note(Context& ctx, MoveNoteRequest req) {
  return with_vault_write_locked(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    auto from_resolved = v->resolve_existing_note(req.from);
    if (!from_resolved) return tool_error(from_resolved.error().message());
    const fs::path& from = *from_resolved;
    const std::string_view trimmed = trim_white_space(req.to);
    if (trimmed.size() < 3 || trimmed.substr(trimmed.size() - 3) != ".md")
      return tool_error("Target path must end in `.md`.");
    auto to_resolved = v->resolve_note_path(req.to);
    if (!to_resolved) return tool_error(to_resolved.error().message());
    const fs::path& to = *to_resolved;

    // Both folders are reached from one descriptor of the vault, walked without following
    // links, so a folder swapped for a link after the checks above is never followed.
    auto root = v->open_root();
    if (!root) return tool_error("Could not move note: " + root.error().to_string());
    const std::string taken_text = "A file already exists at " + req.to + ".";
    // Not following a link, so a dangling link at the target counts as taken too.
    const bool to_folder = root->folder(to.parent_path(), std::nullopt, quillo::fs::Links::inside).ok();
    if (to_folder && root->lstat(to)) return tool_error(taken_text);

    NoteWriteScope writing;
    if (!to_folder) {
      if (auto made = note_store::make_folders(*root, to.parent_path()); !made)
        return tool_error("Could not create " + path_text(to.parent_path()) + ": " + made.error().to_string());
    }
    const std::string from_rel = v->relative_path(from);
    const std::string to_rel = v->relative_path(to);
    // The list's change is known before anything moves, so that a crash cannot split the two.
    Status list_read;
    auto list = starred_rewrite(
        *root, [&](const std::string& text) { return starred::renamed(text, from_rel, to_rel); }, list_read);
    // Never replaces: whatever appeared at the target since the check above stays.
    auto moved = note_store::move_note(*root, v->store_env, from, to, list);
    if (!moved) {
      if (moved.error().is(EEXIST)) return tool_error(taken_text);
      return tool_error(step_error("Could not move note: ", moved.error(), req.from));
    }
    v->note_moved(from, to);
    warn_starred(list_read.ok() ? moved->list : list_read, "move_note");
    if (!moved->history)
      warn("could not move the note's history after move_note: " + moved->history.error().to_string());
    Json r = Json::object();
    r["from"] = from_rel;
    r["to"] = to_rel;
    return json_result(r);
  });
}

ToolOutcome delete_note(Context& ctx, NotePathRequest req) {
  return with_vault_write_locked(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    auto resolved = v->resolve_existing_note(req.path);
    if (!resolved) return tool_error(resolved.error().message());
    const fs::path& note = *resolved;
    auto root = v->open_root();
    if (!root) return tool_error("Could not read note: " + root.error().to_string());
    // A note that is a link is read where it leads, which the path rules found inside the vault.
    auto text = root->read_text(note);
    if (!text) return tool_error(step_error("Could not read note: ", text.error(), req.path));
    auto dir = root->folder(note.parent_path(), std::nullopt, quillo::fs::Links::inside);
    if (!dir) return tool_error(step_error("Could not delete note: ", dir.error(), req.path));

    NoteWriteScope writing;
    auto snapshot = note_store::snapshot_note_history(note, *text, v->store(*root));
    if (!snapshot) return tool_error(snapshot.error().to_string());
    const std::string rel = v->relative_path(note);
    Status list_read;
    auto list = starred_rewrite(
        *root, [&](const std::string& starred) { return starred::removed(starred, rel); }, list_read);
    auto removed = note_store::delete_note(*root, v->store_env, note, list);
    if (!removed) return tool_error(step_error("Could not delete note: ", removed.error(), req.path));
    v->note_removed(note);
    warn_starred(list_read.ok() ? removed->list : list_read, "delete_note");
    Json r = Json::object();
    r["path"] = rel;
    if (auto id = snapshot_id(fs::path(*snapshot)))
      r["history_snapshot"] = *id;
    else
      r["history_snapshot"] = nullptr;
    return json_result(r);
  });
}

}  // namespace quillo::mcp::tools
