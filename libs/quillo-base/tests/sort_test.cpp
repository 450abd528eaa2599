#include <gtest/gtest.h>

#include "quillo/base/sort.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

using quillo::sorting::radix_sort;
using quillo::sorting::sort_nearly_sorted;

// Sizes on both sides of each sort's switch to another method: the comparison sort of short
// lists, the radix passes, the runs on several cores.
constexpr size_t kSizes[] = {0, 1, 2, 1023, 1024, 5000, 300000};

std::vector<uint64_t> random_numbers(size_t n, uint64_t mask, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(n);
  for (auto& x : v) x = rng() & mask;
  return v;
}

TEST(Sorting, RadixSortOrdersAndKeepsEqualNumbersInOrder) {
  // The masks leave bytes in which all agree (skipped) and many equal numbers.
  for (uint64_t mask : {~uint64_t{0}, uint64_t{0xff00}, uint64_t{0x3}, uint64_t{0}}) {
    for (size_t n : kSizes) {
      std::vector<std::pair<uint64_t, size_t>> v;
      for (uint64_t x : random_numbers(n, mask, 7)) v.emplace_back(x, v.size());
      auto want = v;
      std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      radix_sort(v, [](const std::pair<uint64_t, size_t>& x) { return x.first; });
      ASSERT_EQ(v, want) << "n=" << n << " mask=" << mask;
    }
  }
}

TEST(Sorting, RadixSortWithScratchOfTheCaller) {
  for (size_t n : kSizes) {
    auto v = random_numbers(n, ~uint64_t{0}, 11);
    auto want = v;
    std::sort(want.begin(), want.end());
    std::vector<uint64_t> scratch(3, 42);
    radix_sort(v, scratch);
    ASSERT_EQ(v, want) << "n=" << n;
  }
}

TEST(Sorting, ListsFarFromSortedAreSortedOnAllCores) {
  for (size_t n : kSizes) {
    auto v = random_numbers(n, 0xffff, 13);  // many equal items
    auto want = v;
    std::sort(want.begin(), want.end());
    sort_nearly_sorted(v, std::less<>());
    ASSERT_EQ(v, want) << "n=" << n;
    auto desc = want;
    sort_nearly_sorted(desc, std::greater<>());
    ASSERT_TRUE(std::is_sorted(desc.begin(), desc.end(), std::greater<>())) << "n=" << n;
  }
}

TEST(Sorting, NearlySortedListsFewOrManyOutOfPlace) {
  // Items out of place: none, a few (merged back in), most (sorted outright).
  for (size_t every : {size_t{0}, size_t{1000}, size_t{2}}) {
    for (size_t n : kSizes) {
      std::vector<uint64_t> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = 2 * i;
      std::mt19937_64 rng(17);
      if (every)
        for (size_t i = 0; i < n; i += every) v[i] = rng() % (2 * n + 1);
      auto want = v;
      std::sort(want.begin(), want.end());
      sort_nearly_sorted(v, std::less<>());
      ASSERT_EQ(v, want) << "n=" << n << " every=" << every;
    }
  }
}

}  // namespace
