/*
 * Tests how an image reference in a note becomes a file in the vault, in three stages. The
 * reference is first normalised as text, then expanded into an ordered list of relative
 * candidates, and finally looked up on disk. The first two stages are plain tables of input and
 * expected output. The lookup tests build a real folder tree, because symbolic links and the order
 * of existing files decide the result.
 */
#include "quillo/notes/image_paths.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace quillo::image_paths {
namespace {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A backslash is either an escape or a separator, depending on what follows: before a space or a
// parenthesis it is dropped, before a letter it becomes a slash. Percent decoding leaves malformed
// escapes as they stand, so "%41%4a%zz%" gives "AJ%zz%".
TEST(ImagePaths, Normalize) {
  struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" ./images\\a%20b.png ", "images/a b.png"},
      {"%E0%A4", "%E0%A4"},  // not UTF-8 once decoded
      {"a\\ b.png", "a b.png"},
      {"x://y", std::nullopt},
      {"https://example.com/a.png", std::nullopt},
      {"   ", std::nullopt},
      {"./", std::nullopt},
      {"././a.png", "a.png"},
      {"a\\\\b.png", "a/b.png"},
      {"a\\/b.png", "a/b.png"},
      {"dir\\", "dir/"},
      {"a\\(1).png", "a(1).png"},
      {"%41%4a%zz%", "AJ%zz%"},
      {"%2", "%2"},
      {"caf%C3%A9.png", "caf\u00e9.png"},
      // A NUL, decoded or as written, would cut the path at the system call.
      {"cat.png%00.md", std::nullopt},
      {"secret.md%00.png", std::nullopt},
      {std::string("a\0b.png", 7), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_markdown_image_path(c.in), c.out) << c.in;
}

// A bare name is tried in the two image folders before the vault root, while a path with a folder
// is tried as written first. The folder match is case-sensitive, so "Images/a.png" counts as an
// ordinary folder. A ".." part rejects the reference even where it would cancel out, as in
// "sub/../a.png".
TEST(ImagePaths, Candidates) {
  struct {
    std::string in;
    std::optional<Strings> out;
  } cases[] = {
      {"a.png", Strings{"images/a.png", "attachments/a.png", "a.png"}},
      {"images/a.png", Strings{"images/a.png", "attachments/a.png"}},
      {"attachments/a.png", Strings{"attachments/a.png"}},
      {"sub/a.png", Strings{"sub/a.png", "images/sub/a.png", "attachments/sub/a.png"}},
      {"sub//x/./a.png", Strings{"sub/x/a.png", "images/sub/x/a.png", "attachments/sub/x/a.png"}},
      {"images//a.png", Strings{"images/a.png", "attachments/a.png"}},
      {"Images/a.png", Strings{"Images/a.png", "images/Images/a.png", "attachments/Images/a.png"}},
      {"../a.png", std::nullopt},
      {"sub/../a.png", std::nullopt},
      {"/etc/a.png", std::nullopt},
      {"images", std::nullopt},
      {"attachments/", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_resource_relative_path_candidates(c.in), c.out) << c.in;
}

class ImageResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = dir / "vault";
    fs::create_directories(vault);
    // Resolved paths come back canonical, so expected ones must be canonical too, even if the
    // temporary folder is itself reached through a link.
    root = fs::canonical(vault);
  }
  fs::path touch(const fs::path& rel) {
    fs::path p = vault / rel;
    test_support::write_file(p, "x");
    return fs::canonical(p);
  }
  // ASSERT_TRUE would not compile in a function that returns a value, hence the expectation
  // followed by the explicit check.
  std::optional<fs::path> resolve(std::string_view ref, std::optional<fs::path> note = std::nullopt) {
    auto opened = quillo::fs::RootFolder::open(vault);
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? resolve_image_path(ref, *opened, note) : std::nullopt;
  }
  // Members are initialised in order of declaration, so tmp_ must stay above dir, which reads its
  // path.
  test_support::TempDir tmp_{"qimg"};
  fs::path dir = tmp_.path(), vault, root;
};

TEST_F(ImageResolve, NoteFolderOrder) {
  const fs::path note = vault / "notes/trip";
  // Each step removes the winner, so the next one in line shows.
  std::vector<fs::path> order = {touch("images/a.png"), touch("notes/trip/attachments/a.png"),
                                 touch("attachments/a.png"), touch("notes/trip/a.png"), touch("a.png")};
  touch("notes/trip/images/a.png");  // a candidate under "images" gets no note-folder variant
  for (const auto& expected : order) {
    EXPECT_EQ(resolve("a.png", note), expected);
    fs::remove(expected);
  }
  // The file in notes/trip/images still exists here, which proves that it is not a candidate.
  EXPECT_EQ(resolve("a.png", note), std::nullopt);
  EXPECT_EQ(resolve("a.png"), std::nullopt);
}

TEST_F(ImageResolve, EscapesAndMissing) {
  auto p = touch("images/my pic.png");
  EXPECT_EQ(resolve("my%20pic.png"), p);
  // The first backslash stands for a slash and the second escapes the space, giving "images/my
  // pic.png".
  EXPECT_EQ(resolve("images\\my\\ pic.png"), p);
  EXPECT_EQ(resolve("nothing.png"), std::nullopt);
  // The tail of this address matches an existing file, yet a web address must not resolve locally.
  EXPECT_EQ(resolve("https://x/images/my%20pic.png"), std::nullopt);
}

TEST_F(ImageResolve, StaysInsideTheVault) {
  test_support::write_file(dir / "outside.png", "x");
  test_support::write_file(dir / "outdir/b.png", "x");
  fs::create_symlink(dir / "outside.png", vault / "link.png");
  fs::create_directories(vault / "images");
  // Here the file itself is no link; the folder above it leads outside, so checking the last path
  // part alone would miss it.
  fs::create_directory_symlink(dir / "outdir", vault / "images/out");
  EXPECT_EQ(resolve("link.png"), std::nullopt);
  EXPECT_EQ(resolve("images/out/b.png"), std::nullopt);
  EXPECT_EQ(resolve("../outside.png"), std::nullopt);
  EXPECT_EQ(resolve((dir / "outside.png").string()), std::nullopt);
  // A link that stays inside resolves to its target.
  auto real = touch("attachments/real.png");
  fs::create_symlink(real, vault / "inside.png");
  EXPECT_EQ(resolve("inside.png"), real);
  // The outward link is skipped and a later candidate inside still wins.
  fs::create_symlink(dir / "outside.png", vault / "images/c.png");
  auto c = touch("attachments/c.png");
  EXPECT_EQ(resolve("c.png"), c);
}

TEST_F(ImageResolve, VaultReachedThroughALink) {
  fs::create_directory_symlink(vault, dir / "alias");
  auto p = touch("images/a.png");
  auto opened = quillo::fs::RootFolder::open(dir / "alias");
  ASSERT_TRUE(opened.ok());
  // The result is the canonical path in the real vault, not one that goes through the alias.
  EXPECT_EQ(resolve_image_path("a.png", *opened, std::nullopt), p);
  // A note folder named through the alias is found too.
  test_support::write_file(vault / "notes/b.png", "x");
  EXPECT_EQ(resolve_image_path("b.png", *opened, dir / "alias" / "notes"), root / "notes/b.png");
}

}  // namespace
}  // namespace quillo::image_paths
