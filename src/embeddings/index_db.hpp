#pragma once
// The Smart Search database: connections, the vector blob, loading the in-memory cache, the
// lookup by content hash and every write the indexing worker makes. All functions use the
// connection on the calling thread only. Defined by concern: index_db.cpp (connections, blobs,
// lookups), index_load.cpp with pending_vectors.hpp (the load and its vector check),
// index_store.cpp (the stores), index_reconcile.cpp (the reconcile and the clear); the copying
// of the log beside the writer is background_checkpoint.hpp.

#include "quillo/base/error.hpp"
#include "quillo/embeddings/cache.hpp"
#include "plan.hpp"
#include "quillo/embeddings/status.hpp"
#include "quillo/sqlite/sqlite.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillo::embeddings {

using sqlite::Connection;

// The values in index order, 4 little-endian IEEE-754 bytes each.
std::string encode_vector_blob(std::span<const float> vector);
// The blob's values through the vector check, scaled to unit length. Fails on a length that is
// not a multiple of 4 and with the vector check's texts.
Result<std::vector<float>> decode_vector_blob(std::string_view blob);

// How long a connection waits for another connection's lock (a writer's checkpoint, the log's
// recovery) before a statement fails as busy.
inline constexpr int kBusyTimeoutMs = 10000;

// Makes the missing folders of `dir` with exactly mode 0700, whatever the umask: the database
// holds every note's path and the first lines of its text. Folders that are there are left as
// they are.
Status make_index_folders(const std::filesystem::path& dir);

// Read-write, created when missing, with URI names and no per-connection mutex, then the WAL
// pragmas and the schema (every table and index created only when missing). The parent folder
// is created first (make_index_folders); a failure there is left to the open. The database file
// is made, or kept, mode 0600 before SQLite opens it, and so are the side files that SQLite
// leaves beside it (which it makes with the database's mode).
Result<Connection> open_connection(const std::filesystem::path& db_path);
// Read-only, nothing run. Both kinds wait up to kBusyTimeoutMs for a lock.
Result<Connection> open_read_only(const std::filesystem::path& db_path);

// The code of a load failure caused by the file's content: a row that the schema does not allow
// (a value of the wrong type, an invalid vector blob).
inline constexpr int kDamagedIndex = EBADMSG;
// Whether SQLite finds the file damaged: not a database, or failing its quick check.
bool is_damaged_database(const std::filesystem::path& db_path);

// Every row of the current provider, model and dimensions; an invalid vector blob fails the
// whole load. Integers below 0 read as 0.
Result<EmbeddingCache> load_cached_embeddings(Connection& db);
// The same inside one read transaction, so that the three reads see one state of the file.
Result<EmbeddingCache> load_cached_embeddings_snapshot(Connection& db);

// The two tables that hold vectors.
enum class VectorTable { NoteChunks, Images };

// A stored vector with this content hash (scaled to unit length), or none; a row with an
// invalid blob counts as none.
Result<std::optional<EmbeddingVector>> find_vector_by_hash(Connection& db, VectorTable table,
                                                           std::string_view content_hash);

// Whether a chunk row of the current provider, model and dimensions exists; true when that
// cannot be told.
bool has_note_chunk_rows(Connection& db);
// Nanoseconds since the epoch now; 0 before the epoch.
int64_t now_ns();

// One chunk row, inserted or replaced on (note_path, chunk_index).
Status upsert_note_chunk_embedding(Connection& db, const CachedNoteChunkEmbedding& chunk);

// Stores an embedded chunk (unless Smart Search was turned off meanwhile) and puts it in the
// worker's working note map at its sorted place; moves the chunk counters. A database error
// becomes the chunk's failure. True when stored.
bool store_note_chunk_result(Connection& db, NoteMap& working, CachedNoteChunkEmbedding chunk,
                             EmbeddingStatusState& status);
// What storing does after the write: the chunk goes into the working note map at its sorted
// place and the chunk counters move.
void keep_stored_note_chunk(NoteMap& working, CachedNoteChunkEmbedding chunk, EmbeddingStatusState& status);
// The two halves of keeping: the chunk's sorted place, and the counters of `n` stored chunks.
void place_note_chunk(NoteMap& working, CachedNoteChunkEmbedding chunk);
void count_stored_note_chunks(EmbeddingStatusState& status, uint64_t n);

