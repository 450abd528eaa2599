#include "vector_block.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <new>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define QUILLO_VECTOR_PAGES_MMAP 1
#endif

namespace quillo::embeddings {
namespace {

constexpr std::size_t kBlockBytes = VectorBlocks::kVectorsPerBlock * kDimensions * sizeof(float);
constexpr std::size_t kHugePage = std::size_t(2) << 20;  // the x86-64 and arm64 huge page
static_assert(kBlockBytes % kHugePage == 0);
static_assert(std::is_trivially_destructible_v<std::span<const float>>);  // views are never destroyed

// Asks for huge pages over a block; advice only, and nothing where the system has none.
void advise_huge_pages(void* block) {
#if defined(QUILLO_VECTOR_PAGES_MMAP) && defined(MADV_HUGEPAGE)
  (void)::madvise(block, kBlockBytes, MADV_HUGEPAGE);
#else
  (void)block;
#endif
}

// Fresh memory of kBlockBytes aligned to kHugePage, or null.
void* map_block() {
#ifdef QUILLO_VECTOR_PAGES_MMAP
  // Mapped with one huge page more than needed, then cut down to the aligned part.
  const std::size_t span = kBlockBytes + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<char*>(raw);
  auto* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > start) ::munmap(start, std::size_t(aligned - start));
  if (char* end = aligned + kBlockBytes; end < start + span) ::munmap(end, std::size_t(start + span - end));
  return aligned;
#else
  return ::operator new(kBlockBytes, std::align_val_t(kHugePage), std::nothrow);
#endif
}

void unmap_block(void* block) {
#ifdef QUILLO_VECTOR_PAGES_MMAP
  ::munmap(block, kBlockBytes);
#else
  ::operator delete(block, std::align_val_t(kHugePage));
#endif
}

// Blocks whose vectors are all gone, kept for the next load as malloc keeps its heap: memory
// handed back to the system and taken again is faulted in afresh, page by page, which costs
// about as much as reading the rows. The list never holds more blocks than were once in use at
// the same time.
class FreeBlocks {
 public:
  void* take() {
    std::lock_guard l(m_);
    if (blocks_.empty()) return nullptr;
    void* block = blocks_.back();
    blocks_.pop_back();
    return block;
  }
  void give(void* block) {
    std::lock_guard l(m_);
    blocks_.push_back(block);
  }

 private:
  std::mutex m_;
  std::vector<void*> blocks_;
};

FreeBlocks& free_blocks() {
  static FreeBlocks* blocks = new FreeBlocks;  // never destroyed: vectors may outlive static destruction
  return *blocks;
}

// A block from the free list (as it was advised when made) or the system.
void* take_block(bool huge) {
  void* memory = free_blocks().take();
  if (!memory) {
    memory = map_block();
    if (!memory) throw std::bad_alloc();
    if (huge) advise_huge_pages(memory);
  }
  return memory;
}

void give_block(void* memory) noexcept {
  try {
    free_blocks().give(memory);
  } catch (...) {
    unmap_block(memory);
  }
}

// One block of kBlockBytes, from the free list or the system; given back to the list when done.
class RawBlock {
 public:
  explicit RawBlock(bool huge) : memory_(take_block(huge)) {}
  RawBlock(const RawBlock&) = delete;
  RawBlock& operator=(const RawBlock&) = delete;
  ~RawBlock() { give_block(memory_); }
  void* memory() const { return memory_; }

 private:
  void* memory_;
};

// Longer texts get storage of their own rather than most of a block.
constexpr std::size_t kLongText = kBlockBytes / 16;

}  // namespace

struct VectorBlocks::Block {
  Block(bool huge, std::shared_ptr<void> view_block, std::span<const float>* room)
      : raw(huge), values(static_cast<float*>(raw.memory())), view_owner(std::move(view_block)), views(room) {}

  RawBlock raw;
  float* values;
  std::shared_ptr<void> view_owner;  // holds `views`
  std::span<const float>* views;     // kVectorsPerBlock of them
};

struct TextBlocks::Block {
  explicit Block(bool huge) : raw(huge), bytes(static_cast<char*>(raw.memory())) {}

  RawBlock raw;
  char* bytes;
};

ChunkArena::~ChunkArena() {
  for (void* block : blocks_) give_block(block);
}

void* ChunkArena::allocate(std::size_t bytes, std::size_t align) {
  if (sealed_ || bytes > kLongText) return nullptr;
  std::size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (!next_ || left_ < bytes + pad) {
    void* block = take_block(large_ || !blocks_.empty());
    try {
      blocks_.insert(std::upper_bound(blocks_.begin(), blocks_.end(), block, std::less<void*>()), block);
    } catch (...) {
      give_block(block);
      throw;
    }
    next_ = static_cast<char*>(block);
    left_ = kBlockBytes;
    pad = 0;  // blocks are aligned far beyond any chunk's need
  }
  char* at = next_ + pad;
  next_ = at + bytes;
  left_ -= bytes + pad;
  return at;
}

bool ChunkArena::owns(const void* p) const noexcept {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), p, std::less<const void*>());
  if (it == blocks_.begin()) return false;
  const char* start = static_cast<const char*>(*(it - 1));
  return std::less_equal<const void*>()(start, p) && std::less<const void*>()(p, start + kBlockBytes);
}

void* chunk_arena_allocate(ChunkArena& arena, std::size_t bytes, std::size_t align) {
  return arena.allocate(bytes, align);
}

bool chunk_arena_owns(const ChunkArena& arena, const void* p) noexcept { return arena.owns(p); }

CachedText TextBlocks::add(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kLongText) return CachedText(std::string(text));
  if (!block_ || kBlockBytes - used_ < text.size()) {
    block_ = std::make_shared<Block>(blocks_ > 0);
    ++blocks_;
    used_ = 0;
  }
  char* at = block_->bytes + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return CachedText(block_, at, text.size());
}

std::pair<std::span<float>, EmbeddingVector> VectorBlocks::add() {
  if (!block_ || used_ == kVectorsPerBlock) {
    const bool huge = blocks_ > 0;
    if (views_left_ < kVectorsPerBlock) {
      auto views = std::make_shared<RawBlock>(huge);
      next_views_ = static_cast<std::span<const float>*>(views->memory());
      views_left_ = kBlockBytes / sizeof(std::span<const float>);
      view_block_ = std::move(views);
    }
    block_ = std::make_shared<Block>(huge, view_block_, next_views_);
    next_views_ += kVectorsPerBlock;
    views_left_ -= kVectorsPerBlock;
    ++blocks_;
    used_ = 0;
  }
  std::span<float> room(block_->values + used_ * kDimensions, kDimensions);
  auto* view = new (&block_->views[used_++]) std::span<const float>(room);
  return {room, EmbeddingVector(block_, view)};
}

}  // namespace quillo::embeddings
