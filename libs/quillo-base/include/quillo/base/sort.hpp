#pragma once
// Sorts for large lists of plain items: on all cores, of a list mostly in order already, and by
// an unsigned number of each item.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillo/base/parallel.hpp"

namespace quillo::sorting {

namespace detail {
// Sorts `v` on all cores: runs sorted side by side, then merged pairwise through a scratch list
// in memory of its own (a merge in place would take its buffer from the heap, fresh pages each
// time).
template <class V, class Less = std::less<>>
void parallel_sort(V& v, Less less = {}) {
  constexpr size_t kMinRun = 16 * 1024;
  const size_t runs = std::min<size_t>(parallel::worker_count(), std::max<size_t>(1, v.size() / kMinRun));
  if (runs <= 1) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  std::vector<size_t> bounds(runs + 1);
  for (size_t r = 0; r <= runs; ++r) bounds[r] = v.size() * r / runs;
  parallel::for_each_index(runs, [&](size_t r) { std::sort(v.begin() + bounds[r], v.begin() + bounds[r + 1], less); }, 1);
  V scratch(v.size());
  V* from = &v;
  V* to = &scratch;
  for (size_t width = 1; width < runs; width *= 2) {
    parallel::for_each_index(
        (runs + 2 * width - 1) / (2 * width),
        [&](size_t pair) {
          const size_t lo = pair * 2 * width, mid = std::min(runs, lo + width), hi = std::min(runs, lo + 2 * width);
          std::merge(from->begin() + bounds[lo], from->begin() + bounds[mid], from->begin() + bounds[mid],
                     from->begin() + bounds[hi], to->begin() + bounds[lo], less);
        },
        1);
    std::swap(from, to);
  }
  if (from != &v) v.swap(scratch);
}
}  // namespace detail

// Sorts `v` that is mostly in order already (such as notes in walk order, which differs from
// byte order only where a folder's name begins another name of its folder): the items that break the
// order are taken out, sorted on their own and merged back in. A list far from it is sorted
// outright.
template <class V, class Less>
void sort_nearly_sorted(V& v, Less less) {
  V kept, out;
  kept.reserve(v.size());
  for (const auto& x : v) {
    if (kept.empty() || !less(x, kept.back())) kept.push_back(x);
    else out.push_back(x);
  }
  if (out.empty()) return;
  if (out.size() > v.size() / 16) {
    detail::parallel_sort(v, less);
    return;
  }
  std::sort(out.begin(), out.end(), less);
  std::merge(kept.begin(), kept.end(), out.begin(), out.end(), v.begin(), less);
}

// Sorts a list by an unsigned number of each item (`key_of`), a byte at a time from the lowest,
// skipping the bytes in which all agree, keeping items of equal numbers in their order: a few
// passes over the list instead of the many compares of a comparison sort, best for numbers
// random in their low bytes (ids, hashes).
template <class V, class KeyOf>
void radix_sort(V& v, KeyOf key_of, V&& scratch = V()) {
  using T = typename V::value_type;
  using K = std::invoke_result_t<KeyOf, const T&>;
  static_assert(std::is_unsigned_v<K>);
  if (v.size() < 1024) {
    std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key_of(a) < key_of(b); });
    return;
  }
  K any = 0, all = static_cast<K>(~K{0});
  for (const T& x : v) {
    any |= key_of(x);
    all &= key_of(x);
  }
  const K varying = any ^ all;
  scratch.resize(v.size());
  T* from = v.data();
  T* to = scratch.data();
  const size_t n = v.size();
  for (unsigned shift = 0; shift < sizeof(K) * 8; shift += 8) {
    if (((varying >> shift) & 0xff) == 0) continue;
    size_t at[256] = {};
    for (size_t i = 0; i < n; ++i) ++at[(key_of(from[i]) >> shift) & 0xff];
    size_t sum = 0;
    for (size_t& a : at) sum += std::exchange(a, sum);
    for (size_t i = 0; i < n; ++i) to[at[(key_of(from[i]) >> shift) & 0xff]++] = std::move(from[i]);
    std::swap(from, to);
  }
  if (from != v.data()) v.swap(scratch);
}

template <class V>
void radix_sort(V& v) {
  radix_sort(v, [](auto x) { return x; });
}

// The same with a scratch list of the caller's, left holding as many items in no order.
template <class V>
void radix_sort(V& v, V& scratch) {
  radix_sort(v, [](auto x) { return x; }, std::move(scratch));
}

}  // namespace quillo::sorting
