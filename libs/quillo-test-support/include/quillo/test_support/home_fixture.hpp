#pragma once
// A GoogleTest fixture with a private home (see TestHome) and an empty vault folder in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/test_support/temp.hpp"

namespace quillo::test_support {

class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_env_.emplace("qsync");
    base_ = home_env_->dir();
    home_ = home_env_->home();
    config_ = home_env_->config();
    vault_ = base_ / "vault";
    std::filesystem::create_directories(vault_);
  }
  void TearDown() override { home_env_.reset(); }

  // The app's settings under this home (see TestHome::write_config), and the environment of a
  // program run in it.
  void write_config(std::string_view json) const { home_env_->write_config(json); }
  std::vector<std::string> child_env(const std::vector<std::string>& extra = {}) const {
    return home_env_->child_env(extra);
  }
  const TestHome& test_home() const { return *home_env_; }

  static void write_file(const std::filesystem::path& p, std::string_view bytes) {
    test_support::write_file(p, bytes);
  }
  static std::string read_file(const std::filesystem::path& p) { return test_support::read_file(p); }

  std::filesystem::path base_, home_, config_, vault_;

 private:
  std::optional<TestHome> home_env_;
};

}  // namespace quillo::test_support
