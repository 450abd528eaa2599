#pragma once
// Readers of a Smart Search database that load it in loops on connections of their own, each
// load one read transaction held a while longer, as the server's search and `quillo-embed
// search` hold theirs; beside them a monitor samples the size of the database's log.

#include "../embeddings/index_db.hpp"
#include "quillo/test_support/temp.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace index_test {

class LoopingReaders {
 public:
  LoopingReaders(const std::filesystem::path& db_path, int readers) : log_(db_path.string() + "-wal") {
    for (int r = 0; r < readers; ++r)
      threads_.emplace_back([this, db_path, r] {
        quillo::test_support::sleep_ms(r * 7);  // staggered, so that some reader is always inside
        while (!stop_) {
          // A reader may come before the writer made the file.
          std::error_code ec;
          if (!std::filesystem::exists(db_path, ec)) {
            quillo::test_support::sleep_ms(5);
            continue;
          }
          auto db = quillo::embeddings::open_read_only(db_path);
          if (!db.ok()) {
            ++failures_;
            return;
          }
          while (!stop_) {
            auto load = quillo::embeddings::load_cached_embeddings_snapshot(*db);
            if (!load.ok()) ++failures_;
            quillo::test_support::sleep_ms(20);
            ++loads_;
          }
        }
      });
    threads_.emplace_back([this] {
      while (!stop_) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(log_, ec);
        if (!ec && size > max_log_) max_log_ = size;
        quillo::test_support::sleep_ms(1);
      }
    });
  }
  ~LoopingReaders() { stop(); }
  LoopingReaders(const LoopingReaders&) = delete;
  LoopingReaders& operator=(const LoopingReaders&) = delete;

  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  uintmax_t max_log() const { return max_log_; }
  int failures() const { return failures_; }
  int loads() const { return loads_; }

 private:
  std::filesystem::path log_;
  std::atomic<bool> stop_{false};
  std::atomic<uintmax_t> max_log_{0};
  std::atomic<int> failures_{0}, loads_{0};
  std::vector<std::thread> threads_;
};

// How many rows of note chunks the database file holds by itself, read from a copy of it made
// without its log.
inline int64_t chunk_rows_in_file_alone(const std::filesystem::path& db_path) {
  const auto copy = db_path.parent_path() / "alone.sqlite3";
  std::filesystem::copy_file(db_path, copy, std::filesystem::copy_options::overwrite_existing);
  auto db = quillo::embeddings::open_read_only(copy);
  if (!db.ok()) return -1;
  auto st = db->prepare("SELECT count(*) FROM note_chunk_embeddings");
  if (!st.ok()) return -1;
  auto row = st->step();
  if (!row.ok() || !*row) return -1;
  return st->column_int64(0);
}

}  // namespace index_test
