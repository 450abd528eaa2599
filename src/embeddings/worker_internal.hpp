#pragma once
// What the indexing worker's own files and tests share: the job queue, the thread's context and
// the steps of a run. The public face is quillo/embeddings/worker.hpp.

#include "image_discovery.hpp"
#include "quillo/channel/bounded_channel.hpp"
#include "quillo/embeddings/chunk_plan.hpp"
#include "quillo/embeddings/export.hpp"
#include "quillo/embeddings/status.hpp"
#include "quillo/embeddings/worker.hpp"

#include <deque>
#include <unordered_set>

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
