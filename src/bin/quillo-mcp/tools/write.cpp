// The writing tools: create_note, write_note and edit_note. Every write goes through the note
// store's save-if-unchanged, so an edit made on disk meanwhile is never overwritten.

#include "quillo/base/fs.hpp"
#include "context.hpp"
#include "table.hpp"
#include "tool_support.hpp"

#include <quillo/agent_events/agent_events.hpp>
#include <quillo/note_store/local_history.hpp>
#include <quillo/note_store/note_store.hpp>
#include <quillo/filesystem/state.hpp>

#include <sys/stat.h>

namespace quillo::mcp::tools {
namespace fs = std::filesystem;

namespace {

// Reports the change to the app. A spool failure only reaches standard error: the write itself
// has already succeeded.
void emit_edit_event(const VaultState& state, const quillo::fs::RootFolder& root, const fs::path& note,
                     const std::string& before, const std::string& after, const char* tool) {
  auto event = AgentEditEvent::make(state.relative_path(note), before, after, tool);
  auto emitted = agent_events::emit(root, event);
  if (!emitted)
    warn(std::string("could not spool ") + tool + " edit event: " + emitted.error().to_string());
}

// Non-overlapping occurrences of `needle`, scanned from the start.
size_t count_occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Replaces the first occurrence, or every one found left to right; replaced text is never
// searched again.
std::string replaced(const std::string& text, const std::string& needle, const std::string& with, bool all) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + needle.size();
    if (!all) break;
  }
  out.append(text, from, std::string::npos);
  return out;
}

bool is_folder(const Result<quillo::fs::RootFolder>& root, const fs::path& path) {
  if (!root) return false;
  auto st = root->stat(path);
  return st && S_ISDIR(st->st_mode);
}

bool is_note_file(const Result<quillo::fs::RootFolder>& root, const fs::path& path) {
  if (!root) return false;
  auto st = root->stat(path);
  return st && S_ISREG(st->st_mode);
}

// The note a write lands in. A note that is a link to another note inside the vault is written
// through to that note, which keeps its identity, history and events as any note; the path rules
// have already refused a link leading out, and a link into the history store is refused here.
Result<fs::path> write_target(const quillo::fs::RootFolder& root, const fs::path& note,
                              const std::string& given) {
  auto st = root.lstat(note);
  if (!st || !S_ISLNK(st->st_mode)) return note;
  auto rel = root.locate(note);
  if (!rel || !*rel || (*rel)->empty()) return Error("Path is outside the vault: " + given);
  if (!validated_relative_path((*rel)->native()))
    return Error("Path is inside Quillo's local history store: " + given);
  return root.path() / **rel;
}

}  // namespace

ToolOutcome create_note(Context& ctx, CreateNoteRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    auto resolved = v->resolve_folder(req.folder);
    if (!resolved) return tool_error(resolved.error().message());
    const fs::path& folder = *resolved;
    auto root = v->open_root();
    if (!is_folder(root, folder)) return tool_error("Folder does not exist: " + req.folder);

    NoteWriteScope writing;
    const std::string content = req.content.value_or(std::string());
    // Made with its text, so that no crash leaves the note empty and a failure leaves no note.
    auto created = note_store::create_note(folder, req.name, content, v->store(*root));
    if (!created)
      return tool_error(note_store::swapped_path_error(std::move(created).error(), req.folder,
                                                       Error("Folder does not exist: " + req.folder))
                            .to_string());
    const fs::path note(*created);
    v->note_written(note, content);
    if (!content.empty()) emit_edit_event(*v, *root, note, std::string(), content, "create_note");
    Json r = Json::object();
    r["path"] = v->relative_path(note);
    return json_result(r);
  });
}

ToolOutcome write_note(Context& ctx, WriteNoteRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    auto resolved = v->resolve_note_path(req.path);
    if (!resolved) return tool_error(resolved.error().message());
    auto root = v->open_root();
    const Error missing("Note does not exist: " + req.path + " \u2014 use create_note to make a new note.");
    if (!is_note_file(root, *resolved)) return tool_error(missing.message());
    auto target = write_target(*root, *resolved, req.path);
    if (!target) return tool_error(target.error().message());
    const fs::path& note = *target;
    auto before = root->read_text(note);
    if (!before) return tool_error(note_store::swapped_path_error(std::move(before).error(), req.path, missing).to_string());

    NoteWriteScope writing;
    auto saved = note_store::save_note_if_unchanged(note, *before, req.content, v->store(*root));
    if (!saved) return tool_error(note_store::swapped_path_error(std::move(saved).error(), req.path, missing).to_string());
    v->note_written(note, req.content);
    emit_edit_event(*v, *root, note, *before, req.content, "write_note");
    Json r = Json::object();
    r["path"] = v->relative_path(note);
    r["bytes_written"] = req.content.size();
    return json_result(r);
  });
}

ToolOutcome edit_note(Context& ctx, EditNoteRequest req) {
  if (req.old_str.empty()) return tool_error("old_str must not be empty.");
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    auto resolved = v->resolve_existing_note(req.path);
    if (!resolved) return tool_error(resolved.error().message());
    auto root = v->open_root();
    if (!root) return tool_error(root.error().to_string());
    auto target = write_target(*root, *resolved, req.path);
    if (!target) return tool_error(target.error().message());
    const fs::path& note = *target;
    auto current = note_store::get_note(note, v->store(*root));
    if (!current) return tool_error(current.error().to_string());
    const std::string& before = current->content;
    const bool all = req.replace_all.value_or(false);
    const size_t count = count_occurrences(before, req.old_str);
    const std::string rel = v->relative_path(note);
    if (count == 0) return tool_error("old_str was not found in " + rel + ".");
    if (count > 1 && !all)
      return tool_error("old_str matches " + std::to_string(count) + " times in " + rel +
                        ". Add surrounding context to make it unique, or set replace_all to true.");
    const std::string after = replaced(before, req.old_str, req.new_str, all);

    NoteWriteScope writing;
    auto saved = note_store::save_note_if_unchanged(note, before, after, v->store(*root));
    if (!saved)
      return tool_error(note_store::swapped_path_error(std::move(saved).error(), req.path,
                                                       Error("Note does not exist: " + req.path))
                            .to_string());
    v->note_written(note, after);
    emit_edit_event(*v, *root, note, before, after, "edit_note");
    Json r = Json::object();
    r["path"] = rel;
    r["replacements"] = all ? count : size_t(1);
    return json_result(r);
  });
}

}  // namespace quillo::mcp::tools
