#pragma once
// How the scan reads the next group of vectors ahead while it scores the current one: the next
// group's rows one after the other, W lines a step, into the second-level cache only. Memory then
// sees each thread read forward, as a plain copy does, rather than W streams side by side; and a
// group is W rows of up to 4 KiB, more than the first level holds, so lines fetched there a group
// ahead were pushed out again before their turn (a third slower on two cores).

#include <cstddef>

namespace quillo::embeddings {

template <int W>
class GroupReadAhead {
 public:
  static constexpr std::size_t kLineFloats = 64 / sizeof(float);

  // `next` holds the W row pointers of the group to read ahead, or is null for none.
  GroupReadAhead(const float* const* next, std::size_t dims)
      : next_(next), row_lines_((dims + kLineFloats - 1) / kLineFloats) {}

  // The next W lines; called once per W elements scored.
  inline __attribute__((always_inline)) void step() {
    if (!next_) return;
    for (int i = 0; i < W; ++i) {
      if (row_ < std::size_t(W)) __builtin_prefetch(next_[row_] + line_ * kLineFloats, 0, 2);
      if (++line_ == row_lines_) line_ = 0, ++row_;
    }
  }

 private:
  const float* const* next_;
  std::size_t row_lines_;
  std::size_t row_ = 0, line_ = 0;
};

}  // namespace quillo::embeddings
