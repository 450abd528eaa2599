#pragma once
// One vault's Smart Search index: its in-memory cache, query cache, status and progress, and
// the holder that keeps a read-only index loaded while its database files are unchanged.

#include "quillo/base/error.hpp"
#include "quillo/base/report.hpp"
#include "quillo/embeddings/cache.hpp"
#include "quillo/embeddings/search.hpp"
#include "quillo/embeddings/status.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillo::embeddings {

// Size and modification time of a file.
struct FileSignature {
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileSignature&) const = default;
};

// The query-vector cache: most recently used first, at most 64 keys, none twice.
using QueryCache = std::deque<std::pair<std::string, std::vector<float>>>;

// The writable side of an index: the worker's and the exporter's queues and shared state.
// Defined with the worker; a read-only index has none.
struct IndexWriter;

class VaultEmbeddingIndex {
 public:
  // A read-only index over a loaded cache: no writer, fresh status, idle progress.
  VaultEmbeddingIndex(std::filesystem::path db_path, EmbeddingCache cache);

  // Opens the vault's index for writing and starts its worker and exporter (quillo-embed index).
  // While another process writes the vault's index this waits for it, calling `waiting` once first.
  // `report` takes the lines for the user: a damaged database set aside, an export that failed.
  static Result<std::shared_ptr<VaultEmbeddingIndex>> open(const std::filesystem::path& vault,
                                                           const std::function<void()>& waiting = {},
                                                           Report report = {});

  const std::filesystem::path& db_path() const { return db_path_; }

  // Notes with at least one chunk, images, and all chunks; 0 when the cache lock is poisoned.
  uint64_t note_count() const;
  uint64_t image_count() const;
  uint64_t note_chunk_count() const;

  // A copy of the status with the live pause flags; an empty record when its mutex is poisoned.
  EmbeddingStatus status() const;
  // (done, total, phase).
  std::tuple<uint64_t, uint64_t, EmbeddingPhase> progress() const;

  // The query (trimmed) scored against every cached chunk and image: each note by its best
  // chunk, both lists ordered and cut to their limits. Fails first with the disabled reason.
  // The query vector comes from the query cache or from the helper; nothing to score, a blank
  // query or two zero limits give empty lists without contacting the helper.
  Result<SmartSearchResults> search(std::string_view query, uint64_t note_limit, uint64_t image_limit,
                                    QueryHelper& helper);
  // The same through a fresh helper client (query_helper.cpp).
  Result<SmartSearchResults> search(std::string_view query, uint64_t note_limit, uint64_t image_limit);
  // search() with the other limit 0, keeping only the requested list.
  Result<std::vector<NoteChunkEmbeddingMatch>> search_notes(std::string_view query, uint64_t limit,
                                                            QueryHelper& helper);
  Result<std::vector<ImageEmbeddingMatch>> search_images(std::string_view query, uint64_t limit,
                                                         QueryHelper& helper);
  // Empties the query cache (nothing happens when its mutex is poisoned).
  void clear_query_cache();

  // The shared parts, for the worker, the exporter and the read-only holder.
  const std::shared_ptr<SharedEmbeddingCache>& cache() const { return cache_; }
  const std::shared_ptr<Guarded<QueryCache>>& query_cache() const { return query_cache_; }
  const std::shared_ptr<EmbeddingStatusState>& status_state() const { return status_; }
  const std::shared_ptr<EmbeddingProgressState>& progress_state() const { return progress_; }
  const std::shared_ptr<EmbeddingPauseState>& pause_state() const { return pause_; }
  const std::shared_ptr<IndexWriter>& writer() const { return writer_; }
  void set_writer(std::shared_ptr<IndexWriter> writer) { writer_ = std::move(writer); }

 private:
  std::filesystem::path db_path_;
  std::shared_ptr<SharedEmbeddingCache> cache_;
  std::shared_ptr<Guarded<QueryCache>> query_cache_;
  std::shared_ptr<EmbeddingProgressState> progress_;
  std::shared_ptr<EmbeddingStatusState> status_;
  std::shared_ptr<EmbeddingPauseState> pause_;
  std::shared_ptr<IndexWriter> writer_;
};

// The first steps of VaultEmbeddingIndex::open: Smart Search must be on; then the database's
// folder, a writable connection and the loaded cache (the connection is closed again). Errors
// name the database; a damaged database is moved to "<db>.corrupt-<seconds>" and rebuilt, which is
// said to `report`.
Result<std::pair<std::filesystem::path, EmbeddingCache>> load_writable_index(const std::filesystem::path& vault,
                                                                             const Report& report = {});

// Starts the worker and the exporter over a freshly loaded cache and returns the writable
// handle (defined with the worker). `open` calls it once the database is loaded.
std::shared_ptr<VaultEmbeddingIndex> start_writer(const std::filesystem::path& vault_root,
                                                  const std::filesystem::path& db_path, EmbeddingCache cache);

// The holder of one read-only index. Not locked internally: one caller at a time.
class EmbeddingIndexCache {
 public:
  // The loaded index; nullptr when the vault has no database (the holder is then emptied); or an
  // error text. The same handle comes back while the database and its "-wal" file keep their
  // size and modification time; a change reloads the vectors into that same handle.
  Result<std::shared_ptr<VaultEmbeddingIndex>> open_existing(const std::filesystem::path& vault);

  const std::optional<std::filesystem::path>& db_path() const { return db_path_; }

 private:
  std::optional<std::filesystem::path> db_path_;
  std::optional<FileSignature> db_signature_;
  std::optional<FileSignature> wal_signature_;
  std::shared_ptr<VaultEmbeddingIndex> index_;
};

}  // namespace quillo::embeddings
