// The chunk pass of a sync run: the pending chunks go to the helper eight at a time, in plan
// order, and each valid vector is stored.

#include "sync_run.hpp"

#include "group_writer.hpp"
#include "index_db.hpp"
#include "switch_reader.hpp"
#include "quillo/smart_search_switch/switch.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

namespace quillo::embeddings {

// While the helper answers at once, the rows of several batches share one transaction, and
// storing them (the working cache, the counters, the progress) waits for its commit. The group
// is committed before the worker waits on a helper that was slow to answer, before any failure
// is recorded and before every ending, so what the run leaves is what storing each chunk on its
// own leaves. A group that cannot be committed is undone whole, and its chunks are then stored
// one by one. A group's rows are written on a thread of their own while the helper is asked for
// the next batch, and the commits leave copying the log into the database to the run's
// background checkpoint.
class SyncRun::ChunkPass {
 public:
  // A group is stored when it commits, so its commit re-reads the switch as storing a row does.
  explicit ChunkPass(SyncRun& run) : r_(run), writer_(*run.db_, smart_search_on_now) {}

  // Every batch in turn until the plan's end, a pause or a failed helper call; false when the
  // run ended (switched off, or a new job). The notes of the chunks not reached are unfinished.
  bool run();

 private:
  // One batch from `next_`; false when the pass stops (the helper call failed).
  bool embed_batch();
  // The checked vectors of the batch from `next_`, stored in order with their failures.
  void store_batch(std::vector<Result<std::vector<float>>>& checked);
  // Stores one chunk on its own; a chunk that is not stored leaves its note unfinished.
  void store_alone(CachedNoteChunkEmbedding row);
  // Commits the open group and keeps its rows; a group that fails is stored row by row.
  void flush();
  // Adds the rows to the open group. Storing re-reads the switch before every row; once it
  // reads off, the group is ended (its commit, which re-reads the switch too, is refused) and
  // every row goes one by one, which drops them.
  void add_to_group(std::vector<CachedNoteChunkEmbedding>& rows);
  // Records the failure of every chunk of the batch from `next_` to `end`.
  void fail_batch(size_t end, const std::string& text);

