#pragma once
// How a writable index is started and reaches the embedding helper, for the worker's files, its
// tests and benches.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/embeddings/cache.hpp"
#include "quillo/embeddings/index.hpp"
#include "quillo/embeddings/worker.hpp"

namespace quillo::embeddings {

// How the worker reaches the embedding helper: the helper client in the program, a fake in
// tests. Every call blocks.
class IndexHelper {
 public:
  virtual ~IndexHelper() = default;
  virtual Status ensure_ready(std::chrono::milliseconds timeout) = 0;
  // Instruction "document", priority "index"; one vector per text.
  virtual Result<std::vector<std::vector<float>>> embed_document_texts(const std::vector<std::string>& texts) = 0;
  // Priority "index"; one slot per path, the image's vector or the error that says why it failed.
  virtual Result<std::vector<Result<std::vector<float>>>> embed_images(
      const std::vector<std::filesystem::path>& paths) = 0;
  // The same for images the index opened beneath the vault, one open file per path, which the
  // helper reads in place of the paths; a helper that cannot take open files reads the paths.
  virtual Result<std::vector<Result<std::vector<float>>>> embed_opened_images(
      const std::vector<std::filesystem::path>& paths, const std::vector<int>& /*opened*/) {
    return embed_images(paths);
  }
};
using IndexHelperFactory = std::function<std::unique_ptr<IndexHelper>()>;

// The helper client of this program.
std::unique_ptr<IndexHelper> default_index_helper();

inline constexpr std::chrono::seconds kIndexReadyTimeout{180};
inline constexpr size_t kChunkBatchSize = 8;

// How a writer reaches the helper and learns why embedding is unavailable; the defaults are the
// helper client and embedding_disabled_reason().
struct WriterOptions {
  IndexHelperFactory make_helper;
  std::function<std::optional<std::string>()> disabled_reason;
  std::shared_ptr<const void> run_lock;  // the vault's index run lock (VaultEmbeddingIndex::open)
  Report report;                         // the exporter's failures; none: dropped
};

std::shared_ptr<VaultEmbeddingIndex> start_writer(const std::filesystem::path& vault_root,
                                                  const std::filesystem::path& db_path, EmbeddingCache cache,
                                                  WriterOptions options);

// Queues a Clear job; false when the handle is read-only or the worker is gone.
bool send_clear(VaultEmbeddingIndex& index);

}  // namespace quillo::embeddings