// Stores an embedded image with its note references in one transaction (unless Smart Search
// was turned off meanwhile), then in the working image map; failures go to the status.
void store_embedding_result(Connection& db, ImageMap& working, CachedImageEmbedding image,
                            EmbeddingStatusState& status);

// Replaces an image's note references, in the caller's transaction if any.
Status replace_image_note_refs(Connection& db, std::string_view image_path,
                               const std::vector<std::string>& note_paths);

// In the caller's transaction: drops the chunks of notes that are gone (all models), the rows
// beyond each planned note's chunk count, the rows at pending positions, and rewrites the
// reused chunks. Returns the first database error.
Status reconcile_note_chunks(Connection& db, const LiveNotes& live_note_paths,
                             const NoteChunkPlan& plan);

// Deletes images (all models) and references whose image is not live. Failures are issues.
void delete_removed_embeddings(Connection& db, const std::unordered_set<std::string>& live_image_paths,
                               EmbeddingStatusState& status);

// Rewrites the references of unchanged cached images whose list of notes changed, in the
// database and in the working map. Returns the first database error.
Status reconcile_image_embeddings(Connection& db, const std::vector<ImageAssetCandidate>& candidates,
                                  ImageMap& working);

// One transaction of a run's reconcile: whole planned notes, by their places in the plan's lists.
struct ReconcileGroup {
  std::vector<std::string_view> notes;          // its planned notes, in plan order
  std::vector<std::pair<size_t, bool>> counts;  // chunk counts; true: every position is pending
  std::vector<size_t> pending;                  // pending positions to clear, but those of such notes
  std::vector<size_t> reused;                   // rows to rewrite
};

// Splits the plan's note writes into transactions of whole notes, in plan order, each closed once
// it rewrites `reused_per_transaction` rows, so that the log keeps its bound between them. A note
// that takes a stored vector which, of the rows that hold it now (`stored`: what the database
// holds, the published cache; none when unknown), only other planned notes' rows hold, and none
// of those at a position that keeps it, shares a transaction with one of them: a run stopped
// between two transactions leaves every note as it was or as planned, and no stored vector
// stored nowhere.
inline constexpr size_t kReusedRowsPerTransaction = 4096;
std::vector<ReconcileGroup> group_reconcile(const NoteChunkPlan& plan, const NoteMap* stored,
                                            size_t reused_per_transaction = kReusedRowsPerTransaction);

// The reconciling transactions of a run: the three steps above, with the candidates' paths as the
// live images, one transaction per group, the notes that left the vault and the images' steps in
// the last (after every rewrite that may take their vectors). Each takes the write lock first,
// waiting for another writer as long as the busy time-out; a run that has nothing to write (no
// planned note, no image whose notes changed, no stored row outside the live sets) takes none.
// `committed` is called with each group's number once it committed. A failure rolls back the open
// transaction and is returned; the groups committed before it hold their notes as planned.
// `stored_outside`, when known, is what stored_notes_outside found for the live notes earlier in
// the run: the stored notes are not looked at again before the writes.
Status reconcile_stored_rows(Connection& db, const LiveNotes& live_note_paths,
                             const NoteChunkPlan& plan, const std::vector<ReconcileGroup>& groups,
                             const std::vector<ImageAssetCandidate>& candidates, ImageMap& working_images,
                             EmbeddingStatusState& status, const std::function<void(size_t)>& committed = {},
                             std::optional<bool> stored_outside = std::nullopt);
// Whether the database at `db_path` holds a chunk row (of any model) of a note that `live` does
// not hold, read through a read-only connection of its own; none when that cannot be told. With
// `live` in order it reads nothing of `live` that its other readers change, so that a run can
// have it read on another thread while it goes on.
std::optional<bool> stored_notes_outside(const std::filesystem::path& db_path, const LiveNotes& live);
// The same, grouped without knowing what the database holds.
Status reconcile_stored_rows(Connection& db, const LiveNotes& live_note_paths,
                             const NoteChunkPlan& plan, const std::vector<ImageAssetCandidate>& candidates,
                             ImageMap& working_images, EmbeddingStatusState& status,
                             size_t reused_per_transaction = kReusedRowsPerTransaction);

// Empties the three tables in one transaction.
Status clear_embeddings(Connection& db);

}  // namespace quillo::embeddings
