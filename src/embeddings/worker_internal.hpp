#pragma once
// What the indexing worker's own files and tests share: the thread's context, the endings that
// runs and jobs share, and the clear job. The job queue is job_queue.hpp, the steps of a run
// sync_run.hpp, how a writer starts and reaches the helper writer.hpp. The public face is
// quillo/embeddings/worker.hpp.

#include "image_discovery.hpp"
#include "worker_jobs.hpp"
#include "chunk_plan.hpp"
#include "export.hpp"
#include "quillo/embeddings/status.hpp"
#include "writer.hpp"

#include <atomic>
#include <unordered_set>

namespace quillo::embeddings {

// Chunk rows of several batches share one transaction only while the helper answers within
// kQuickAnswer, and at most kChunkGroupRows of them.
inline constexpr std::chrono::milliseconds kQuickAnswer{10};
inline constexpr size_t kChunkGroupRows = 4096;

namespace detail {
// Test seams of a run's reconcile: the reused rows per transaction, and a call on the worker's
// thread after each transaction committed (tests stop the process there).
extern std::atomic<size_t> reconcile_group_rows;
extern void (*after_reconcile_group)();
}  // namespace detail

// The writable side of an index handle. Releasing the last handle closes the job queue, which
// ends the worker at its next look at the queue.
struct IndexWriter {
  std::shared_ptr<JobChannel> jobs;
  std::shared_ptr<smart_search_export::ExportChannel> exports;
  ~IndexWriter();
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

// The thread body: runs jobs until the queue closes.
void run_embedding_worker(WorkerContext ctx, std::shared_ptr<JobChannel> jobs);

// One sync run.
void sync_embeddings(const WorkerContext& ctx, std::vector<vault_index::IndexedEntry> entries, JobQueue& queue,
                     NoteScanMap& scans, ChunkedNotesMap& chunked);

inline constexpr const char* kHelperLabel = "Embedding helper";
inline constexpr const char* kCacheLabel = "Embedding cache";

void set_phase(EmbeddingProgressState& progress, EmbeddingPhase phase);
bool phase_is(const EmbeddingProgressState& progress, EmbeddingPhase phase);

// A run (or job) that ends because Smart Search is off: the status says so and the progress
// reads as finished, so nobody waits for a run that will not come. Counts stay as written.
void end_switched_off(const WorkerContext& ctx);

// A run that stops for a new job leaves the progress to that job. When the queue closed
// instead, no job follows, so the progress must read as finished.
void end_interrupted(const WorkerContext& ctx, JobQueue& queue);

// The clear job: empties the database, both maps and the published cache.
void clear_job(const WorkerContext& ctx, JobQueue& queue, NoteScanMap& scans, ChunkedNotesMap& chunked);

// Publishes new content: generation = old + 1. A poisoned lock discards it.
void update_cache(SharedEmbeddingCache& cache, EmbeddingCache content);

// Publishes the content that is published already, as update_cache with a copy of it would.
void republish(SharedEmbeddingCache& cache);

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
