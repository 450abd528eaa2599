#pragma once
// A run's per-note steps over its entries: the notes that need reading are read (and whatever
// else depends only on the note) on the workers, while this thread visits every entry in run
// order, as if it had read each itself when it came to it.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "quillo/base/parallel.hpp"

namespace quillo::embeddings {

// Calls `visit(i, made)` for every entry index i below `n` in order on this thread. For the
// indices in `picked` (increasing) `made` points at `produce(i)`'s result, computed on the
// workers; for the others it is null, and `visit` computes the result itself if it turns out to
// need one. The workers run at most `window` notes ahead, and a result is freed once visited.
// No more picked notes than one worker's run of `grain` are all visited with null, on this
// thread: the workers would not share them out, and a thread is not worth starting.
template <class Made, class Produce, class Visit>
void visit_entries_in_order(size_t n, const std::vector<size_t>& picked, Produce&& produce, Visit&& visit,
                            size_t window = 4096, size_t grain = 16) {
  std::vector<std::optional<Made>> made;
  size_t next = 0;
  const bool ahead = picked.size() > grain;
  for (size_t from = 0; ahead && from < picked.size(); from += window) {
    const size_t count = std::min(window, picked.size() - from);
    made.clear();
    made.resize(count);
    parallel::for_each_in_order(
        count, [&](size_t k) { made[k].emplace(produce(picked[from + k])); },
        [&](size_t k) {
          for (const size_t i = picked[from + k]; next < i; ++next) visit(next, static_cast<Made*>(nullptr));
          visit(next++, &*made[k]);
          made[k].reset();
        },
        grain);
  }
  for (; next < n; ++next) visit(next, static_cast<Made*>(nullptr));
}

}  // namespace quillo::embeddings
