// The tag and link tools: list_tags, get_tag_notes, get_links, resolve_link. They answer from
// the tag and link index that the vault state keeps current and change nothing.

#include "answer_text.hpp"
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

std::optional<std::string> resolved_relative(const VaultState& v, const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return v.confined_relative_path(fs::path(*key));
}

Json resolved_or_null(const VaultState& v, const std::optional<std::string>& key) {
  auto rel = resolved_relative(v, key);
  return rel ? Json(*rel) : Json(nullptr);
}

// Ends a link's object with the line it stands on and that line's preview.
void end_with_line(PrettyJson& out, uint64_t line, std::string_view preview) {
  out.key("line");
  out.number(line);
  out.key("preview");
  out.string(preview);
  out.end_object();
}

// A result of one text item, as json_result makes it, from text written as its dump would be.
ToolResult text_result(std::string text) {
  ToolResult r;
  r.content.push_back(text_content(std::move(text)));
  return r;
}

// The answer of get_tag_notes written straight from the index, when every note's key lies plainly
// under the root: the relative paths then sort as the keys do. Nothing when that does not hold
// or a text is no UTF-8 (the general way then answers, and reports that).
std::optional<std::string> tag_notes_text(const VaultState& v, const std::string& tag, std::string_view scope) {
  PrettyJson out;
  out.begin_object();
  out.key("tag");
  out.string(tag);
  out.key("notes");
  out.begin_array();
  try {
    for (std::string_view key : v.aux.tags().note_keys_for_scope(scope)) {
      auto rel = v.remainder_under_root(key);
      if (!rel || rel->find('\\') != std::string_view::npos) return std::nullopt;
      out.string(*rel);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  out.end_array();
  out.end_object();
  return out.take();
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
    auto normalized = tag_syntax::normalize_tag(req.tag);
    if (auto text = tag_notes_text(*v, normalized ? *normalized : req.tag, req.tag)) return text_result(std::move(*text));
    std::vector<std::string> notes;
    for (const auto& key : v->aux.tags().note_paths_for_scope(req.tag)) notes.push_back(v->relative_text(key));
    std::stable_sort(notes.begin(), notes.end());
    Json r = Json::object();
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
    // Written as the dump of {path, outbound_links, backlinks} would be; a text that is no UTF-8
    // throws there as it would in the dump, and is reported as json_result reports it.
    try {
      PrettyJson out;
      out.begin_object();
      out.key("path");
      out.string(v->relative_path(path));
      out.key("outbound_links");
      out.begin_array();
      for (const auto& link : links.outbound_links_for_note(key)) {
        out.begin_object();
        out.key("target");
        out.string(link.target);
        out.key("resolved_path");
        if (auto rel = resolved_relative(*v, links.resolve_link_path(key, link.target))) out.string(*rel);
        else out.null();
        end_with_line(out, link.line, link.preview);
      }
      out.end_array();
      out.key("backlinks");
      out.begin_array();
      for (const auto& m : links.backlink_matches_for_note(key)) {
        out.begin_object();
        out.key("source_path");
        out.string(v->relative_text(m.source_path));
        end_with_line(out, m.line, m.preview);
      }
      out.end_array();
      out.end_object();
      return text_result(out.take());
    } catch (const Json::exception& ex) {
      return RpcError::internal(std::string("Could not serialize result: ") + ex.what());
    }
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
