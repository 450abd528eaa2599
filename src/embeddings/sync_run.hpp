#pragma once
// One sync run of the indexing worker, as the steps that sync_embeddings runs in order.

#include "background_checkpoint.hpp"
#include "worker_internal.hpp"

#include "quillo/sqlite/sqlite.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillo::embeddings {

// The state of one run and its steps. A step that returns false has ended the run, leaving what
// that ending leaves; no later step runs then. "Ends the run" below means exactly that.
class SyncRun {
 public:
  SyncRun(const WorkerContext& ctx, JobQueue& queue, NoteScanMap& scans, ChunkedNotesMap& chunked);

  // The settings are read afresh: off ends the run, touching nothing. Otherwise the disabled
  // reason is taken, the entries are sorted stably (newest stamp first, equal stamps by path in
  // ascending byte order) and the status is replaced by a fresh one for the run (the rebuild
  // error and the paused mark carry over; the reason and the number of notes are the run's).
  // Entries that came in ascending order of their paths have the stored notes read beside the
  // steps up to the reconcile, which needs them only when the run writes nothing.
  bool start(std::vector<vault_index::IndexedEntry> entries);
  // Image discovery gives the image candidates; a waiting job or a closed queue then ends the
  // run without further changes.
  bool discover_images();
  // The working cache: a copy of the published cache without the images that no candidate
  // shows, and the candidates that fail the change test as the images needing work. A run that
  // would change nothing reads the published content instead of copying it.
  void take_working_copy();
  // The settings are read again (off ends the run); a database connection is opened. A failure
  // records an issue under the database path, clears the current note, sets progress finished
  // at 0 of the images needing work, and ends the run. From here on the log is copied into the
  // database beside the writes, and every ending copies the rest before it says finished.
  bool open_database();
  // Chunked-notes entries and working notes that left the vault are dropped; chunk planning
  // fills the plan and the working cache.
  void plan_chunks();
  // Progress running at the items needing no work of those plus the work; the status's image
  // counts, the chunks total and the chunks needing no work; the current note cleared.
  void start_progress();
  // The settings are read again (off ends the run, database and published cache unchanged).
  // The stored notes read since the start are taken. The database is reconciled in transactions
  // of whole notes (one, but for a run that rewrites more reused rows than the log's bound allows
  // in one), and a run with nothing to write takes no write lock; a failure is an issue, after
  // which the run goes on from a fresh copy of the published cache (with the notes of the
  // transactions that committed as planned), an empty plan and progress recomputed.
  bool reconcile_database();
  // The working cache is published; a waiting job or a closed queue then ends the run.
  bool publish_reconciled();
  // The endings before any helper work, each publishing the working cache once more and
  // recording the chunked notes without an unfinished set: no work (finished at done = total),
  // a disabled reason, a pause flag (marked paused), a helper that cannot be made ready (an
  // issue). Otherwise the helper is ready for the passes.
  bool end_before_helper_work();
  // The images needing work, in candidate order: an image whose content hash has a stored
  // vector takes it, one without a hash or with a failed lookup is failed, the rest wait for the
  // helper. A pause stops this pass and skips the next; a new job ends the run.
  bool reuse_stored_images();
  // The waiting images, one helper call each; a switch-off or a new job ends the run, a pause
  // or a failed call stops the pass.
  bool embed_pending_images();
  // The pending chunks in batches of eight, in plan order (the chunk pass, chunk_pass.cpp); the
  // notes of chunks not stored join the unfinished set. A switch-off or a new job ends the run.
  bool embed_chunks();
  // The normal ending: the working cache published, the chunked notes recorded with the
  // unfinished set, progress finished, the status's final counts.
  void finish();

 private:
  class ChunkPass;
  struct PendingImage {
    const ImageAssetCandidate* candidate;
    std::string hash;
  };

  // Copies what the run wrote into the database file and empties the log; each ending calls it
  // before it publishes, so that a finished run has its rows in the database file.
  void end_checkpoint() { checkpoint_.reset(); }
  // The ending for Smart Search off at a switch test before the passes.
  bool end_switched_off_now();
  // An ending before any helper work (but the one with no work).
  bool end_early();
  // A new job or a closed queue: the working cache is published and the run ends. True when so.
  bool interrupted();
  // The ending for Smart Search switched off during the passes.
  bool switched_off();
  void count_done();

  const WorkerContext& ctx_;
  EmbeddingStatusState& status_;
  EmbeddingProgressState& progress_;
  JobQueue& queue_;
  NoteScanMap& scans_;
  ChunkedNotesMap& chunked_;

  std::optional<std::string> disabled_;
  std::vector<vault_index::IndexedEntry> entries_;
  // The run's notes, for every step that drops what left the vault.
  LiveNotes live_notes_;
  // Whether the database holds rows of notes outside them, read on a thread of its own from the
  // start of the run until the reconcile takes it (not read when the notes are not in order).
  std::future<std::optional<bool>> stored_outside_;
  std::vector<ImageAssetCandidate> candidates_;
  bool unchanged_ = false;
  uint64_t unchanged_chunks_ = 0;
  uint64_t unchanged_chunked_ = 0;  // entries of an unchanged run recorded as chunked
  EmbeddingCache working_;
  std::vector<size_t> needs_work_;
  std::optional<sqlite::Connection> db_;
  // Made after the connection, ended before it.
  std::unique_ptr<const BackgroundCheckpoint> checkpoint_;
  NoteChunkPlan plan_;
  ChunkPlanCounts counts_;
  uint64_t images_without_work_ = 0;
  uint64_t no_work_ = 0;
  uint64_t work_ = 0;
  std::unique_ptr<IndexHelper> helper_;
  uint64_t handled_ = 0;
  std::vector<PendingImage> pending_images_;
  bool paused_in_first_pass_ = false;
  std::unordered_set<std::string> unfinished_;
};

}  // namespace quillo::embeddings
