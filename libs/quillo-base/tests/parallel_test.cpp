#include <gtest/gtest.h>

#include "quillo/base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using quillo::parallel::for_each_in_order;
using quillo::parallel::for_each_index;
using quillo::parallel::for_each_in_order_of_parts;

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

// Parts made out of order (as a walk's folders finish), some empty: every item is produced once
// and consumed in part order, each after its own produce: on the shared pool, and on threads of
// its own when the pool is taken (a call from inside a parallel call's work).
TEST(ForEachInOrderOfParts, ConsumesInPartOrderWhateverTheOrderPartsAreMadeIn) {
  for (bool nested : {false, true}) {
    for (size_t lead : {size_t{0}, size_t{5}, size_t{1} << 20}) {
      std::mt19937 rng(7);
      std::vector<size_t> sizes(40);
      for (auto& s : sizes) s = rng() % 4 == 0 ? 0 : rng() % 50;
      std::vector<size_t> order(sizes.size());
      for (size_t p = 0; p < order.size(); ++p) order[p] = p;
      std::shuffle(order.begin(), order.end(), rng);
      std::atomic<size_t> next{0};
      std::vector<std::vector<std::atomic<int>>> produced(sizes.size());
      for (size_t p = 0; p < sizes.size(); ++p) produced[p] = std::vector<std::atomic<int>>(sizes[p]);
      std::vector<std::pair<size_t, size_t>> consumed;
      auto run = [&] {
        for_each_in_order_of_parts(
            sizes.size(),
            [&]() -> std::optional<std::pair<size_t, size_t>> {
              const size_t k = next.fetch_add(1);
              if (k >= order.size()) return std::nullopt;
              return std::make_pair(order[k], sizes[order[k]]);
            },
            [&](size_t p, size_t i) { produced[p][i].fetch_add(1); },
            [&](size_t p, size_t i) {
              EXPECT_EQ(produced[p][i].load(), 1) << p << " " << i;
              consumed.emplace_back(p, i);
            },
            lead, 3);
      };
      if (nested) {
        for_each_index(
            2,
            [&](size_t k) {
              if (k == 0) run();
            },
            1);
      } else {
        run();
      }
      std::vector<std::pair<size_t, size_t>> want;
      for (size_t p = 0; p < sizes.size(); ++p)
        for (size_t i = 0; i < sizes[p]; ++i) want.emplace_back(p, i);
      EXPECT_EQ(consumed, want) << "lead " << lead << (nested ? ", nested" : "");
    }
  }
}

// A failure on any side stops the rest and comes out of the call; nothing waits forever.
TEST(ForEachInOrderOfParts, AFailureOfAnySideIsRethrown) {
  enum class Side { More, Produce, Consume };
  for (Side side : {Side::More, Side::Produce, Side::Consume}) {
    std::atomic<size_t> next{0};
    auto run = [&] {
      for_each_in_order_of_parts(
          20,
          [&]() -> std::optional<std::pair<size_t, size_t>> {
            const size_t p = next.fetch_add(1);
            if (p >= 20) return std::nullopt;
            if (side == Side::More && p == 7) throw std::runtime_error("more");
            return std::make_pair(p, size_t{30});
          },
          [&](size_t p, size_t i) {
            if (side == Side::Produce && p == 5 && i == 3) throw std::runtime_error("produce");
          },
          [&](size_t p, size_t i) {
            if (side == Side::Consume && p == 2 && i == 9) throw std::runtime_error("consume");
          },
          64);
    };
    EXPECT_THROW(run(), std::runtime_error);
  }
}

}  // namespace
