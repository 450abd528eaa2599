#pragma once
// The shard exporter's parts, for the worker that starts it and for the tests: it writes the
// vector shards that the app reads from the vault, the in-memory cache grouped into up to 1024
// shards by a hash of each note's and image's vault-relative path, only the shards whose bytes
// changed, under the vault write lock. One thread per writable index, fed export descriptions
// through a queue.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/report.hpp"
#include "quillo/embeddings/cache.hpp"
#include "export.hpp"
#include "quillo/embeddings/status.hpp"
#include "quillo/notes/smart_search_vectors.hpp"

namespace quillo::smart_search_export {

inline constexpr const char* kBaseFolder = ".quillo-smart-search";
inline constexpr std::chrono::seconds kExportInterval{120};
inline constexpr std::chrono::seconds kWakeInterval{10};

// A failed file-system step of an export (create, check, list, lock, write, rename, remove):
// "could not {operation} {path}: {error}", with the errno as its code.
Error write_failure(std::string_view operation, const std::filesystem::path& path, int error);

// ASCII letters, digits, "-" and "_", not empty.
bool usable_folder_name(std::string_view name);

// The path under the root with "/" between components; nothing when it is not under the root,
// is the root, or holds a component that is not UTF-8.
std::optional<std::string> vault_relative(const std::filesystem::path& path, const std::filesystem::path& root);

// FNV-1a 64 of the path's bytes, low 10 bits.
uint16_t shard_id(std::string_view relative_path);

using ShardMap = std::map<uint16_t, smart_search_vectors::VectorShard>;
smart_search_vectors::VectorShard& shard_entry(ShardMap& shards, std::string_view relative_path);
smart_search_vectors::VectorChunk vector_chunk(const embeddings::CachedNoteChunkEmbedding& chunk);

// Encoded shards by id, with the generation of the cache they came from.
struct BuiltShards {
  uint64_t generation = 0;
  std::map<uint16_t, std::string> bytes;
};
// Nothing when the cache lock is unusable.
std::optional<BuiltShards> build_shards(const embeddings::SharedEmbeddingCache& cache,
                                        const std::filesystem::path& vault_root,
                                        const std::vector<std::string>& excluded_folders);

// The folder `rel` of the vault (`shown` is its path for messages): one that does not exist
// passes; an existing one must be a directory, not a link to one ("{shown} is not a folder",
// code ENOTDIR).
Status check_real_folder(const quillo::fs::RootFolder& vault, const std::filesystem::path& rel,
                         const std::filesystem::path& shown);
// The same, with a missing folder made (its parent must be there), its owner's alone.
Status ensure_real_folder(const quillo::fs::RootFolder& vault, const std::filesystem::path& rel,
                          const std::filesystem::path& shown);

// Writes the changed shards into <root>/.quillo-smart-search/<folder> and removes stale ones.
// True when written; false when the budget would be exceeded (the changed shards' old files are
// removed then).
Result<bool> write_shards(const std::filesystem::path& vault_root, const std::string& folder_name,
                          const std::map<uint16_t, std::string>& shards,
                          const std::optional<std::pair<uint64_t, uint64_t>>& budget);

// Says "Smart Search export failed: {}" to `report` unless the same message and code were the
// last said; a success forgets the last one.
class FailurePrinter {
 public:
  explicit FailurePrinter(Report report) : report_(std::move(report)) {}
  bool print(const Error& failure);  // true when said
  void clear() { last_.reset(); }

 private:
  Report report_;
  std::optional<std::pair<std::string, int>> last_;
};

// The thread body; returns when the queue is closed. `report` takes its failures.
void run_exporter(std::shared_ptr<ExportChannel> queue, std::filesystem::path vault_root,
                  std::shared_ptr<embeddings::SharedEmbeddingCache> cache,
                  std::shared_ptr<embeddings::EmbeddingProgressState> progress, Report report);

}  // namespace quillo::smart_search_export
