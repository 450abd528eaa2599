#pragma once
// The model tests' temporary folder: the shared one, with its path as a string since the model
// loaders take string paths.

#include <functional>
#include <string>

#include "quillo/pplx/yield_point.hpp"
#include "quillo/test_support/temp.hpp"

namespace quillo::pplx::testing {

class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  test_support::TempDir dir_{"qmodel"};
  std::string path_ = dir_.path().string();
};

// Counts the yield points passed; `at_call`, when set, runs at each with the count so far.
class CountingYield final : public YieldPoint {
 public:
  int calls = 0;
  std::function<void(int)> at_call;
  void yield_now() override {
    ++calls;
    if (at_call) at_call(calls);
  }
};

}  // namespace quillo::pplx::testing
