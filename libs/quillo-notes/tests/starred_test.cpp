#include "quillo/notes/starred.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quillo::starred {
namespace {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Maybe = std::optional<std::string>;

TEST(Starred, Parse) {
  struct {
    std::string text;
    Strings entries;
  } cases[] = {
      {"", {}},
      {"a.md\r\n\r\na.md\r\nb.md\r\n", {"a.md", "b.md"}},
      {"a.md\n\r\r\nb.md", {"a.md", "b.md"}},  // a line of carriage returns only is skipped
      {"  spaced.md \nx.md\r\r\n", {"  spaced.md ", "x.md"}},
      {"\n\n", {}},
      {"a.md\nb.md\r\r", {"a.md", "b.md"}},  // the last line, with no line feed, likewise
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.entries) << c.text;
  EXPECT_EQ(serialize({"a.md", "b/c.md"}), "a.md\nb/c.md\n");
  EXPECT_EQ(serialize({}), "");
}

TEST(Starred, Removed) {
  struct {
    std::string text, path;
    Maybe out;
  } cases[] = {
      {"", "a.md", std::nullopt},
      {"notes/a.md\n", "notes/a", std::nullopt},  // the next character is not "/"
      {"notes/a.md\nnotes/sub/b.md\nnotesx.md\n", "notes", "notesx.md\n"},
      {"a.md\r\nb.md\nb.md\n\nc.md", "a.md", "b.md\nc.md\n"},  // duplicates collapse
      {"a.md\n", "a.md", ""},
      {"a.md\nb.md\n", "z.md", std::nullopt},
      {"a.md\r\na.md\n", "z.md", std::nullopt},  // not in written form, still no change
  };
  for (const auto& c : cases) EXPECT_EQ(removed(c.text, c.path), c.out) << c.text << " - " << c.path;
}

TEST(Starred, Renamed) {
  struct {
    std::string text, old_path, new_path;
    Maybe out;
  } cases[] = {
      {"", "a.md", "b.md", std::nullopt},
      {"a.md\nb.md\n", "a.md", "b.md", "b.md\n"},
      {"old/x.md\noldish.md\nold\n", "old", "new/place", "new/place/x.md\noldish.md\nnew/place\n"},
      {"old/sub/x.md\n", "old", "a/b", "a/b/sub/x.md\n"},
      {"a.md\n", "z.md", "y.md", std::nullopt},
      {"a.md\r\n", "a.md", "a.md", "a.md\n"},  // replaced by itself still counts
      {"x.md\na.md\nc.md\n", "c.md", "x.md", "x.md\na.md\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(renamed(c.text, c.old_path, c.new_path), c.out) << c.text;
  EXPECT_EQ(moved_path("old/x.md", "old", "n"), "n/x.md");
  EXPECT_EQ(moved_path("oldx.md", "old", "n"), std::nullopt);
  EXPECT_EQ(moved_path("old", "old", "n"), "n");
}

TEST(Starred, Read) {
  test_support::TempDir tmp("qstar");
  const fs::path path = tmp.path();
  auto opened = quillo::fs::RootFolder::open(path);
  ASSERT_TRUE(opened.ok());
  const quillo::fs::RootFolder& vault = *opened;
  EXPECT_EQ(file_path(path), path / ".quillo" / "starred.md");
  auto missing = read(vault);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");
  test_support::write_file(file_path(path), "a.md\r\nb.md\n");
  auto text = read(vault);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "a.md\r\nb.md\n");
  test_support::write_file(file_path(path), "a\xff.md\n");
  auto bad = read(vault);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Could not read the starred notes: stream did not contain valid UTF-8");
  fs::remove(file_path(path));
  fs::create_directory(file_path(path));  // a folder in its place
  auto dir = read(vault);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message().rfind("Could not read the starred notes: ", 0), 0u);
}

// The list is read as the vault reads a note: a `.quillo` that leads out of the vault fails the
// read, and the outside list is never taken for the vault's; a FIFO in its place fails at once.
TEST(Starred, ReadStaysInsideTheVault) {
  test_support::TempDir tmp("qstar");
  const fs::path path = tmp.path() / "vault";
  test_support::write_file(tmp.path() / "outside" / "starred.md", "secret.md\n");
  fs::create_directories(path);
  fs::create_directory_symlink(tmp.path() / "outside", path / ".quillo");
  auto opened = quillo::fs::RootFolder::open(path);
  ASSERT_TRUE(opened.ok());
  auto out = read(*opened);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message().rfind("Could not read the starred notes: ", 0), 0u);
  fs::remove(path / ".quillo");
  fs::create_directories(path / ".quillo");
  ASSERT_EQ(::mkfifo((path / ".quillo" / "starred.md").c_str(), 0600), 0);
  auto fifo = read(*opened);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message().rfind("Could not read the starred notes: ", 0), 0u);
}

}  // namespace
}  // namespace quillo::starred
