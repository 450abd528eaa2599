#pragma once
// The system-specific part of loading weights: positioned reads and a map of a file, and memory
// for the weights on huge pages. In a virtual machine the first touch of every 4 KiB page, mapped
// from a file or freshly allocated, costs far more than copying its bytes: weights that need
// converting are read with the kernel's own copy into a few large pages; weights already of the
// wanted type view the file's pages in the page cache, which need no fresh memory at all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"
#include "tensor/aten.hpp"

namespace quillo::pplx::tensor {

// A file opened for reading; reads at any offset from any thread.
class FileReader {
 public:
  // "opening {}" (the path) over the system's error; only regular files.
  static Result<FileReader> open(const std::string& path);

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }  // when opened
  uint64_t current_size() const;
  // Exactly `n` bytes at `offset` into `out`: a failed or short read (the file changed) is an
  // error naming the file.
  Status read(void* out, size_t n, uint64_t offset) const;
  // The file mapped whole, private and writable (a write lands in a copy of its own), kept
  // alive by every holder; null when the system refuses or the file is empty.
  const std::shared_ptr<uint8_t>& map() const { return map_; }

 private:
  std::string path_;
  fs::UniqueFd fd_;
  uint64_t size_ = 0;
  std::shared_ptr<uint8_t> map_;
};

// Makes the pages of [begin, end) of a file map resident (page table entries only; the pages
// are the page cache's), in pieces on the pool.
void populate(const uint8_t* begin, const uint8_t* end);

// Storage for weights that live as long as the model: tensors are laid out one after another in
// large regions backed by huge pages where the system grants them (a few hundred faults for the
// whole model instead of hundreds of thousands), 64-byte aligned. A region is released with the
// last tensor in it. Not thread-safe: one loader takes from it.
class WeightArena {
 public:
  WeightArena() = default;
  WeightArena(const WeightArena&) = delete;
  WeightArena& operator=(const WeightArena&) = delete;

  // Uninitialised; falls back to the library's allocator when the system refuses a region.
  at::Tensor empty(at::IntArrayRef shape, at::ScalarType type);

 private:
  struct Region;
  std::shared_ptr<Region> region_;
  size_t used_ = 0;
};

}  // namespace quillo::pplx::tensor
