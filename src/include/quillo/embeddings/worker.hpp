#pragma once
// The indexing worker of a writable Smart Search index: one thread that takes Sync and Clear jobs
// from an unbounded queue and brings the database and the published cache up to date with a
// snapshot of the vault, asking the embedding helper only for what no stored vector covers.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/channel/bounded_channel.hpp"
#include "quillo/embeddings/cache.hpp"
#include "quillo/embeddings/chunk_plan.hpp"
#include "quillo/embeddings/image_discovery.hpp"
#include "quillo/embeddings/index.hpp"
#include "quillo/embeddings/status.hpp"
#include "quillo/embeddings/export.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::embeddings {

struct EmbeddingJob {
  enum class Kind { Sync, Clear };
  Kind kind = Kind::Sync;
  std::vector<vault_index::IndexedEntry> entries;  // Sync only

  static EmbeddingJob Sync(std::vector<vault_index::IndexedEntry> entries) {
    return {Kind::Sync, std::move(entries)};
  }
  static EmbeddingJob Clear() { return {Kind::Clear, {}}; }
};

using JobChannel = channel::BoundedChannel<EmbeddingJob>;

// One image slot of an image request: a vector, or that image's error text.
struct ImageVectorSlot {
  std::optional<std::vector<float>> vector;
  std::optional<std::string> error;
};

// How the worker reaches the embedding helper: the helper client in the program, a fake in
// tests. Every call blocks.
class IndexHelper {
 public:
  virtual ~IndexHelper() = default;
  virtual Status ensure_ready(std::chrono::milliseconds timeout) = 0;
  // Instruction "document", priority "index"; one vector per text.
  virtual Result<std::vector<std::vector<float>>> embed_document_texts(const std::vector<std::string>& texts) = 0;
  // Priority "index"; one slot per path.
  virtual Result<std::vector<ImageVectorSlot>> embed_images(const std::vector<std::filesystem::path>& paths) = 0;
};
using IndexHelperFactory = std::function<std::unique_ptr<IndexHelper>()>;

// The helper client of this program.
std::unique_ptr<IndexHelper> default_index_helper();

inline constexpr std::chrono::seconds kIndexReadyTimeout{180};
inline constexpr size_t kChunkBatchSize = 8;
// Chunk rows of several batches share one transaction only while the helper answers within
// kQuickAnswer, and at most kChunkGroupRows of them.
inline constexpr std::chrono::milliseconds kQuickAnswer{10};
inline constexpr size_t kChunkGroupRows = 4096;

// The writable side of an index handle. Releasing the last handle closes the job queue, which
// ends the worker at its next look at the queue.
struct IndexWriter {
  std::shared_ptr<JobChannel> jobs;
  std::shared_ptr<smart_search_export::ExportChannel> exports;
  // The description last sent to the exporter; kept for whoever sends them.
  Guarded<std::optional<smart_search_export::SyncExport>> export_state;
  ~IndexWriter();
};

// The worker's end of the job queue: jobs taken from the channel but not yet run.
class JobQueue {
 public:
  explicit JobQueue(std::shared_ptr<JobChannel> channel) : channel_(std::move(channel)) {}
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Moves every ready job into the local list without waiting; notes a closed queue.
  void take_ready();
  // Waits for one job; false when the queue closed instead.
  bool wait_for_job();
  // True when a job is waiting or the queue is closed (taking ready jobs first).
  bool poll_interrupt();

  std::deque<EmbeddingJob>& local() { return local_; }
  bool closed() const { return closed_; }

 private:
  std::shared_ptr<JobChannel> channel_;
  std::deque<EmbeddingJob> local_;
  bool closed_ = false;
};

// What the worker thread shares with the index handle.
struct WorkerContext {
  std::filesystem::path vault_root;
  std::filesystem::path db_path;
  std::shared_ptr<SharedEmbeddingCache> cache;
  std::shared_ptr<EmbeddingProgressState> progress;
  std::shared_ptr<EmbeddingStatusState> status;
  std::shared_ptr<EmbeddingPauseState> pause;
  IndexHelperFactory make_helper;
  std::function<std::optional<std::string>()> disabled_reason;
  // The vault's index run lock, held until the worker ends (none in tests that open directly).
  std::shared_ptr<const void> run_lock;
};

// How a writer reaches the helper and learns why embedding is unavailable; the defaults are the
// helper client and embedding_disabled_reason().
struct WriterOptions {
  IndexHelperFactory make_helper;
  std::function<std::optional<std::string>()> disabled_reason;
  std::shared_ptr<const void> run_lock;  // the vault's index run lock (VaultEmbeddingIndex::open)
};

std::shared_ptr<VaultEmbeddingIndex> start_writer(const std::filesystem::path& vault_root,
                                                  const std::filesystem::path& db_path, EmbeddingCache cache,
                                                  WriterOptions options);

// Queues a Sync job with every entry of the snapshot, in key order; false when Smart Search is
// off, the handle is read-only or the worker is gone.
bool sync_snapshot(VaultEmbeddingIndex& index, const vault_index::VaultIndexSnapshot& snapshot);
// Queues a Clear job; false when the handle is read-only or the worker is gone.
bool send_clear(VaultEmbeddingIndex& index);
// Hands the exporter a description (absent: stop exporting); false when there is no exporter.
bool send_export(VaultEmbeddingIndex& index, std::optional<smart_search_export::SyncExport> description);

// The thread body: runs jobs until the queue closes.
void run_embedding_worker(WorkerContext ctx, std::shared_ptr<JobChannel> jobs);

// One sync run.
void sync_embeddings(const WorkerContext& ctx, std::vector<vault_index::IndexedEntry> entries, JobQueue& queue,
                     NoteScanMap& scans, ChunkedNotesMap& chunked);

// Publishes new content: generation = old + 1. A poisoned lock discards it.
void update_cache(SharedEmbeddingCache& cache, EmbeddingCache content);

// Records the planned notes whose chunks are all stored: the complete ones, and with
// `unfinished` given also the waiting ones that are not in it.
void record_chunked_notes(ChunkedNotesMap& chunked, const NoteChunkPlan& plan,
                          const std::unordered_set<std::string>* unfinished);

// Runs `op`; on failure makes the helper ready and runs it exactly once more.
template <class T>
Result<T> retry_through_helper(IndexHelper& helper, const std::function<Result<T>()>& op) {
  Result<T> first = op();
  if (first) return first;
  Status ready = helper.ensure_ready(kIndexReadyTimeout);
  if (!ready) return ready.error();
  return op();
}

}  // namespace quillo::embeddings
