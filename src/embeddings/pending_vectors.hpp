#pragma once
// The cache load's vector check, on a thread of its own.

#include "load_memory.hpp"

#include "quillo/base/error.hpp"
#include "quillo/embeddings/cache.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillo::embeddings {

// Vectors copied from their blobs while the rows are read and checked (and scaled in place) on
// another thread meanwhile, in batches, so that the load waits only for the last batch. The same
// thread runs the load's steps that need not hold up the reading (then()), in the order given, so
// that the reading thread only reads and copies. A failure names the vector's column and its row
// by `prefix` and the row's path.
class PendingVectors {
 public:
  // `large`: the load is known to be large (see VectorBlocks).
  PendingVectors(int column, const char* prefix, bool large = false)
      : column_(column), prefix_(prefix), blocks_(large) {}
  PendingVectors(const PendingVectors&) = delete;
  PendingVectors& operator=(const PendingVectors&) = delete;
  ~PendingVectors() { finish(); }

  // The blob's values in the load's vector blocks, to be checked. A blob of any other length
  // than a vector's fails here with the check's text, named by `path`.
  Result<EmbeddingVector> add(std::string_view blob, std::string_view path);

  // Runs `step` on the checking thread after every step given before. What it touches belongs to
  // that thread until check() returns. A step that throws ends the steps; check() throws it again.
  void then(std::function<void()> step);

  // Checks every vector added and runs every step; the conversion failure of the first vector that
  // fails, in row order, named by `path_of(row)` (rows counted from 0 as added), which runs after
  // every step.
  Status check(const std::function<std::string(std::size_t row)>& path_of);

 private:
  struct Batch {
    size_t first = 0;  // the row of rows[0]
    std::vector<float*> rows;
    std::function<void()> step;  // after the rows, when set
  };

  Error failure(std::string_view path, const Error& cause) const;
  void push(Batch batch);
  void hand_over();
  void wake();
  // Checks `rows`, the first of them row `first`, keeping the first failure.
  void check_batch(size_t first, const std::vector<float*>& rows);
  // Checks batches and runs steps until the queue is closed and empty.
  void drain();
  // Hands over the last rows, closes the queue and waits for the checking thread, or checks what
  // is left on this thread where there is none.
  void finish();

  static constexpr size_t kBatch = 512;
  int column_;
  const char* prefix_;
  VectorBlocks blocks_;
  size_t rows_ = 0;                                // rows added
  std::vector<float*> batch_;                      // rows not yet handed over
  std::mutex m_;
  // Moved on, after m_, by every batch and the close; the checking thread sleeps on it when the
  // queue is empty. An atomic's wait rather than a condition variable: a signal on glibc's
  // condition variable can block the reading thread until a waiter woken before has run.
  std::atomic<std::uint32_t> changes_{0};
  std::deque<Batch> queue_;                        // under m_
  bool closed_ = false;                            // under m_
  std::optional<std::pair<size_t, Error>> bad_;    // under m_: the first failing row checked
  std::exception_ptr step_failed_;                 // under m_
  std::optional<std::thread> checker_;
  bool no_thread_ = false;
};

}  // namespace quillo::embeddings
