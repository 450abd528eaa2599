#pragma once
// Storage for the texts of the link and tag indexes: an arena for data filled in bulk and kept,
// and a pool that stores each text once and names it by number.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quillo::link_index {

// Memory for data that is filled in bulk and kept: blocks from the heap, handed out in order and
// given back all at once when the arena goes. Blocks grow as it fills, so that a small index
// takes little and a large one makes few allocations.
class BulkArena {
 public:
  BulkArena() = default;
  BulkArena(BulkArena&&) noexcept = default;
  BulkArena& operator=(BulkArena&&) noexcept = default;
  // `size` bytes, 8-byte aligned.
  char* allocate(size_t size);

 private:
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
  size_t next_ = 64 * 1024;
};

// Texts stored once each, named by number in the order they were first seen. Numbers and the
// views `text` gives stay valid for the pool's life; nothing is ever taken out. Reading from
// several threads at once is safe while nobody interns.
class TextPool {
 public:
  using Id = uint32_t;
  static constexpr Id kNone = UINT32_MAX;
  TextPool() = default;
  TextPool(TextPool&&) noexcept = default;
  TextPool& operator=(TextPool&&) noexcept = default;
  Id intern(std::string_view text);
  // The same for a text whose `hash_of` was made already.
  Id intern(std::string_view text, uint32_t hash);
  Id find(std::string_view text) const;  // kNone when absent
  static uint32_t hash_of(std::string_view text);
  std::string_view text(Id id) const { return {spans_[id].data, spans_[id].size}; }
  size_t size() const { return spans_.size(); }

 private:
  struct Span {
    const char* data;
    uint32_t size;
    uint32_t hash;
  };
  // A used slot holds its text's hash beside its number, so that a probe passes the slots of
  // other hashes without reading their texts' spans.
  static constexpr uint64_t kEmpty = UINT64_MAX;
  static uint64_t slot_for(uint32_t hash, Id id) { return uint64_t{hash} << 32 | id; }
  size_t slot_of(std::string_view text, uint32_t hash) const;
  void grow_table();

  BulkArena texts_;             // never moved
  std::vector<Span> spans_;      // by id
  std::vector<uint64_t> table_;  // open addressing by hash, kEmpty when empty; a power of two long
};

}  // namespace quillo::link_index
