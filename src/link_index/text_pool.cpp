/*
 * Stores each distinct text once and gives it a dense id, counted from 0 in order of first
 * arrival. A new text's bytes go into arena blocks, its pointer, length and hash into spans_, and
 * its id into an open-addressed table that lookups probe. Adding a block never moves the earlier
 * ones, so stored pointers stay good as the pool grows.
 */
#include "quillo/link_index/text_pool.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace quillo::link_index {

char* BulkArena::allocate(size_t size) {
  // Rounding up to a multiple of 8 (13 becomes 16) keeps every returned pointer aligned.
  size = (size + 7) & ~size_t{7};
  if (size > left_) {
    // Blocks double up to 4 MiB.
    constexpr size_t kLargest = size_t{4} << 20;
    // A request larger than next_ gets a block of its own size; the tail of the previous block is
    // given up.
    const size_t block = std::max(size, next_);
    blocks_.push_back(std::make_unique_for_overwrite<uint64_t[]>(block / 8));
    free_ = reinterpret_cast<char*>(blocks_.back().get());
    left_ = block;
    next_ = std::min(kLargest, next_ * 2);
  }
  char* p = free_;
  free_ += size;
  left_ -= size;
  return p;
}

uint32_t TextPool::hash_of(std::string_view text) {
  const uint64_t h = std::hash<std::string_view>{}(text);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

size_t TextPool::slot_of(std::string_view text, uint32_t hash) const {
  // Masking replaces modulo because table sizes are powers of two; the table must not be empty.
  const size_t mask = table_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = table_[i];
    if (slot == kEmpty) return i;
    // Only a slot of the same hash needs its text read.
    if (static_cast<uint32_t>(slot >> 32) != hash) continue;
    const Span& s = spans_[static_cast<Id>(slot)];
    if (std::string_view(s.data, s.size) == text) return i;
  }
}

// With 512 texts held, the next intern() needs 1026 slots, so 1024 becomes 2048.
void TextPool::grow_table() {
  std::vector<uint64_t> table(table_.empty() ? 1024 : table_.size() * 2, kEmpty);
  const size_t mask = table.size() - 1;
  for (Id id = 0; id < spans_.size(); ++id) {
    size_t i = spans_[id].hash & mask;
    while (table[i] != kEmpty) i = (i + 1) & mask;
    table[i] = slot_for(spans_[id].hash, id);
  }
  table_ = std::move(table);
}

TextPool::Id TextPool::intern(std::string_view text) { return intern(text, hash_of(text)); }

TextPool::Id TextPool::intern(std::string_view text, uint32_t hash) {
  // Kept at most half full, so that probe runs stay short.
  if ((spans_.size() + 1) * 2 > table_.size()) grow_table();
  // Looked up after growing, which moves entries to other slots.
  const size_t slot = slot_of(text, hash);
  if (table_[slot] != kEmpty) return static_cast<Id>(table_[slot]);
  char* stored = texts_.allocate(text.size());
  std::copy(text.begin(), text.end(), stored);
  const Id id = static_cast<Id>(spans_.size());
  spans_.push_back(Span{stored, static_cast<uint32_t>(text.size()), hash});
  table_[slot] = slot_for(hash, id);
  return id;
}

TextPool::Id TextPool::find(std::string_view text) const {
  if (table_.empty()) return kNone;
  const uint64_t slot = table_[slot_of(text, hash_of(text))];
  return slot == kEmpty ? kNone : static_cast<Id>(slot);
}

}  // namespace quillo::link_index
