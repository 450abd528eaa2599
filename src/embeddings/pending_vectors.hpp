#pragma once
// The cache load's vector check, on a thread of its own.

#include "vector_block.hpp"

#include "quillo/base/error.hpp"
#include "quillo/embeddings/cache.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillo::embeddings {

// Vectors copied from their blobs while the rows are read and checked (and scaled in place) on
// another thread meanwhile, in batches, so that the load waits only for the last batch. A failure
// names the vector's column and its row by `prefix` and the row's path.
class PendingVectors {
 public:
  // `rows_at_most`: a bound on the rows to come when the load is known to be large (see
  // VectorBlocks), else 0.
  PendingVectors(int column, const char* prefix, std::size_t rows_at_most = 0)
      : column_(column), prefix_(prefix), blocks_(rows_at_most > 0) {
    paths_.reserve(rows_at_most);
  }
  PendingVectors(const PendingVectors&) = delete;
  PendingVectors& operator=(const PendingVectors&) = delete;
  ~PendingVectors() { finish(); }

  // The blob's values in the load's vector blocks, to be checked. A blob of any other length
  // than a vector's fails here with the check's text. The row's path is bound to the vector
  // only after the row is kept.
  Result<EmbeddingVector> add(std::string_view blob, std::string_view path);

  // The last vector added belongs to the row kept under `path`, which outlives the check.
  void name_last(const std::string* path) { paths_.back() = path; }
  // The last vector added belongs to a row that was not kept.
  void name_last(std::string path) { unkept_path_ = std::move(path); }

  // Checks every vector added; the conversion failure of the first that fails, in row order.
  Status check();

 private:
  struct Batch {
    size_t first;  // the row of rows[0]
    std::vector<float*> rows;
  };

  Error failure(std::string_view path, const Error& cause) const;
  void hand_over();
  // Checks batches until the queue is closed and empty.
  void drain();
  // Hands over the last rows, closes the queue, checks what is left on this thread and waits for
  // the checking thread.
  void finish();

  static constexpr size_t kBatch = 512;
  int column_;
  const char* prefix_;
  VectorBlocks blocks_;
  std::vector<const std::string*> paths_;  // each row's kept path, or null for the row not kept
  std::string unkept_path_;
  std::vector<float*> batch_;              // rows not yet handed over
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;                        // under m_
  bool closed_ = false;                            // under m_
  std::optional<std::pair<size_t, Error>> bad_;    // under m_: the first failing row checked
  std::optional<std::thread> checker_;
  bool no_thread_ = false;
};

}  // namespace quillo::embeddings
