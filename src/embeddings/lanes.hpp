#pragma once
// W values of one type side by side in a register, and the in-register transpose of W such rows.
// The scan and the vector check both load W values from each of W vectors and turn them, so that
// each lane then carries one vector's values in index order.

#include <cstddef>
#include <type_traits>
#include <utility>

namespace quillo::embeddings::lanes {

template <class T, int W>
struct Of {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  // The shuffle masks: integers of T's width.
  typedef std::conditional_t<sizeof(T) == 8, long long, int> Lane;
  typedef Lane I __attribute__((vector_size(W * sizeof(T))));
};

// Shuffle masks that exchange bit K of the row index with bit K of the column index for the row
// pair (i, i | K): the low row takes columns with bit K clear from itself, the others from its
// partner; the high row the reverse.
constexpr int low_lane(int c, int bit, int w) { return (c & bit) ? w + (c ^ bit) : c; }
constexpr int high_lane(int c, int bit, int w) { return (c & bit) ? w + c : (c | bit); }

template <class T, int W, int Bit, class Columns>
struct Masks;
template <class T, int W, int Bit, std::size_t... C>
struct Masks<T, W, Bit, std::index_sequence<C...>> {
  static constexpr typename Of<T, W>::I lo{low_lane(int(C), Bit, W)...};
  static constexpr typename Of<T, W>::I hi{high_lane(int(C), Bit, W)...};
};

template <class T, int W, int Bit>
inline __attribute__((always_inline)) void exchange_bit(typename Of<T, W>::V* r) {
  using M = Masks<T, W, Bit, std::make_index_sequence<W>>;
  for (int i = 0; i < W; ++i) {
    if (i & Bit) continue;
    auto a = r[i], b = r[i | Bit];
    r[i] = __builtin_shuffle(a, b, M::lo);
    r[i | Bit] = __builtin_shuffle(a, b, M::hi);
  }
}

// Row i, column j becomes row j, column i.
template <class T, int W>
inline __attribute__((always_inline)) void transpose(typename Of<T, W>::V* r) {
  exchange_bit<T, W, 1>(r);
  if constexpr (W >= 4) exchange_bit<T, W, 2>(r);
  if constexpr (W >= 8) exchange_bit<T, W, 4>(r);
  if constexpr (W >= 16) exchange_bit<T, W, 8>(r);
}

}  // namespace quillo::embeddings::lanes
