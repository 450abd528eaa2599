/*
 * Keeps the state of an embedding run and hands out copies of it. Each recording method makes its
 * changes inside one state_.with call, so a counter and the issue or path that goes with it change
 * together, and snapshot copies the whole status in the same way. start_note_embedding sets the
 * chunk counters that later failures adjust, and finish overwrites the totals and clears the
 * current items. The progress counters are separate atomics, read without going through state_.
 */
#include "quillo/embeddings/status.hpp"

#include "quillo/base/utf8.hpp"

namespace quillo::embeddings {
namespace {

constexpr std::size_t kMaxIssues = 8;
constexpr std::size_t kMaxScannedNotes = 8;

// Keeps the newest issues: a ninth is appended first, then 9 - 8 = 1 is erased from the front.
void push_issue(EmbeddingStatus& s, std::string label, std::string message) {
  s.issues.push_back({std::move(label), std::move(message)});
  if (s.issues.size() > kMaxIssues)
    s.issues.erase(s.issues.begin(), s.issues.begin() + (s.issues.size() - kMaxIssues));
}

}  // namespace

// Counts of 2 for "gif" and 1 for "svg", in that order, give "Skipped unsupported images: 2 gif, 1
// svg."; with no entries there is no summary at all.
std::optional<std::string> EmbeddingStatus::unsupported_images_summary() const {
  if (unsupported_images.empty()) return std::nullopt;
  std::string parts;
  for (const auto& [kind, count] : unsupported_images) {
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(count) + " " + kind;
  }
  return "Skipped unsupported images: " + parts + ".";
}

void EmbeddingStatusState::record_issue(std::string label, std::string message) {
  state_.with([&](EmbeddingStatus& s) { push_issue(s, std::move(label), std::move(message)); });
}

// A failed image moves from remaining to failed; the done count is left alone.
void EmbeddingStatusState::record_failed(const std::filesystem::path& image_path, std::string message) {
  state_.with([&](EmbeddingStatus& s) {
    saturating_sub(s.images_remaining);
    saturating_add(s.images_failed);
    push_issue(s, utf8::lossy(image_path.native()), std::move(message));
  });
}

void EmbeddingStatusState::record_note_chunk_failed(std::string note_path, std::string message) {
  state_.with([&](EmbeddingStatus& s) {
    saturating_sub(s.note_chunks_remaining);
    saturating_add(s.note_chunks_failed);
    push_issue(s, std::move(note_path), std::move(message));
  });
}

namespace {
// The count goes on past the cap while the list stops, so it holds the first eight paths, where
// the issues hold the last eight.
void count_scanned(EmbeddingStatus& s, std::string status_path) {
  saturating_add(s.notes_scanned);
  if (s.scanned_notes.size() < kMaxScannedNotes) s.scanned_notes.push_back(std::move(status_path));
}
}  // namespace

void EmbeddingStatusState::record_note_scanned(std::string status_path) {
  state_.with([&](EmbeddingStatus& s) { count_scanned(s, std::move(status_path)); });
}

// Records n notes in one step, building only the paths that are kept. With 3 paths listed and n =
// 100, path_of is called for 0 to 4 to fill the list, then for 99 as the current note.
void EmbeddingStatusState::record_current_notes_scanned(size_t n,
                                                        const std::function<std::string(size_t)>& path_of) {
  // Without this, n - 1 below would wrap around.
  if (n == 0) return;
  state_.with([&](EmbeddingStatus& s) {
    for (size_t k = 0; k < n && s.scanned_notes.size() < kMaxScannedNotes; ++k) s.scanned_notes.push_back(path_of(k));
    saturating_add(s.notes_scanned, n);
    s.current_note = path_of(n - 1);
  });
}

void EmbeddingStatusState::set_current_note(std::optional<std::string> note) {
  state_.with([&](EmbeddingStatus& s) { s.current_note = std::move(note); });
}

void EmbeddingStatusState::set_current_image(const std::optional<std::filesystem::path>& image) {
  state_.with([&](EmbeddingStatus& s) {
    s.current_image = image ? std::optional<std::string>(utf8::lossy(image->native())) : std::nullopt;
  });
}

void EmbeddingStatusState::set_current_note_chunk(std::optional<std::string> chunk) {
  state_.with([&](EmbeddingStatus& s) { s.current_note_chunk = std::move(chunk); });
}

void EmbeddingStatusState::set_disabled_reason(std::optional<std::string> reason) {
  state_.with([&](EmbeddingStatus& s) { s.disabled_reason = std::move(reason); });
}

void EmbeddingStatusState::set_rebuild_error(std::optional<std::string> error) {
  state_.with([&](EmbeddingStatus& s) { s.rebuild_error = std::move(error); });
}

void EmbeddingStatusState::set_paused() {
  state_.with([](EmbeddingStatus& s) { s.paused = true; });
}

void EmbeddingStatusState::start_note_embedding(uint64_t total, uint64_t done) {
  state_.with([&](EmbeddingStatus& s) {
    s.note_chunks_total = total;
    s.note_chunks_done = done;
    // The counts are unsigned, so 12 done of 10 must give 0 rather than wrap to a huge number.
    s.note_chunks_remaining = done > total ? 0 : total - done;
    s.note_chunks_failed = 0;
    s.current_note_chunk.reset();
  });
}

// Failure counts, issues and scanned notes are kept, so they can still be read after the run.
void EmbeddingStatusState::finish(uint64_t images_total, uint64_t images_done, uint64_t chunks_total,
                                  uint64_t chunks_done) {
  state_.with([&](EmbeddingStatus& s) {
    s.images_total = images_total;
    s.images_done = images_done;
    s.images_remaining = images_done > images_total ? 0 : images_total - images_done;
    s.note_chunks_total = chunks_total;
    s.note_chunks_done = chunks_done;
    s.note_chunks_remaining = chunks_done > chunks_total ? 0 : chunks_total - chunks_done;
    s.current_note.reset();
    s.current_image.reset();
    s.current_note_chunk.reset();
  });
}

EmbeddingStatus EmbeddingStatusState::snapshot() {
  EmbeddingStatus copy;
  state_.with([&](EmbeddingStatus& s) { copy = s; });
  return copy;
}

// The three loads are independent and relaxed, so the values may come from slightly different
// moments. A phase byte other than 1 or 2 reads as Idle.
std::tuple<uint64_t, uint64_t, EmbeddingPhase> EmbeddingProgressState::read() const {
  uint64_t d = done.load(std::memory_order_relaxed);
  uint64_t t = total.load(std::memory_order_relaxed);
  uint8_t p = phase.load(std::memory_order_relaxed);
  EmbeddingPhase ph = p == 1 ? EmbeddingPhase::Running : p == 2 ? EmbeddingPhase::Finished : EmbeddingPhase::Idle;
  return {d, t, ph};
}

}  // namespace quillo::embeddings
