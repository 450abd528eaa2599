/*
 * Connects index searches to the embedding client: the three-argument search makes a helper for
 * that one call and passes it to the overload that does the work. That overload asks for the
 * disabled reason first, and goes on to readiness and then vectors only when its query cache has
 * no match.
 */
#include "quillo/embeddings/query_helper.hpp"

#include "quillo/assets/model_assets.hpp"
#include "quillo/embeddings/index.hpp"
#include "quillo/smart_search_switch/switch.hpp"

namespace quillo::embeddings {

std::optional<std::string> ClientQueryHelper::disabled_reason() { return embedding_disabled_reason(); }

Status ClientQueryHelper::ensure_ready(std::chrono::milliseconds timeout) {
  auto status = client_.ensure_ready(timeout);
  if (!status) return std::move(status).error();
  // The client's own success value is dropped; callers learn only that it is ready.
  return {};
}

Result<std::vector<std::vector<float>>> ClientQueryHelper::embed_query_texts(const std::vector<std::string>& texts) {
  return client_.embed_texts(embed_ipc::Instruction::Query, texts, embed_ipc::Priority::Query);
}

bool model_installed() { return assets::is_installed(assets::inspect(assets::app_model_dir("quillo"))); }

Result<SmartSearchResults> VaultEmbeddingIndex::search(std::string_view query, uint64_t note_limit,
                                                       uint64_t image_limit) {
  ClientQueryHelper helper;
  return search(query, note_limit, image_limit, helper);
}

}  // namespace quillo::embeddings
