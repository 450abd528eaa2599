#include "load_memory.hpp"

#include "quillo/base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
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

// Asks for huge pages over `bytes` from `block`; advice only, and nothing where the system has none.
void advise_huge_pages(void* block, std::size_t bytes = kBlockBytes) {
#if defined(QUILLO_VECTOR_PAGES_MMAP) && defined(MADV_HUGEPAGE)
  (void)::madvise(block, bytes, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

#ifdef QUILLO_VECTOR_PAGES_MMAP
// Fresh memory of `bytes` aligned to kHugePage, or null.
char* map_aligned(std::size_t bytes) {
  // Mapped with one huge page more than needed, then cut down to the aligned part.
  if (bytes > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t span = bytes + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<char*>(raw);
  auto* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > start) ::munmap(start, std::size_t(aligned - start));
  if (char* end = aligned + bytes; end < start + span) ::munmap(end, std::size_t(start + span - end));
  return aligned;
}
#endif

// Fresh memory of kBlockBytes aligned to kHugePage, or null.
void* map_block() {
#ifdef QUILLO_VECTOR_PAGES_MMAP
  return map_aligned(kBlockBytes);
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
  bool empty() {
    std::lock_guard l(m_);
    return blocks_.empty();
  }

 private:
  std::mutex m_;
  std::vector<void*> blocks_;
};

FreeBlocks& free_blocks() {
  static FreeBlocks* blocks = new FreeBlocks;  // never destroyed: vectors may outlive static destruction
  return *blocks;
}

// Writes every page of a fresh block once, so that the system backs it now.
void fault_in(void* block) {
  constexpr std::size_t kSmallPage = 4096;  // the smallest page of any system we run on
  auto* bytes = static_cast<volatile char*>(block);
  for (std::size_t at = 0; at < kBlockBytes; at += kSmallPage) bytes[at] = 0;  // fresh memory reads 0
}

void* take_prefaulted();

// A block from the free list (as it was advised when made), one faulted in ahead, or the system.
void* take_block(bool huge) {
  void* memory = free_blocks().take();
  if (!memory) memory = take_prefaulted();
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

}  // namespace

struct BlockPrefault::State {
  // Blocks kept faulted in ahead of what is taken, for each thread.
  static constexpr std::size_t kAheadPerThread = 4;
  static constexpr unsigned kMostThreads = 4;

  std::mutex m;
  std::atomic<std::uint32_t> changes{0};  // moved on, after m, by every change a thread may wait for
  std::vector<void*> ready;     // faulted in, not taken
  std::size_t to_make = 0;      // blocks it may still start
  std::size_t making = 0;       // blocks being faulted in now
  std::size_t ahead = 0;        // ready + making at most
  bool pool_dry = false;        // the free list ran out: the load wants fresh blocks
  bool stopping = false;
  std::vector<std::thread> threads;

  // The blocks it may make, mapped and advised at once before the threads start, so that while the
  // load runs they only fault pages in: a mapping, an unmapping or advice takes the process's
  // memory map lock for writing, which stalls the reading thread's own heap growth behind it.
  char* reserved = nullptr;
  std::size_t reserved_blocks = 0;
  std::size_t next_block = 0;   // the next reserved block to make

  void reserve(std::size_t blocks) {
#ifdef QUILLO_VECTOR_PAGES_MMAP
    if (blocks == 0 || blocks > SIZE_MAX / kBlockBytes) return;
    char* aligned = map_aligned(blocks * kBlockBytes);
    if (!aligned) return;  // each block is mapped on its own instead
    advise_huge_pages(aligned, blocks * kBlockBytes);
    reserved = aligned;
    reserved_blocks = blocks;
#else
    (void)blocks;
#endif
  }

  // Under m: the next reserved block, or null when they are all made.
  void* next_reserved() {
    if (next_block == reserved_blocks) return nullptr;
    return reserved + kBlockBytes * next_block++;
  }

  // Waits for `changes` to move on from `seen`, read under m after a look that found nothing to do.
  // An atomic's wait rather than a condition variable: a signal on glibc's condition variable can
  // block the load's thread until a waiter that was woken before has run.
  void work() {
    std::unique_lock l(m);
    for (;;) {
      if (!stopping && !(pool_dry && to_make > 0 && ready.size() + making < ahead)) {
        const std::uint32_t seen = changes.load();
        l.unlock();
        changes.wait(seen);
        l.lock();
        continue;
      }
      if (stopping) return;
      --to_make;
      ++making;
      void* block = next_reserved();
      l.unlock();
      if (!block && (block = map_block())) advise_huge_pages(block);
      if (block) fault_in(block);
      l.lock();
      --making;
      if (!block) to_make = 0;  // the system has no more: the load asks it itself and fails there
      else ready.push_back(block);
    }
  }

  // Called when the free list is empty.
  void* take() {
    void* block = nullptr;
    bool first = false;
    {
      std::lock_guard l(m);
      first = !std::exchange(pool_dry, true);
      if (!first && ready.empty()) return nullptr;  // nothing a thread waits for has changed
      if (!ready.empty()) {
        block = ready.back();
        ready.pop_back();
      }
    }
    changes.fetch_add(1);
    if (first) changes.notify_all();
    else changes.notify_one();
    return block;
  }

  void wake_all() {
    changes.fetch_add(1);
    changes.notify_all();
  }

  // Stops the threads and hands back what they made and nobody took.
  void stop() {
    {
      std::lock_guard l(m);
      stopping = true;
    }
    wake_all();
    for (std::thread& t : threads) t.join();
    for (void* block : ready) unmap_block(block);
    ready.clear();
#ifdef QUILLO_VECTOR_PAGES_MMAP
    if (next_block < reserved_blocks)  // the reserved blocks never made
      ::munmap(reserved + kBlockBytes * next_block, kBlockBytes * (reserved_blocks - next_block));
#endif
    next_block = reserved_blocks;
  }
};

namespace {

// The load's prefault while one runs; taken blocks come from it under this lock, so that it
// cannot end halfway through a take.
std::mutex active_prefault_m;
BlockPrefault::State* active_prefault = nullptr;

void* take_prefaulted() {
  std::lock_guard l(active_prefault_m);
  return active_prefault ? active_prefault->take() : nullptr;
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

BlockPrefault::BlockPrefault(std::size_t blocks_at_most) {
  if (blocks_at_most == 0) return;
  const unsigned cores = parallel::worker_count();
  // The load reads on one core and checks on another; the rest, up to a few, fault in.
  const unsigned threads = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, State::kMostThreads);
  auto state = std::make_unique<State>();
  state->to_make = blocks_at_most;
  state->ahead = State::kAheadPerThread * threads;
  state->ready.reserve(state->ahead);  // the threads never grow it
  state->threads.reserve(threads);
  state->pool_dry = free_blocks().empty();  // a later load first takes what earlier ones left
  {
    std::lock_guard l(active_prefault_m);
    if (active_prefault) return;
    active_prefault = state.get();
  }
  state->reserve(blocks_at_most);
  state_ = std::move(state);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      state_->threads.emplace_back([s = state_.get()] { s->work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: the load faults its blocks in itself
    }
  }
}

BlockPrefault::~BlockPrefault() {
  if (!state_) return;
  {
    std::lock_guard l(active_prefault_m);
    active_prefault = nullptr;
  }
  state_->stop();
}

std::size_t BlockPrefault::blocks_for_database(std::size_t bytes) {
  const std::size_t blocks = bytes / kBlockBytes;
  return blocks + blocks / 8 + 2;
}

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

LoadArena::~LoadArena() {
  for (void* block : blocks_) give_block(block);
}

void* LoadArena::allocate(std::size_t bytes, std::size_t align) {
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

bool LoadArena::owns(const void* p) const noexcept {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), p, std::less<const void*>());
  if (it == blocks_.begin()) return false;
  const char* start = static_cast<const char*>(*(it - 1));
  return std::less_equal<const void*>()(start, p) && std::less<const void*>()(p, start + kBlockBytes);
}

void* LoadMemory::allocate(std::size_t bytes, std::size_t align) const {
  if (arena_)
    if (void* p = arena_->allocate(bytes, align)) return p;
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t(align));
  return ::operator new(bytes);
}

void LoadMemory::deallocate(void* p, std::size_t bytes, std::size_t align) const noexcept {
  if (arena_ && arena_->owns(p)) return;  // goes with the arena
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) ::operator delete(p, bytes, std::align_val_t(align));
  else ::operator delete(p, bytes);
}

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
