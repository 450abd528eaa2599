// The Smart Search index cache of the server and the two semantic search tools. The vault state
// is held only to read its folder and to map the hits, never while the search waits for the
// embedding helper.

#include "smart_search.hpp"

#include "context.hpp"
#include "table.hpp"

#include <quillo/embeddings/query_helper.hpp>

#include <cmath>

namespace quillo::mcp::tools {
namespace fs = std::filesystem;

Json score_json(float score) {
  if (!std::isfinite(score)) return Json(nullptr);
  return Json(static_cast<double>(score));
}

Json note_hit_json(const PathRules& rules, const embeddings::NoteChunkEmbeddingMatch& hit) {
  Json o = Json::object();
  o["path"] = rules.relative_text(hit.note_path);
  o["heading"] = hit.heading ? Json(*hit.heading) : Json(nullptr);
  o["line_start"] = hit.line_start;
  o["line_end"] = hit.line_end;
  o["preview"] = hit.preview;
  o["score"] = score_json(hit.score);
  return o;
}

Json image_hit_json(const PathRules& rules, const embeddings::ImageEmbeddingMatch& hit) {
  Json o = Json::object();
  o["image_path"] = rules.relative_text(hit.image_path);
  o["note_path"] = rules.relative_text(hit.note_path);
  Json notes = Json::array();
  for (const auto& n : hit.note_paths) notes.push_back(rules.relative_text(n));
  o["note_paths"] = std::move(notes);
  o["score"] = score_json(hit.score);
  return o;
}

Result<std::shared_ptr<embeddings::VaultEmbeddingIndex>> Context::embedding_index(const fs::path& vault) {
  std::optional<Result<std::shared_ptr<embeddings::VaultEmbeddingIndex>>> out;
  if (!index_cache_.with([&](embeddings::EmbeddingIndexCache& cache) { out = cache.open_existing(vault); }))
    return Error("Image index cache is unavailable");
  return std::move(*out);
}

namespace {

// The sentences and the result key of one of the two tools.
struct SemanticTool {
  const char* no_index;
  const char* nothing_indexed;
  const char* key;
};

// The steps both tools share, in the order of their failure checks. `count` tells whether the
// index holds anything of the kind, `search` runs the index's search, `to_json` maps one hit.
template <class Count, class Search, class ToJson>
ToolOutcome semantic_search(Context& ctx, const SemanticTool& tool, Count count, Search search,
                            ToJson to_json) {
  auto root = vault_folder(ctx);
  if (auto* e = std::get_if<RpcError>(&root)) return *e;
  auto index = ctx.embedding_index(std::get<fs::path>(root));
  if (!index) return tool_error(index.error().to_string());
  if (!*index) return tool_error(tool.no_index);
  if (count(**index) == 0) return tool_error(tool.nothing_indexed);
  embeddings::ClientQueryHelper helper;
  if (auto reason = helper.disabled_reason()) return tool_error(*reason);
  auto hits = search(**index, helper);
  if (!hits) return tool_error(hits.error().to_string());

  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    Json list = Json::array();
    for (const auto& hit : *hits) list.push_back(to_json(*v, hit));
    v.unlock();
    Json r = Json::object();
    r[tool.key] = std::move(list);
    return json_result(r);
  });
}

}  // namespace

ToolOutcome search_notes_semantic(Context& ctx, SearchNotesSemanticRequest req) {
  static const SemanticTool tool{"No Smart Search index for this vault yet \xE2\x80\x94 open the vault in Quillo to build it.",
                                 "No notes are indexed yet. Index content in Quillo settings.", "notes"};
  return semantic_search(
      ctx, tool, [](embeddings::VaultEmbeddingIndex& i) { return i.note_count(); },
      [&](embeddings::VaultEmbeddingIndex& i, embeddings::QueryHelper& h) {
        return i.search_notes(req.query, req.limit.value_or(10), h);
      },
      note_hit_json);
}

ToolOutcome search_images(Context& ctx, SearchImagesRequest req) {
  static const SemanticTool tool{"No image index for this vault yet \xE2\x80\x94 open the vault in Quillo to build it.",
                                 "The image index is empty. Index content in Quillo settings.", "images"};
  return semantic_search(
      ctx, tool, [](embeddings::VaultEmbeddingIndex& i) { return i.image_count(); },
      [&](embeddings::VaultEmbeddingIndex& i, embeddings::QueryHelper& h) {
        return i.search_images(req.query, req.limit.value_or(10), h);
      },
      image_hit_json);
}

}  // namespace quillo::mcp::tools
