#include "pending_vectors.hpp"

#include "index_db.hpp"
#include "index_db_internal.hpp"
#include "quillo/smart_search_switch/switch.hpp"

#include <system_error>

namespace quillo::embeddings {
namespace {

// Checks `rows` (kDimensions values each) and scales them in place; the position of the first
// that fails, with its failure. The squares of several vectors are summed side by side, each in
// index order as the vector check sums them: one sum waits on each addition, several do not.
std::optional<std::pair<size_t, Error>> check_rows(const std::vector<float*>& rows) {
  constexpr size_t kSide = 8;
  size_t i = 0;
  for (; i + kSide <= rows.size(); i += kSide) {
    double sums[kSide] = {};
    for (size_t j = 0; j < kDimensions; ++j)
      for (size_t k = 0; k < kSide; ++k) {
        double x = rows[i + k][j];
        sums[k] += x * x;
      }
    for (size_t k = 0; k < kSide; ++k)
      if (Status checked = finish_vector_check({rows[i + k], kDimensions}, sums[k]); !checked)
        return std::pair(i + k, std::move(checked).error());
  }
  for (; i < rows.size(); ++i)
    if (Status checked = validate_vector_in_place({rows[i], kDimensions}); !checked)
      return std::pair(i, std::move(checked).error());
  return std::nullopt;
}

}  // namespace

Result<EmbeddingVector> PendingVectors::add(std::string_view blob, const std::string& path) {
  if (blob.size() != kDimensions * sizeof(float))
    return failure(path, decode_vector_blob(blob).error());  // fails on the length alone
  auto [room, vector] = blocks_.add();
  index_sql::copy_values(blob, room);
  paths_.push_back(nullptr);
  batch_.push_back(room.data());
  if (batch_.size() == kBatch) hand_over();
  return std::move(vector);
}

Status PendingVectors::check() {
  finish();
  if (!bad_) return {};
  const std::string* path = paths_[bad_->first];
  return failure(path ? *path : unkept_path_, bad_->second);
}

Error PendingVectors::failure(const std::string& path, const Error& cause) const {
  return index_sql::conversion_failure(column_, prefix_ + path, cause);
}

void PendingVectors::hand_over() {
  Batch batch{paths_.size() - batch_.size(), std::move(batch_)};
  batch_ = {};
  batch_.reserve(kBatch);
  {
    std::lock_guard l(m_);
    queue_.push_back(std::move(batch));
  }
  cv_.notify_one();
  if (!checker_ && !no_thread_) {
    try {
      checker_.emplace([this] { drain(); });
    } catch (const std::system_error&) {
      no_thread_ = true;  // the reading thread checks everything at the end
    }
  }
}

void PendingVectors::drain() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto bad = check_rows(batch.rows)) {
      std::lock_guard l(m_);
      if (!bad_ || batch.first + bad->first < bad_->first) bad_.emplace(batch.first + bad->first, std::move(bad->second));
    }
  }
}

void PendingVectors::finish() {
  if (!batch_.empty()) hand_over();
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  cv_.notify_all();
  drain();
  if (checker_) {
    checker_->join();
    checker_.reset();
  }
}

}  // namespace quillo::embeddings
