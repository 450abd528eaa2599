#include "quillo/base/fs.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void write(const stdfs::path& p, const std::string& text) { quillo::test_support::write_file(p, text); }
  std::string read(const stdfs::path& p) {
    std::string s;
    EXPECT_FALSE(quillo::fs::read_file(p, s));
    return s;
  }
  quillo::test_support::TempDir tmp_{"qfs"};
  stdfs::path dir_ = tmp_.path();
};

TEST_F(FsTest, RenameNoReplaceNeverReplaces) {
  write(dir_ / "a", "first");
  write(dir_ / "b", "second");
  auto ec = quillo::fs::rename_noreplace(dir_ / "a", dir_ / "b");
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(read(dir_ / "a"), "first");
  EXPECT_EQ(read(dir_ / "b"), "second");

  EXPECT_FALSE(quillo::fs::rename_noreplace(dir_ / "a", dir_ / "c"));
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
  EXPECT_EQ(read(dir_ / "c"), "first");

  EXPECT_EQ(quillo::fs::rename_noreplace(dir_ / "a", dir_ / "d"),
            std::errc::no_such_file_or_directory);
}

TEST_F(FsTest, ReadFileErrors) {
  std::string out;
  EXPECT_EQ(quillo::fs::read_file(dir_ / "missing", out), std::errc::no_such_file_or_directory);
  EXPECT_EQ(quillo::fs::read_file(dir_, out), std::errc::is_a_directory);
  write(dir_ / "f", std::string("x\0y", 3));
  EXPECT_EQ(read(dir_ / "f"), std::string("x\0y", 3));
}

// Prefixes compare whole components, and empty components (doubled or trailing slashes) do not
// count; nothing is resolved on disk.
TEST(RelativeUnder, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    const char* rest;  // nullptr: not under
  } cases[] = {
      {"/v/a/b.md", "/v", "a/b.md"},   {"/v/a/b.md", "/v/", "a/b.md"},  {"/v//a/b.md", "/v", "a/b.md"},
      {"/v", "/v", ""},                {"/vx/a.md", "/v", nullptr},     {"/v/../x.md", "/v", "../x.md"},
      {"rel/a.md", "rel", "a.md"},     {"/a.md", "/v", nullptr},
  };
  for (const auto& c : cases) {
    auto r = quillo::fs::relative_under(c.path, c.base);
    if (!c.rest) {
      EXPECT_FALSE(r) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->string(), c.rest) << c.path;
    }
  }
}

}  // namespace