  SyncRun& r_;
  // The group's rows stay in place while the writer reads them; the writer, made after them, is
  // ended before them on every way out.
  std::deque<CachedNoteChunkEmbedding> group_;
  GroupWriter writer_;
  bool slow_helper_ = false;
  size_t next_ = 0;
};

bool SyncRun::embed_chunks() {
  status_.set_current_image(std::nullopt);
  if (paused_in_first_pass_) {
    for (const auto& p : plan_.pending) unfinished_.insert(p.note_path);
    return true;
  }
  ChunkPass pass(*this);
  return pass.run();
}

bool SyncRun::ChunkPass::run() {
  const auto& pending = r_.plan_.pending;
  while (next_ < pending.size()) {
    if (!smart_search_on_now()) {
      flush();
      r_.status_.set_current_note_chunk(std::nullopt);
      return r_.switched_off();
    }
    // A job that comes between two looks at the queue still finds the group committed.
    if (r_.queue_.poll_interrupt()) {
      flush();
      if (r_.interrupted()) return false;
    }
    if (r_.ctx_.pause->paused()) break;
    if (slow_helper_ || group_.size() >= kChunkGroupRows) flush();
    if (!embed_batch()) break;
  }
  flush();
  for (size_t i = next_; i < pending.size(); ++i) r_.unfinished_.insert(pending[i].note_path);
  return true;
}

bool SyncRun::ChunkPass::embed_batch() {
  auto& pending = r_.plan_.pending;
  const size_t end = std::min(pending.size(), next_ + kChunkBatchSize);
  const size_t n = end - next_;
  r_.status_.set_current_note_chunk(pending[next_].display_label);
  std::vector<std::string> texts;
  texts.reserve(n);
  // Nothing reads a chunk's embedded text after it was sent.
  for (size_t i = next_; i < end; ++i) texts.push_back(std::move(pending[i].embedded_text));
  IndexHelper& helper = *r_.helper_;
  const auto asked = std::chrono::steady_clock::now();
  auto result = retry_through_helper<std::vector<std::vector<float>>>(
      helper, [&] { return helper.embed_document_texts(texts); });
  slow_helper_ = std::chrono::steady_clock::now() - asked >= kQuickAnswer;
  if (!result) {
    flush();
    // Refused because Smart Search went off meanwhile: the switch test ahead of the next batch
    // ends the run as switched off.
    if (!smart_search_on_now()) return true;
    std::string text = result.error().to_string();
    fail_batch(end, text);
    r_.status_.record_issue(kHelperLabel, text);
    next_ = end;
    return false;
  }
  if (result->size() != n) {
    flush();
    fail_batch(end, "The embedding helper returned " + std::to_string(result->size()) + " vectors for " +
                        std::to_string(n) + " note chunks");
    next_ = end;
    return true;
  }
  std::vector<Result<std::vector<float>>> checked;
  checked.reserve(n);
  for (size_t i = 0; i < n; ++i) checked.push_back(validate_vector(std::move((*result)[i])));
  store_batch(checked);
  next_ = end;
  return true;
}

void SyncRun::ChunkPass::store_batch(std::vector<Result<std::vector<float>>>& checked) {
  auto& pending = r_.plan_.pending;
  const size_t n = checked.size();
  const bool all_valid = std::all_of(checked.begin(), checked.end(), [](const auto& c) { return c.ok(); });
  if (all_valid) {
    std::vector<CachedNoteChunkEmbedding> rows;
    rows.reserve(n);
    // Nothing reads a pending chunk once its row is made.
    for (size_t i = 0; i < n; ++i)
      rows.push_back(stored_chunk(std::move(pending[next_ + i]), make_vector(std::move(*checked[i]))));
    add_to_group(rows);
    return;
  }
  // A batch with a failure is stored chunk by chunk, in order with its failures.
  flush();
  for (size_t i = 0; i < n; ++i) {
    const PendingNoteChunk& p = pending[next_ + i];
    if (!checked[i]) {
      r_.status_.record_note_chunk_failed(p.note_path, checked[i].error().to_string());
      r_.unfinished_.insert(p.note_path);
      r_.count_done();
    } else {
      store_alone(stored_chunk(std::move(pending[next_ + i]), make_vector(std::move(*checked[i]))));
    }
  }
}

void SyncRun::ChunkPass::fail_batch(size_t end, const std::string& text) {
  for (size_t i = next_; i < end; ++i) {
    r_.status_.record_note_chunk_failed(r_.plan_.pending[i].note_path, text);
    r_.unfinished_.insert(r_.plan_.pending[i].note_path);
    r_.count_done();
  }
}

void SyncRun::ChunkPass::store_alone(CachedNoteChunkEmbedding row) {
  std::string note = row.note_path.str();
  if (!store_note_chunk_result(*r_.db_, r_.working_.notes, std::move(row), r_.status_))
    r_.unfinished_.insert(std::move(note));
  r_.count_done();
}

void SyncRun::ChunkPass::flush() {
  const bool committed = writer_.finish();
  if (committed) {
    // One status update for the group; the progress moves row by row.
    for (CachedNoteChunkEmbedding& row : group_) place_note_chunk(r_.working_.notes, std::move(row));
    count_stored_note_chunks(r_.status_, group_.size());
    for (size_t i = 0; i < group_.size(); ++i) r_.count_done();
  } else {
    for (CachedNoteChunkEmbedding& row : group_) store_alone(std::move(row));
  }
  group_.clear();
}

void SyncRun::ChunkPass::add_to_group(std::vector<CachedNoteChunkEmbedding>& rows) {
  std::vector<const CachedNoteChunkEmbedding*> written;
  written.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!smart_search_on_now()) {
      writer_.write(std::move(written));
      flush();
      for (size_t j = i; j < rows.size(); ++j) store_alone(std::move(rows[j]));
      return;
    }
    group_.push_back(std::move(rows[i]));
    written.push_back(&group_.back());
  }
  writer_.write(std::move(written));
}

}  // namespace quillo::embeddings
