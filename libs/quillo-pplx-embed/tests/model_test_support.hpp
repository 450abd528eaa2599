#pragma once
// The model tests' temporary folder: the shared one, with its path as a string since the model
// loaders take string paths.

#include <string>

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

}  // namespace quillo::pplx::testing
