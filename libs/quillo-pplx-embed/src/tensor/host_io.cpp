/*
 * Gives access to a regular file through both a private mapping and positioned reads, faults
 * address ranges into memory ahead of use, and carves tensors out of large anonymous regions. A
 * reader stays usable when mapping fails, since reads go through the descriptor. Arena tensors
 * share ownership of the region they lie in, so memory is unmapped only when the last holder lets
 * go.
 */
#include "tensor/host_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "quillo/base/fs.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx::tensor {

Result<FileReader> FileReader::open(const std::string& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno).context("opening " + path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return os_error(errno).context("opening " + path);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file").context("opening " + path);
  FileReader r;
  r.path_ = path;
  r.fd_ = std::move(fd);
  r.size_ = uint64_t(st.st_size);
  if (r.size_ > 0) {
    const size_t n = size_t(r.size_);
    // A private mapping may be writable over a read-only descriptor: writes land in copied pages
    // and never reach the file.
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE, r.fd_.get(), 0);
    // A failed mapping is not an error; map_ stays null, as it does for an empty file.
    if (p != MAP_FAILED) r.map_ = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [n](uint8_t* q) { munmap(q, n); });
  }
  return r;
}

// Asks the system afresh, so it can differ from the size_ recorded at opening; a failed query
// gives 0.
uint64_t FileReader::current_size() const {
  struct stat st {};
  return fstat(fd_.get(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

Status FileReader::read(void* out, size_t n, uint64_t offset) const {
  auto got = fs::read_full_at(fd_.get(), std::span<char>(static_cast<char*>(out), n), offset);
  if (!got) return std::move(got).error().context("reading " + path_);
  if (*got < n) return Error("the file ends early").context("reading " + path_);
  return {};
}

// Rounds outward to whole pages, which madvise needs: with 4096-byte pages, 5000 to 9000 becomes
// 4096 to 12288. The range is then shared out in 4 MiB pieces.
void populate(const uint8_t* begin, const uint8_t* end) {
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  constexpr uintptr_t kPiece = uintptr_t(4) << 20;
  const uintptr_t lo = reinterpret_cast<uintptr_t>(begin) / page * page;
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(end) + page - 1) / page * page;
  if (hi <= lo) return;
  parallel_tasks(int64_t((hi - lo + kPiece - 1) / kPiece), [&](int64_t piece) {
    const uintptr_t a = lo + uintptr_t(piece) * kPiece, b = std::min(hi, a + kPiece);
#ifdef MADV_POPULATE_READ
    // EINVAL means the kernel does not know this advice, so only then are pages touched by hand;
    // after other errors the piece is left to fault in on use.
    if (madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_READ) == 0 || errno != EINVAL) return;
#endif
    // Older systems: touch a byte of every page.
    volatile uint8_t sink = 0;
    for (uintptr_t q = a; q < b; q += page) sink = sink + *reinterpret_cast<const volatile uint8_t*>(q);
  });
}

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kRegionBytes = size_t(256) << 20;  // address space only: untouched pages cost nothing
constexpr size_t kAlign = 64;

}  // namespace

struct WeightArena::Region {
  uint8_t* start = nullptr;
  size_t size = 0;
  Region(uint8_t* s, size_t n) : start(s), size(n) {}
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() { munmap(start, size); }

  // A region of at least `bytes`, starting on a huge page and marked for huge pages before any
  // page of it is touched; null when the system refuses.
  static std::shared_ptr<Region> map(size_t bytes) {
    // For 3 MiB, size is 4 MiB and 6 MiB are mapped; if base lies 0.5 MiB past a boundary, 1.5 MiB
    // is trimmed in front and 0.5 MiB behind.
    const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // Over-map by one huge page so the start can be aligned to one.
    void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(raw);
    auto* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) / kHugePage * kHugePage);
    if (start > base) munmap(base, size_t(start - base));
    auto* end = base + size + kHugePage;
    if (end > start + size) munmap(start + size, size_t(end - (start + size)));
#ifdef MADV_HUGEPAGE
    madvise(start, size, MADV_HUGEPAGE);  // a refusal leaves ordinary pages
#endif
    return std::make_shared<Region>(start, size);
  }
};

at::Tensor WeightArena::empty(at::IntArrayRef shape, at::ScalarType type) {
  int64_t count = 1;
  for (auto d : shape) count *= d;
  const size_t bytes = std::max<size_t>(size_t(count) * c10::elementSize(type), 1);
  // Keeps each start 64-byte aligned: 400 bytes take 448, and an empty tensor still takes 64.
  const size_t need = (bytes + kAlign - 1) / kAlign * kAlign;
  std::shared_ptr<Region> region;
  size_t at = 0;
  if (need > kRegionBytes / 4) {
    region = Region::map(need);  // a large tensor gets a region of its own; the open one stays
  } else {
    if (!region_ || used_ + need > region_->size) {
      // The full region lives on through its tensors. If mapping fails, region_ is null and the
      // next small request tries again.
      region_ = Region::map(kRegionBytes);
      used_ = 0;
    }
    region = region_;
    at = used_;
    if (region) used_ += need;
  }
  if (!region) return at::empty(shape, at::TensorOptions().dtype(type));
  uint8_t* data = region->start + at;
  // The deleter frees nothing itself; its captured pointer keeps the region mapped while the
  // tensor's storage exists, even after the arena is gone.
  return at::from_blob(
      data, shape, [keep = std::move(region)](void*) {}, at::TensorOptions().dtype(type));
}

}  // namespace quillo::pplx::tensor
