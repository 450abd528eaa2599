/*
 * Hands out malloc blocks against a byte budget. Each block's size sits in the 16 bytes before the
 * returned pointer, so release can take it off again.
 */
#include <cstdlib>
#include <cstring>

#include "decoders.hpp"

namespace quillo::images::detail {

void* CountedHeap::allocate(size_t n) {
  if (n > budget - used) return nullptr;
  auto* p = static_cast<uint64_t*>(std::malloc(n + 16));
  if (!p) return nullptr;
  p[0] = n;
  used += n;
  return reinterpret_cast<char*>(p) + 16;
}

void CountedHeap::release(void* block) {
  if (!block) return;
  auto* p = reinterpret_cast<uint64_t*>(static_cast<char*>(block) - 16);
  used -= p[0];
  std::free(p);
}

void* CountedHeap::reallocate(void* block, size_t n) {
  if (!block) return allocate(n);
  const uint64_t old_n = reinterpret_cast<uint64_t*>(static_cast<char*>(block) - 16)[0];
  // Both blocks count until the copy is done: with budget 100, growing 60 to 80 fails and keeps
  // the old block.
  void* fresh = allocate(n);
  if (!fresh) return nullptr;
  std::memcpy(fresh, block, old_n < n ? old_n : n);
  release(block);
  return fresh;
}

}  // namespace quillo::images::detail
