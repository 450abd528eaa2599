// The blocks that a large cache load is given, faulted in ahead on threads of their own: no block
// goes to two holders, a load that fails half way or stops early gives back what it took and
// ends the threads, and what it handed out stays as it was written.

#include "embedding_index_fixture.hpp"
#include "../embeddings/load_memory.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace index_test;
using ::testing::HasSubstr;

namespace {

// Threads of this process now.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Threads of this process once those that ended have left: a joined thread is still listed for
// a moment after its join returns, while the kernel finishes its exit. Waits for the count to
// fall to `at_most`, for 10 s at most, so a thread that keeps running is still seen.
size_t threads_after_ending(size_t at_most) {
  for (int i = 0; i < 1000 && thread_count() > at_most; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return thread_count();
}

// Vectors taken from blocks, each written with its own number at both ends.
struct Taken {
  std::vector<std::pair<float*, EmbeddingVector>> vectors;

  void take(VectorBlocks& blocks, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto [room, vector] = blocks.add();
      const float mark = float(vectors.size() + 1);
      room.front() = mark;
      room.back() = -mark;
      vectors.emplace_back(room.data(), std::move(vector));
    }
  }
  // Every vector still reads its own number: no other holder wrote over it.
  size_t overwritten() const {
    size_t bad = 0;
    for (size_t i = 0; i < vectors.size(); ++i) {
      const float mark = float(i + 1);
      const auto& v = *vectors[i].second;
      bad += v.front() != mark || v.back() != -mark || v.data() != vectors[i].first;
    }
    return bad;
  }
};

// The rooms of all `holders`, sorted: two that overlap were handed out twice.
size_t overlapping(const std::vector<const Taken*>& holders) {
  // As addresses: rooms of different blocks are not of one array.
  std::vector<uintptr_t> rooms;
  for (const Taken* t : holders)
    for (const auto& [room, vector] : t->vectors) rooms.push_back(reinterpret_cast<uintptr_t>(room));
  std::sort(rooms.begin(), rooms.end());
  size_t twice = 0;
  for (size_t i = 1; i < rooms.size(); ++i) twice += rooms[i] - rooms[i - 1] < kDimensions * sizeof(float);
  return twice;
}

constexpr size_t kBlock = VectorBlocks::kVectorsPerBlock;

}  // namespace

// Two loads at once, while one of them has the prefault: the blocks of the free list, of the
// prefault's threads and of the system each go to one holder, and again once the first round's
// blocks came back to the free list.
TEST(BlockPrefault, NoBlockIsHandedOutTwice) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Taken first, second;
    {
      BlockPrefault prefault(32);
      VectorBlocks a(true), b(true);
      std::thread other([&] { second.take(b, 12 * kBlock); });
      first.take(a, 12 * kBlock);
      other.join();
    }
    EXPECT_EQ(overlapping({&first, &second}), 0u);
    EXPECT_EQ(first.overwritten(), 0u);
    EXPECT_EQ(second.overwritten(), 0u);
  }
}

// A load that stops after a few blocks while the threads still fault blocks in: its end waits for
// them and gives back what nobody took; what the load took stays its own, and a later load that
// takes blocks (from the free list or fresh) never gets one of them.
TEST(BlockPrefault, ACancelledLoadEndsItsThreadsAndKeepsWhatItTook) {
  const size_t threads_before = thread_count();
  Taken kept;
  {
    VectorBlocks blocks(true);
    BlockPrefault prefault(64);
    kept.take(blocks, 3 * kBlock + 1);
  }
  EXPECT_LE(threads_after_ending(threads_before), threads_before);
  Taken later;
  {
    VectorBlocks blocks(true);
    BlockPrefault prefault(8);
    later.take(blocks, 8 * kBlock);
  }
  EXPECT_EQ(overlapping({&kept, &later}), 0u);
  EXPECT_EQ(kept.overwritten(), 0u);
  EXPECT_EQ(later.overwritten(), 0u);
  EXPECT_LE(threads_after_ending(threads_before), threads_before);
}

using BlockPrefaultLoad = SmartSearchHome;

// A load of a large database (its blocks faulted in ahead) that fails half way at an invalid
// vector: it reports that row, its threads end, and the next load, given the blocks it left,
// holds every row with its own vector.
TEST_F(BlockPrefaultLoad, AFailedLoadHalfWayGivesBackWhatItTook) {
  auto db = writer();
  constexpr int kRows = 3000;  // 12 MiB of vectors: a large load
  {
    auto tx = sqlite::Transaction::begin_deferred(db);
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < kRows; ++i)
      ASSERT_TRUE(upsert_note_chunk_embedding(db, chunk("/v/n" + std::to_string(i) + ".md", 0, 1, axis(1 + i % 1000)))
                      .ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  raw(db, "UPDATE note_chunk_embeddings SET vector = zeroblob(4096) WHERE note_path = '/v/n1500.md'");
  const size_t threads_before = thread_count();
  auto failed = load_cached_embeddings_snapshot(db);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().to_string(), HasSubstr("Invalid note chunk vector for /v/n1500.md"));
  EXPECT_LE(threads_after_ending(threads_before), threads_before);

  raw(db, "DELETE FROM note_chunk_embeddings WHERE note_path = '/v/n1500.md'");
  auto loaded = load_cached_embeddings_snapshot(db);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->note_chunk_count(), size_t(kRows - 1));
  size_t wrong = 0;
  for (const auto& [path, chunks] : loaded->notes) {
    const int i = std::stoi(path.substr(4));
    const auto& v = *chunks.at(0).vector;
    wrong += v[1 + i % 1000] != 1.0f;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_LE(threads_after_ending(threads_before), threads_before);
}

namespace {

// The bytes of address space this process has mapped now.
size_t mapped_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return size_t(std::stoull(line.substr(7))) * 1024;
  return 0;
}

}  // namespace

// The prefault may make far more blocks than a load takes; the room of every block it never made
// goes back to the system when it ends, as do the blocks it made and nobody took.
TEST(BlockPrefault, WhatItNeverMadeGoesBackToTheSystem) {
  constexpr size_t kBlocks = 256;  // 512 MiB of room
  constexpr size_t kBlockBytes = kBlock * kDimensions * sizeof(float);
  Taken kept;
  VectorBlocks blocks(true);
  size_t before = 0, during = 0;
  {
    BlockPrefault prefault(kBlocks);
    before = mapped_bytes();  // the prefault's room is mapped from its start
    kept.take(blocks, kBlock + 1);
    during = mapped_bytes();
  }
  const size_t after = mapped_bytes();
  ASSERT_GT(before, 0u);
  EXPECT_GE(during, before);
  // What the load took and the threads' stacks (kept by the C library for later threads) at most.
  EXPECT_LT(after + (kBlocks / 2) * kBlockBytes, before) << "mapped before " << before << ", after " << after;
  EXPECT_EQ(kept.overwritten(), 0u);
}
