#include "quillo/base/exact_mode.hpp"
#include "quillo/test_support/modes.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace {

namespace stdfs = std::filesystem;
using quillo::test_support::mode_of;
using quillo::test_support::ScopedUmask;
using quillo::test_support::TempDir;

quillo::fs::Folder open_folder(const stdfs::path& p) {
  auto f = quillo::fs::Folder::open_path(p);
  if (!f.ok()) throw std::runtime_error(f.error().to_string());
  return std::move(*f);
}

// The bits asked for are the bits made, whatever the umask takes away or leaves.
TEST(ExactMode, FilesAndFoldersGetExactlyTheirBits) {
  TempDir tmp;
  const auto dir = open_folder(tmp.path());
  int n = 0;
  for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277), mode_t(0777)}) {
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0644), mode_t(0400)}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + ", mode " + std::to_string(mode));
      ScopedUmask scoped(mask);
      const std::string name = "f" + std::to_string(n++);
      auto fd = quillo::fs::create_with_mode(dir, name, O_WRONLY, mode);
      ASSERT_TRUE(fd.ok()) << fd.error().to_string();
      // Written through the descriptor it was made with, even when the bits leave no writing.
      EXPECT_EQ(::write(fd->get(), "x", 1), 1);
      EXPECT_EQ(mode_of(tmp.path() / name), mode);
    }
    ScopedUmask scoped(mask);
    bool made = false;
    const std::string name = "d" + std::to_string(n++);
    auto sub = quillo::fs::folder_with_mode(dir, name, 0700, &made);
    ASSERT_TRUE(sub.ok()) << sub.error().to_string();
    EXPECT_TRUE(made);
    EXPECT_EQ(mode_of(tmp.path() / name), 0700u);
    // Usable by its owner, whatever the umask took.
    EXPECT_TRUE(quillo::fs::create_with_mode(*sub, "inside", O_WRONLY, 0600).ok());
  }
}

TEST(ExactMode, TakenNamesBadNamesAndFoldersThatAreThere) {
  TempDir tmp;
  const auto dir = open_folder(tmp.path());
  ASSERT_TRUE(quillo::fs::create_with_mode(dir, "a", O_WRONLY, 0600).ok());
  auto again = quillo::fs::create_with_mode(dir, "a", O_WRONLY, 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(EEXIST));
  for (const char* bad : {".", "..", "a/b", "../x"}) {
    EXPECT_TRUE(quillo::fs::create_with_mode(dir, bad, O_WRONLY, 0600).error().is(EINVAL)) << bad;
    EXPECT_TRUE(quillo::fs::folder_with_mode(dir, bad, 0700).error().is(EINVAL)) << bad;
  }
  EXPECT_TRUE(quillo::fs::folder_with_mode(dir, "", 0700).error().is(ENOENT));

  // A folder that is there keeps its bits; a link is not followed, a file is not a folder.
  stdfs::create_directory(tmp.path() / "open");
  stdfs::permissions(tmp.path() / "open", static_cast<stdfs::perms>(0755));
  bool made = true;
  ASSERT_TRUE(quillo::fs::folder_with_mode(dir, "open", 0700, &made).ok());
  EXPECT_FALSE(made);
  EXPECT_EQ(mode_of(tmp.path() / "open"), 0755u);
  stdfs::create_directory_symlink(tmp.path() / "open", tmp.path() / "link");
  EXPECT_TRUE(quillo::fs::folder_with_mode(dir, "link", 0700).error().is(ELOOP));
  EXPECT_TRUE(quillo::fs::folder_with_mode(dir, "a", 0700).error().is(ENOTDIR));
}

}  // namespace
