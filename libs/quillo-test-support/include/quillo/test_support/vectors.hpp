#pragma once
// The check every test of an embedding makes: the vector is scaled to unit length.

#include <gtest/gtest.h>

#include <cmath>
#include <span>

namespace quillo::test_support {

// Whether the squares of `v`, each as a double, sum to 1 within `tolerance`; the failure says
// the sum.
inline ::testing::AssertionResult is_unit_length(std::span<const float> v, double tolerance = 1e-4) {
  double sum = 0;
  for (float f : v) sum += double(f) * f;
  if (std::abs(sum - 1.0) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the squares of " << v.size() << " values sum to " << sum;
}

}  // namespace quillo::test_support
