// The tag and link tools: list_tags, get_tag_notes, get_links, resolve_link. They answer from
// the tag and link index that the vault state keeps current and change nothing.

#include "context.hpp"
#include "table.hpp"

#include <quillo/notes/tag_syntax.hpp>
#include <quillo/vault_files/vault_files.hpp>

#include <algorithm>

namespace quillo::mcp::tools {
namespace fs = std::filesystem;

namespace {

// The key the indexes use for a resolved tool path ("a//b.md" and "a/b.md" are one note).
std::string index_key(const fs::path& path) { return vault_files::normalize_path_text(path_text(path)); }

Json resolved_or_null(const VaultState& v, const std::optional<std::string>& key) {
  if (!key) return Json(nullptr);
  auto rel = v.confined_relative_path(fs::path(*key));
  return rel ? Json(*rel) : Json(nullptr);
}

}  // namespace

ToolOutcome list_tags(Context& ctx) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    Json tags = Json::array();
    for (const auto& [tag, count] : v->aux.tags().all_tags()) {
      Json t = Json::object();
      t["tag"] = tag;
      t["note_count"] = count;
      tags.push_back(std::move(t));
    }
    Json r = Json::object();
    r["tags"] = std::move(tags);
    return json_result(r);
  });
}

ToolOutcome get_tag_notes(Context& ctx, TagRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    std::vector<std::string> notes;
    for (const auto& key : v->aux.tags().note_paths_for_scope(req.tag)) notes.push_back(v->relative_text(key));
    std::stable_sort(notes.begin(), notes.end());
    Json r = Json::object();
    auto normalized = tag_syntax::normalize_tag(req.tag);
    r["tag"] = normalized ? *normalized : req.tag;
    r["notes"] = std::move(notes);
    return json_result(r);
  });
}

ToolOutcome get_links(Context& ctx, NotePathRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    auto resolved = v->resolve_existing_note(req.path);
    if (!resolved) return tool_error(resolved.error().message());
    const fs::path& path = *resolved;
    const std::string key = index_key(path);
    const auto& links = v->aux.links();
    Json outbound = Json::array();
    for (const auto& link : links.outbound_links_for_note(key)) {
      Json l = Json::object();
      l["target"] = link.target;
      l["resolved_path"] = resolved_or_null(*v, links.resolve_link_path(key, link.target));
      l["line"] = link.line;
      l["preview"] = link.preview;
      outbound.push_back(std::move(l));
    }
    Json backlinks = Json::array();
    for (const auto& m : links.backlink_matches_for_note(key)) {
      Json b = Json::object();
      b["source_path"] = v->relative_text(m.source_path);
      b["line"] = m.line;
      b["preview"] = m.preview;
      backlinks.push_back(std::move(b));
    }
    Json r = Json::object();
    r["path"] = v->relative_path(path);
    r["outbound_links"] = std::move(outbound);
    r["backlinks"] = std::move(backlinks);
    return json_result(r);
  });
}

ToolOutcome resolve_link(Context& ctx, ResolveLinkRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    std::optional<std::string> source;
    if (req.source) {
      auto resolved = v->resolve_note_path(*req.source);
      if (!resolved) return tool_error(resolved.error().message());
      source = index_key(*resolved);
    }
    std::string_view target = trim_white_space(req.target);
    if (target.size() >= 4 && target.substr(0, 2) == "[[" && target.substr(target.size() - 2) == "]]")
      target = trim_white_space(target.substr(2, target.size() - 4));
    Json r = Json::object();
    r["target"] = std::string(target);
    r["resolved_path"] = resolved_or_null(*v, v->aux.links().resolve_link_path(source, target));
    return json_result(r);
  });
}

}  // namespace quillo::mcp::tools
