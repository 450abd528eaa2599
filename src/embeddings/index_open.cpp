// Kept apart from index.cpp: only programs that write an index link the worker.

#include "quillo/embeddings/index.hpp"

namespace quillo::embeddings {

namespace fs = std::filesystem;

Result<std::shared_ptr<VaultEmbeddingIndex>> VaultEmbeddingIndex::open(const fs::path& vault) {
  auto loaded = load_writable_index(vault);
  if (!loaded) return std::move(loaded).error();
  return start_writer(vault, loaded->first, std::move(loaded->second));
}

}  // namespace quillo::embeddings
