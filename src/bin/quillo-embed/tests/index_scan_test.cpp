// The index command's vault index, made in one walk, against the vault index's own build and
// full scan of the same vault.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "index_command.hpp"
#include "same_vault_index.hpp"
#include "quillo/test_support/temp.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace {

namespace fs = std::filesystem;
using quillo::test_support::write_file;
using quillo::vault_index::VaultIndex;

TEST(IndexCommand, OneWalkScanEqualsTheBuildAndFullScan) {
  const quillo::test_support::TempDir tmp("qscan");
  const fs::path root = tmp / "v";
  // Notes at the top and deep down, several to a folder, beside what no scan takes: an ignored
  // folder, a hidden one, a file that is no note, a link to a note and one to a folder.
  for (const char* n : {"top.md", "Z.md", "a/x.md", "a/y.md", "a b/z.md", "a/b/c/d/deep.md", "a/b/c/d/deeper.md",
                        "m/n.md", "ignored/skip.md", ".hidden/h.md", "a/picture.png", "notes.txt"})
    write_file(root / n, n);
  write_file(root / ".gitignore", "ignored/\n");
  fs::create_directories(root / "empty" / "folder");
  fs::create_symlink(root / "top.md", root / "a" / "link.md");
  fs::create_directory_symlink(root / "m", root / "linked");

  auto want = VaultIndex::build(root);
  ASSERT_TRUE(want.ensure_full_scan());
  auto got = quillo::embed_cli::index::scanned_vault_index(root);
  EXPECT_TRUE(got.watching());
  EXPECT_FALSE(got.needs_full_scan());
  ASSERT_GE(got.entries().size(), 8u);
  quillo::test_support::expect_same_entries(got, want);

  // The walk watched the folders it came to, the deepest too.
  write_file(root / "a" / "b" / "c" / "d" / "new.md", "new");
  bool seen = false;
  for (int waited = 0; !seen && waited < 5000; waited += 20) {
    if (auto changes = got.poll_for_changes())
      for (const auto& p : changes->paths) seen = seen || p.native().find("/a/b/c/d") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
