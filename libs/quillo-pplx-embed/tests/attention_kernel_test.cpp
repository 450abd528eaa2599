// The F32 attention kernel on raw buffers: the keys end right before an unreadable page, so a
// load past the last key faults instead of reading a neighbour's bytes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tensor/attention.hpp"

namespace quillo::pplx::tensor {
namespace {

// `count` floats whose last one is the last before a PROT_NONE page.
class GuardedFloats {
 public:
  explicit GuardedFloats(size_t count) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t bytes = count * sizeof(float);
    size_ = (bytes + page - 1) / page * page + page;
    base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) return;
    char* guard = static_cast<char*>(base_) + size_ - page;
    if (mprotect(guard, page, PROT_NONE) != 0) return;
    data_ = reinterpret_cast<float*>(guard - bytes);
  }
  ~GuardedFloats() {
    if (base_ != MAP_FAILED) munmap(base_, size_);
  }
  GuardedFloats(const GuardedFloats&) = delete;
  GuardedFloats& operator=(const GuardedFloats&) = delete;
  float* data() const { return data_; }

 private:
  void* base_ = MAP_FAILED;
  size_t size_ = 0;
  float* data_ = nullptr;
};

// Reproducible values in [-2, 2).
float value(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return float(double(state >> 40) / double(1ull << 24) * 4.0 - 2.0);
}

// Key counts that leave a partial block of keys; each ends right at the guard page.
TEST(AttentionKernel, ReadsNoKeyPastTheLast) {
  for (int64_t hd : {16, 32, 64}) {
    if (!attend_f32_supported(hd)) GTEST_SKIP() << "no AVX-512 here";
    for (int64_t keys : {1, 16, 30, 47, 64, 100, 128, 200}) {
      const int64_t rows = 7;
      uint64_t state = uint64_t(hd * 1000 + keys);
      std::vector<float> q(size_t(rows * hd)), out(size_t(rows * hd));
      GuardedFloats kt(size_t(hd * keys)), v(size_t(keys * hd));
      ASSERT_NE(kt.data(), nullptr);
      ASSERT_NE(v.data(), nullptr);
      for (auto& x : q) x = value(state);
      for (int64_t i = 0; i < hd * keys; ++i) kt.data()[i] = value(state);
      for (int64_t i = 0; i < keys * hd; ++i) v.data()[i] = value(state);
      const float scale = float(1.0 / std::sqrt(double(hd)));
      attend_f32_rows(q.data(), hd, kt.data(), keys, v.data(), hd, keys, hd, scale, out.data(), hd, rows);

      for (int64_t r = 0; r < rows; ++r) {
        std::vector<double> s(static_cast<size_t>(keys));
        double max = -INFINITY, sum = 0;
        for (int64_t j = 0; j < keys; ++j) {
          double dot = 0;
          for (int64_t d = 0; d < hd; ++d) dot += double(q[size_t(r * hd + d)]) * kt.data()[d * keys + j];
          s[size_t(j)] = dot * scale;
          max = std::max(max, s[size_t(j)]);
        }
        for (auto& x : s) sum += (x = std::exp(x - max));
        for (int64_t d = 0; d < hd; ++d) {
          double want = 0;
          for (int64_t j = 0; j < keys; ++j) want += s[size_t(j)] / sum * v.data()[j * hd + d];
          EXPECT_NEAR(out[size_t(r * hd + d)], want, 1e-4) << hd << " x " << keys << ", row " << r << ", " << d;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillo::pplx::tensor
