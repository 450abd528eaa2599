#pragma once
// The search's way to the embedding helper in the programs: a fresh EmbedClient per search.

#include "quillo/embed_ipc/client.hpp"
#include "quillo/embeddings/search.hpp"

namespace quillo::embeddings {

class ClientQueryHelper : public QueryHelper {
 public:
  std::optional<std::string> disabled_reason() override;
  Status ensure_ready(std::chrono::milliseconds timeout) override;
  Result<std::vector<std::vector<float>>> embed_query_texts(const std::vector<std::string>& texts) override;

 private:
  embed_ipc::EmbedClient client_;
};

// True when every model file is present with the right size, confirmed by the manifest or not.
bool model_installed();

}  // namespace quillo::embeddings
