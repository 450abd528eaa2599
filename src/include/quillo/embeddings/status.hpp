#pragma once
// What a user sees of the indexing worker: the status record with its counters and newest
// issues, the lock-free progress record and the two pause flags.

#include "quillo/base/guarded.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillo::embeddings {

struct EmbeddingIssue {
  std::string label;  // a note or image path, or "Embedding helper" / "Embedding cache"
  std::string message;
  bool operator==(const EmbeddingIssue&) const = default;
};

struct EmbeddingStatus {
  std::vector<std::string> scanned_notes;  // the first 8 notes scanned in the run
  std::vector<EmbeddingIssue> issues;      // oldest first, the 8 newest
  std::optional<std::string> current_note;
  std::optional<std::string> current_image;
  std::optional<std::string> current_note_chunk;
  std::optional<std::string> disabled_reason;
  std::optional<std::string> rebuild_error;
  uint64_t notes_total = 0;
  uint64_t notes_scanned = 0;
  uint64_t images_total = 0;
  uint64_t images_done = 0;
  uint64_t images_remaining = 0;
  uint64_t images_failed = 0;
  std::map<std::string, uint64_t> unsupported_images;  // kind -> count, by the kind's bytes
  uint64_t notes_chunked = 0;
  uint64_t note_chunks_total = 0;
  uint64_t note_chunks_done = 0;
  uint64_t note_chunks_remaining = 0;
  uint64_t note_chunks_failed = 0;
  bool paused = false;

  // "Skipped unsupported images: 2 GIF, 1 unknown format."; none when nothing was skipped.
  std::optional<std::string> unsupported_images_summary() const;
};

// Counters never wrap.
inline void saturating_add(uint64_t& counter, uint64_t n = 1) {
  counter = counter > UINT64_MAX - n ? UINT64_MAX : counter + n;
}
inline void saturating_sub(uint64_t& counter, uint64_t n = 1) { counter = counter < n ? 0 : counter - n; }

// The status record behind its mutex, shared by the worker and the index handle. Every
// operation holds the mutex for its whole run; on a poisoned mutex it changes nothing.
class EmbeddingStatusState {
 public:
  void record_issue(std::string label, std::string message);
  // images_remaining - 1, images_failed + 1, then the issue labelled with the image path.
  void record_failed(const std::filesystem::path& image_path, std::string message);
  // note_chunks_remaining - 1, note_chunks_failed + 1, then the issue labelled with the note.
  void record_note_chunk_failed(std::string note_path, std::string message);
  // notes_scanned + 1; the path is kept while fewer than 8 are.
  void record_note_scanned(std::string status_path);
  // set_current_note and record_note_scanned of `n` notes one after the other, in one step:
  // `path_of(k)` gives the k-th note's status path and is called only for the paths that are kept.
  void record_current_notes_scanned(size_t n, const std::function<std::string(size_t)>& path_of);
  void set_current_note(std::optional<std::string> note);
  void set_current_image(const std::optional<std::filesystem::path>& image);
  void set_current_note_chunk(std::optional<std::string> chunk);
  void set_disabled_reason(std::optional<std::string> reason);
  void set_rebuild_error(std::optional<std::string> error);
  void set_paused();
  void start_note_embedding(uint64_t total, uint64_t done);
  void finish(uint64_t images_total, uint64_t images_done, uint64_t chunks_total, uint64_t chunks_done);

  // Any other change, under the mutex (skipped when poisoned): f(EmbeddingStatus&).
  template <class F>
  bool update(F&& f) {
    return state_.with(std::forward<F>(f));
  }
  // A copy of the record; an empty one when the mutex is poisoned.
  EmbeddingStatus snapshot();

 private:
  Guarded<EmbeddingStatus> state_;
};

enum class EmbeddingPhase : uint8_t { Idle = 0, Running = 1, Finished = 2 };

// Written only by the worker; each value on its own, without ordering between them.
struct EmbeddingProgressState {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint8_t> phase{0};

  void set(uint64_t done_, uint64_t total_, EmbeddingPhase phase_) {
    done.store(done_, std::memory_order_relaxed);
    total.store(total_, std::memory_order_relaxed);
    phase.store(static_cast<uint8_t>(phase_), std::memory_order_relaxed);
  }
  // A stored byte other than 1 or 2 reads as idle.
  std::tuple<uint64_t, uint64_t, EmbeddingPhase> read() const;
};

// Work counts as paused while either flag is set.
struct EmbeddingPauseState {
  std::atomic<bool> user{false};
  std::atomic<bool> system{false};
  bool paused() const { return user.load(std::memory_order_relaxed) || system.load(std::memory_order_relaxed); }
};

}  // namespace quillo::embeddings
