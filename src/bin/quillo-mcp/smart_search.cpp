// The Smart Search index cache of the server and the two semantic search tools. The vault state
// is held only to read its folder and to map the hits, never while the search waits for the
// embedding helper.

#include "smart_search.hpp"

#include "server.hpp"

#include <quillo/embeddings/query_helper.hpp>

#include <cmath>

namespace quillo::mcp {
namespace fs = std::filesystem;

Json score_json(float score) {
  // JSON has no NaN or infinity, so such a score goes out as null; a finite one such as 0.5 is
  // widened to double unchanged.
  if (!std::isfinite(score)) return Json(nullptr);
  return Json(static_cast<double>(score));
}

Json note_hit_json(const PathRules& rules, const embeddings::NoteChunkEmbeddingMatch& hit) {
  Json o = Json::object();
  o["path"] = rules.relative_text(hit.note_path);
  // The key is present even for a chunk without a heading, with null as its value.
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

// Three outcomes reach the caller: an error, a null pointer when the vault has no index yet, or
// the index itself. Callers therefore test the result first and the pointer second.
Result<std::shared_ptr<embeddings::VaultEmbeddingIndex>> QuilloMcp::embedding_index(const fs::path& vault) {
  std::optional<Result<std::shared_ptr<embeddings::VaultEmbeddingIndex>>> out;
  // `out` is filled only inside the callback, so it may be dereferenced below only because a
  // failed `with` returns first.
  if (!index_cache_.with([&](embeddings::EmbeddingIndexCache& cache) { out = cache.open_existing(vault); }))
    return Error("Image index cache is unavailable");
  return std::move(*out);
}

namespace {

// The served vault folder, with the vault state released again; or its JSON-RPC error.
std::variant<fs::path, RpcError> vault_root(QuilloMcp& server) {
  auto taken = server.vault();
  if (auto* e = std::get_if<RpcError>(&taken)) return *e;
  // The path is built into the return value before `taken` is destroyed, so it outlives the lock
  // that the guard then releases.
  return std::get<VaultCell::Guard>(taken)->root();
}

}  // namespace

// Takes the vault twice: once for the folder, then again after the search to turn the hits' paths
// into relative ones. Vault failures return as RPC errors, while index and search failures return
// as tool errors that carry a message.
ToolOutcome QuilloMcp::search_notes_semantic(tools::SearchNotesSemanticRequest req) {
  auto root = vault_root(*this);
  if (auto* e = std::get_if<RpcError>(&root)) return *e;
  auto index = embedding_index(std::get<fs::path>(root));
  if (!index) return tool_error(index.error().to_string());
  if (!*index) return tool_error("No Smart Search index for this vault yet \xE2\x80\x94 open the vault in Quillo to build it.");
  if ((*index)->note_count() == 0) return tool_error("No notes are indexed yet. Index content in Quillo settings.");
  embeddings::ClientQueryHelper helper;
  // Asked before the search, so a disabled helper answers with its own reason and no query is run.
  if (auto reason = helper.disabled_reason()) return tool_error(*reason);
  auto hits = (*index)->search_notes(req.query, req.limit.value_or(10), helper);
  if (!hits) return tool_error(hits.error().to_string());

  // This second take can fail although the first succeeded, because another call may have broken
  // the state during the search.
  auto taken = vault();
  if (auto* e = std::get_if<RpcError>(&taken)) return *e;
  auto& v = std::get<VaultCell::Guard>(taken);
  Json notes = Json::array();
  for (const auto& hit : *hits) notes.push_back(note_hit_json(*v, hit));
  // The JSON built so far no longer needs the state. Once unlocked, an exception while the reply
  // is assembled doesn't mark the vault broken, since the guard does that only while it owns the
  // lock.
  v.unlock();
  Json r = Json::object();
  r["notes"] = std::move(notes);
  return json_result(r);
}

// Follows the same order as the note search: folder, index, helper, search, then the vault again
// for the paths.
ToolOutcome QuilloMcp::search_images(tools::SearchImagesRequest req) {
  auto root = vault_root(*this);
  if (auto* e = std::get_if<RpcError>(&root)) return *e;
  auto index = embedding_index(std::get<fs::path>(root));
  if (!index) return tool_error(index.error().to_string());
  if (!*index) return tool_error("No image index for this vault yet \xE2\x80\x94 open the vault in Quillo to build it.");
  if ((*index)->image_count() == 0) return tool_error("The image index is empty. Index content in Quillo settings.");
  embeddings::ClientQueryHelper helper;
  if (auto reason = helper.disabled_reason()) return tool_error(*reason);
  // Without a limit in the request, 10 is passed.
  auto hits = (*index)->search_images(req.query, req.limit.value_or(10), helper);
  if (!hits) return tool_error(hits.error().to_string());

  auto taken = vault();
  if (auto* e = std::get_if<RpcError>(&taken)) return *e;
  auto& v = std::get<VaultCell::Guard>(taken);
  Json images = Json::array();
  for (const auto& hit : *hits) images.push_back(image_hit_json(*v, hit));
  v.unlock();
  Json r = Json::object();
  r["images"] = std::move(images);
  return json_result(r);
}

}  // namespace quillo::mcp
