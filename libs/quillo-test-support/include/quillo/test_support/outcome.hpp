#pragma once
// What a table of cases expects of a Result: success, or a failure whose text holds a part.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quillo/base/error.hpp"

namespace quillo::test_support {

// Success when `error` is empty; otherwise a failure whose text holds `error`.
template <class T>
::testing::AssertionResult outcome_is(const Result<T>& r, std::string_view error) {
  if (error.empty()) {
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << r.error().to_string();
  }
  if (r.ok()) return ::testing::AssertionFailure() << "succeeded; expected a failure holding \"" << error << "\"";
  const std::string text = r.error().to_string();
  if (text.find(error) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with \"" << text << "\"; expected a failure holding \"" << error
                                       << "\"";
}

}  // namespace quillo::test_support
