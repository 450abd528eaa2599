/*
 * Gives each test its own directory tree, points the process environment into it before the test
 * body runs, and deletes the tree afterwards. Derived fixtures that override SetUp must call this
 * one first, since the paths are empty until then.
 */
#pragma once
// A private temporary HOME / XDG_CONFIG_HOME and a vault folder for each test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillo::testing_env {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qsync-XXXXXX").string();
    // The call replaces the X characters in place, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    home_ = base_ / "home";
    config_ = base_ / "config";
    vault_ = base_ / "vault";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(config_);
    std::filesystem::create_directories(vault_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken permissions away from the base folder, which would block the removal.
    // Errors go into ec, so cleaning up never throws.
    std::filesystem::permissions(base_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(base_, ec);
  }

  static void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path base_, home_, config_, vault_;
};

}  // namespace quillo::testing_env
