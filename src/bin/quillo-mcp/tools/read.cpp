// The reading tools: vault_info, list_notes, find_notes, search_notes, read_note.

#include "quillo/note_store/note_store.hpp"
#include "answer_text.hpp"
#include "context.hpp"
#include "table.hpp"

#include <quillo/embeddings/query_helper.hpp>
#include <quillo/notes/note_tags.hpp>
#include <quillo/vault_search/vault_search.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace quillo::mcp::tools {
namespace fs = std::filesystem;

ToolOutcome vault_info(Context& ctx) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    const auto& snapshot = v->snapshot();
    auto index = ctx.embedding_index(v->root());
    if (!index) return tool_error(index.error().to_string());
    const auto& idx = *index;
    Json r = Json::object();
    r["vault_path"] = path_text(v->root());
    r["note_count"] = snapshot.size();
    r["tag_count"] = v->tag_count();
    r["smart_search_index_exists"] = idx != nullptr;
    r["smart_search_model_installed"] = embeddings::model_installed();
    r["indexed_image_count"] = idx ? idx->image_count() : 0;
    r["indexed_note_count"] = idx ? idx->note_count() : 0;
    r["indexed_note_chunk_count"] = idx ? idx->note_chunk_count() : 0;
    return json_result(r);
  });
}

ToolOutcome list_notes(Context& ctx, ListNotesRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    std::string prefix;
    if (req.folder && !trim_white_space(*req.folder).empty()) {
      auto valid = validated_relative_path(*req.folder);
      if (!valid) return tool_error(valid.error().message());
      prefix = *valid + "/";
    }
    const uint64_t limit = req.limit.value_or(500);
    const auto& snapshot = v->snapshot();
    std::vector<std::string> notes;
    size_t total = 0;
    if (v->keys_are_plain_paths()) {
      // The relative paths are the keys past "<root>/", in the keys' order, which is theirs: those
      // in the folder are the keys from "<root>/<folder>/" on that begin with it. Only the notes
      // returned are copied, the rest of them counted, and nothing is sorted.
      const auto& entries = snapshot.entries();
      const size_t skip = v->root().native().size() + 1;
      if (prefix.empty()) {
        total = entries.size();
        for (auto it = entries.begin(); it != entries.end() && notes.size() < limit; ++it)
          notes.emplace_back(std::string_view(it->first).substr(skip));
      } else {
        const std::string from = v->root().native() + "/" + prefix;
        for (auto it = entries.lower_bound(from); it != entries.end() && it->first.compare(0, from.size(), from) == 0;
             ++it)
          if (total++ < limit) notes.emplace_back(std::string_view(it->first).substr(skip));
      }
    } else {
      for (const auto& [key, entry] : snapshot.entries()) {
        std::string rel = v->relative_text(key);
        if (rel.compare(0, prefix.size(), prefix) == 0) notes.push_back(std::move(rel));
      }
      std::stable_sort(notes.begin(), notes.end());
      total = notes.size();
      if (total >= limit) notes.resize(size_t(limit));
    }
    Json r = Json::object();
    const size_t returned = notes.size();
    r["notes"] = std::move(notes);
    r["returned"] = returned;
    r["total"] = total;
    r["truncated"] = returned < total;
    return json_result(r);
  });
}

ToolOutcome find_notes(Context& ctx, FindNotesRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    const auto& snapshot = v->snapshot();
    Json notes = Json::array();
    for (const auto& key : vault_search::fuzzy_file_paths(snapshot, req.query, size_t(req.limit.value_or(20))))
      notes.push_back(v->relative_text(key));
    Json r = Json::object();
    r["notes"] = std::move(notes);
    return json_result(r);
  });
}

ToolOutcome search_notes(Context& ctx, SearchNotesRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    const auto& snapshot = v->snapshot();
    vault_search::TextSearchOptions options;
    options.max_files = snapshot.size();
    options.limit = size_t(req.limit.value_or(30));
    options.per_file = 2;
    Json matches = Json::array();
    if (!snapshot.empty()) {
      // A hit in a note whose interrupted rewrite could not be finished says so: its text may be
      // torn. Looked up once per note.
      auto root = v->open_root();
      std::map<std::string, std::optional<std::string>> notices;
      for (auto& m : vault_search::search_text(snapshot, req.query, options)) {
        Json hit = Json::object();
        hit["path"] = v->relative_text(m.path);
        hit["line"] = m.line;
        hit["preview"] = std::move(m.preview);
        if (root) {
          auto [it, fresh] = notices.try_emplace(m.path);
          if (fresh) it->second = note_store::interrupted_rewrite_notice(m.path, v->store(*root));
          if (it->second) hit["warning"] = *it->second;
        }
        matches.push_back(std::move(hit));
      }
    }
    Json r = Json::object();
    r["matches"] = std::move(matches);
    return json_result(r);
  });
}

ToolOutcome read_note(Context& ctx, NotePathRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    auto resolved = v->resolve_existing_note(req.path);
    if (!resolved) return tool_error(resolved.error().message());
    const fs::path& path = *resolved;
    auto root = v->open_root();
    if (!root) return tool_error(root.error().to_string());
    auto note = note_store::get_note(path, v->store(*root));
    if (!note) return tool_error(note.error().to_string());
    auto st = root->stat(path);
    uint64_t size = st ? uint64_t(st->st_size) : 0;
    std::string relative = v->relative_path(path);
    // The text is read: building the answer needs no vault state, and other calls need not wait
    // for it however large the note is.
    v.unlock();
    std::vector<std::string> tags = note_tags::get_note_tags(note->content);
    // Written straight into a text of its final size: the note's bytes are escaped once.
    PrettyJson out;
    size_t size_of_tags = 0;
    for (const auto& t : tags) size_of_tags += rpc::json_string_size(t) + 8;
    out.reserve(rpc::json_string_size(note->content) + rpc::json_string_size(relative) +
                rpc::json_string_size(note->title) + size_of_tags + note->modified.size() +
                (note->interrupted_rewrite ? rpc::json_string_size(*note->interrupted_rewrite) : 0) + 160);
    try {
      out.begin_object();
      out.key("path");
      out.string(relative);
      out.key("name");
      out.string(note->title);
      out.key("content");
      out.string(note->content);
      out.key("tags");
      out.begin_array();
      for (const auto& t : tags) out.string(t);
      out.end_array();
      out.key("modified");
      out.string(note->modified);
      out.key("size_bytes");
      out.number(size);
      if (note->interrupted_rewrite) {
        out.key("warning");
        out.string(*note->interrupted_rewrite);
      }
      out.end_object();
    } catch (const std::exception& ex) {
      return RpcError::internal(std::string("Could not serialize result: ") + ex.what());
    }
    ToolResult result;
    result.content.push_back(text_content(out.take()));
    return result;
  });
}

}  // namespace quillo::mcp::tools
