#include <gtest/gtest.h>

#include "quillo/base/parallel.hpp"

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using quillo::parallel::for_each_in_order;
using quillo::parallel::for_each_index;

// Every index is called once, call after call (the pool's threads are reused between calls).
TEST(Parallel, EveryIndexOnceOverRepeatedCalls) {
  for (size_t n : {0, 1, 63, 64, 65, 1000, 100000}) {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::atomic<int>> seen(n);
      for_each_index(n, [&](size_t i) { seen[i].fetch_add(1); }, 8);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "n=" << n << " i=" << i;
    }
  }
}

TEST(Parallel, FirstExceptionIsRethrownAndThePoolServesOn) {
  EXPECT_THROW(for_each_index(10000, [](size_t i) {
    if (i == 5000) throw std::runtime_error("boom");
  }, 1),
               std::runtime_error);
  std::atomic<size_t> sum{0};
  for_each_index(1000, [&](size_t i) { sum += i; }, 1);
  EXPECT_EQ(sum.load(), 999u * 1000u / 2);
}

// A call from inside a call, and calls from two threads at once, all finish with every index.
TEST(Parallel, NestedAndConcurrentCallsFinish) {
  std::atomic<size_t> inner{0};
  for_each_index(64, [&](size_t) { for_each_index(100, [&](size_t) { inner++; }, 1); }, 1);
  EXPECT_EQ(inner.load(), 6400u);

  std::atomic<size_t> a{0}, b{0};
  std::thread other([&] {
    for (int k = 0; k < 50; ++k) for_each_index(1000, [&](size_t) { a++; }, 4);
  });
  for (int k = 0; k < 50; ++k) for_each_index(1000, [&](size_t) { b++; }, 4);
  other.join();
  EXPECT_EQ(a.load(), 50000u);
  EXPECT_EQ(b.load(), 50000u);
}

TEST(Parallel, InOrderConsumesEveryIndexInOrder) {
  std::vector<int> made(5000, 0);
  std::vector<size_t> order;
  for_each_in_order(made.size(), [&](size_t i) { made[i] = static_cast<int>(i) + 1; }, [&](size_t i) {
    ASSERT_EQ(made[i], static_cast<int>(i) + 1);
    order.push_back(i);
  });
  std::vector<size_t> want(made.size());
  std::iota(want.begin(), want.end(), size_t{0});
  EXPECT_EQ(order, want);
}

}  // namespace
