#include "quillo/base/fs.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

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

// A bounded read takes a file of exactly the limit and refuses one byte more, whether the size
// is known up front (a regular file, a sparse one far beyond memory) or only by reading (a pipe).
TEST_F(FsTest, BoundedReadRefusesMoreThanTheLimit) {
  write(dir_ / "ten", "0123456789");
  for (size_t limit : {9u, 10u, 11u}) {
    quillo::fs::UniqueFd fd(::open((dir_ / "ten").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::string out;
    auto ec = quillo::fs::read_all(fd.get(), out, limit);
    if (limit < 10) {
      EXPECT_EQ(ec, std::errc::file_too_large) << limit;
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_FALSE(ec) << limit;
      EXPECT_EQ(out, "0123456789");
    }

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    quillo::fs::UniqueFd in(p[0]), feed(p[1]);
    ASSERT_EQ(::write(feed.get(), "0123456789", 10), 10);
    feed = quillo::fs::UniqueFd();
    ec = quillo::fs::read_all(in.get(), out, limit);
    if (limit < 10) {
      EXPECT_EQ(ec, std::errc::file_too_large) << limit;
    } else {
      EXPECT_FALSE(ec) << limit;
      EXPECT_EQ(out, "0123456789");
    }
  }

  quillo::fs::UniqueFd sparse(::open((dir_ / "sparse").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(sparse.valid());
  ASSERT_EQ(::ftruncate(sparse.get(), off_t(200) << 30), 0);
  std::string out;
  EXPECT_EQ(quillo::fs::read_all(sparse.get(), out, 1 << 20), std::errc::file_too_large);
  EXPECT_LE(out.capacity(), size_t(1 << 20) + 1);
}

// Below a root, folders are reached without following links: a link that stays inside is
// located to where it leads, and a folder swapped for a link after it was located is refused,
// never followed out.
TEST_F(FsTest, RootFolderNeverLeadsOut) {
  stdfs::create_directories(dir_ / "root" / "real");
  stdfs::create_directories(dir_ / "out");
  stdfs::create_directory_symlink(dir_ / "root" / "real", dir_ / "root" / "alias");
  stdfs::create_directory_symlink(dir_ / "out", dir_ / "root" / "leak");
  write(dir_ / "root" / "file", "x");
  auto root = quillo::fs::RootFolder::open(dir_ / "root");
  ASSERT_TRUE(root.ok());

  struct {
    const char* rel;
    int error;  // 0: opens
  } cases[] = {{"real", 0}, {"", 0}, {"alias", ELOOP}, {"leak", ELOOP}, {"leak/deeper", ELOOP},
               {"file", ENOTDIR}, {"missing", ENOENT}, {"real/../real", EINVAL}, {"/real", EINVAL}};
  for (const auto& c : cases) {
    const quillo::fs::UniqueFd fd = root->open_folder(c.rel);
    EXPECT_EQ(fd.valid() ? 0 : errno, c.error) << c.rel;
  }
  EXPECT_FALSE(root->open_folder("leak/new", 0777).valid());
  EXPECT_TRUE(stdfs::is_empty(dir_ / "out"));
  EXPECT_TRUE(root->open_folder("real/new/deeper", 0777).valid());
  EXPECT_TRUE(stdfs::is_directory(dir_ / "root" / "real" / "new" / "deeper"));

  auto inside = root->locate(dir_ / "root" / "alias" / "not" / "yet");
  ASSERT_TRUE(inside.ok());
  ASSERT_TRUE(inside->has_value());
  EXPECT_EQ(**inside, stdfs::path("real/not/yet"));
  auto outside = root->locate(dir_ / "root" / "leak" / "x");
  ASSERT_TRUE(outside.ok());
  EXPECT_FALSE(outside->has_value());

  // Swapped after it was located: the walk meets the link and stops.
  stdfs::rename(dir_ / "root" / "real", dir_ / "moved");
  stdfs::create_directory_symlink(dir_ / "out", dir_ / "root" / "real");
  EXPECT_FALSE(root->open_folder(**inside, 0777).valid());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(stdfs::is_empty(dir_ / "out"));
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
