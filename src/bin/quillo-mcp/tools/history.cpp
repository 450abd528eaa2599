// The history tools: list_note_history and read_note_version.

#include "context.hpp"
#include "table.hpp"
#include "tool_support.hpp"

#include <quillo/note_store/local_history.hpp>
#include <quillo/note_store/note_store.hpp>

namespace quillo::mcp::tools {
namespace fs = std::filesystem;

// The id is the last component of the snapshot's path, so "x/a.md/s1" gives "s1". A path ending in
// a separator has no such component and gives nullopt.
std::optional<std::string> snapshot_id(const fs::path& snapshot) {
  fs::path name = snapshot.filename();
  if (name.empty()) return std::nullopt;
  return path_text(name);
}

namespace {

// A note a history tool names (it need not exist any more) and its versions, newest first.
struct NoteVersions {
  fs::path note;
  std::vector<note_store::NoteHistoryVersion> versions;
  quillo::fs::RootFolder root;  // the vault, open for the rest of the call
};

// Resolves the path, opens the vault and lists the versions through that open root; the first step
// to fail supplies the error. The root moves into the result so that read_note_version can read
// from the same open folder that was listed.
Result<NoteVersions> note_versions(const VaultState& v, const std::string& given) {
  auto resolved = v.resolve_note_path(given);
  if (!resolved) return std::move(resolved).error();
  auto root = v.open_root();
  if (!root) return std::move(root).error();
  auto versions = note_store::list_note_history_versions(*resolved, v.store(*root));
  if (!versions) return std::move(versions).error();
  return NoteVersions{std::move(*resolved), std::move(*versions), std::move(*root)};
}

}  // namespace

ToolOutcome list_note_history(Context& ctx, NotePathRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    auto found = note_versions(*v, req.path);
    if (!found) return tool_error(found.error().to_string());
    const fs::path& note = found->note;
    Json list = Json::array();
    for (const auto& version : found->versions) {
      auto id = snapshot_id(version.path);
      // A snapshot without an id is left out, since read_note_version could not be asked for it. A
      // note with no versions gives an empty array, not an error.
      if (!id) continue;
      Json item = Json::object();
      item["version"] = *id;
      item["display_time"] = version.display_time;
      item["relative_time"] = version.relative_time;
      item["size"] = version.size;
      list.push_back(std::move(item));
    }
    Json r = Json::object();
    r["path"] = v->relative_path(note);
    r["versions"] = std::move(list);
    return json_result(r);
  });
}

ToolOutcome read_note_version(Context& ctx, ReadNoteVersionRequest req) {
  // Checked before the vault state lock is taken, and for both kinds of slash, so "a/b" and "a\b"
  // are refused without any lookup.
  if (req.version.find_first_of("/\\") != std::string::npos)
    return tool_error("version must be a snapshot id from list_note_history, not a path.");
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    auto found = note_versions(*v, req.path);
    if (!found) return tool_error(found.error().to_string());
    const fs::path& note = found->note;
    for (const auto& version : found->versions) {
      // The versions are listed afresh on each call, and only an id found among them reaches the
      // read below. A nullopt id never equals the requested string, so nameless snapshots are
      // skipped here too.
      if (snapshot_id(version.path) != req.version) continue;
      // Read as a plain file name inside the note's own history folder, never as a path.
      auto content = note_store::read_note_history_version_named(note, req.version, v->store(found->root));
      if (!content) return tool_error(content.error().to_string());
      Json r = Json::object();
      r["path"] = v->relative_path(note);
      r["version"] = req.version;
      r["display_time"] = version.display_time;
      r["content"] = std::move(*content);
      return json_result(r);
    }
    // Reached when no listed id matches, which includes a note with no versions at all.
    return tool_error("No history snapshot `" + req.version + "` for " + v->relative_path(note) + ".");
  });
}

}  // namespace quillo::mcp::tools
