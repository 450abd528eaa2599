/*
 * Runs SafeRoot against real files in the fixture's temporary vault, and DiskEntry's JSON form on
 * its own. The vault tests lay out a tree, open the root once and then look at entries, often
 * changing the disk under the open root to see whether it notices. A path with nothing behind it
 * is a success holding no entry, while a path that must not be read is an error. The tests pin
 * that difference, and many of them the exact error text as well.
 */
#include <sys/stat.h>

#include "quillo/filesystem/hash.hpp"
#include "quillo/filesystem/safe_root.hpp"
#include "quillo/test_support/home_fixture.hpp"

#include <fstream>

namespace fs = quillo::filesystem;
using quillo::test_support::HomeFixture;

namespace {

class SafeRootTest : public HomeFixture {
 protected:
  // The entry at `path` as the sync reads it; nothing there is an error here.
  static quillo::Result<fs::DiskEntry> entry(fs::SafeRoot& root, std::string_view path) {
    // Two layers come back: the Result says whether the path could be looked at, the optional
    // inside whether anything is there. That is why the value is dereferenced twice below.
    auto e = root.current(path);
    if (!e) return std::move(e).error();
    if (!*e) return quillo::Error("nothing at " + std::string(path));
    return std::move(**e);
  }
  fs::SafeRoot open_root() {
    auto r = fs::SafeRoot::open(vault_);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this helper must return a
    // root.
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return std::move(*r);
  }
};

}  // namespace

TEST_F(SafeRootTest, ReadsFilesAndFolders) {
  write_file(vault_ / "Notes" / "a.md", "hello");
  auto root = open_root();
  auto e = entry(root, "Notes/a.md");
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  struct stat st;
  // The expected time, inode and device come from the kernel, not from constants; the time is
  // compared in whole seconds.
  ASSERT_EQ(::stat((vault_ / "Notes" / "a.md").c_str(), &st), 0);
  EXPECT_EQ(e->path, "Notes/a.md");
  EXPECT_FALSE(e->directory);
  EXPECT_EQ(e->hash, fs::hash("hello"));
  EXPECT_EQ(e->size, 5u);
  EXPECT_EQ(e->modified, st.st_mtim.tv_sec);
  EXPECT_EQ(e->inode, st.st_ino);
  EXPECT_EQ(e->device, st.st_dev);

  auto d = root.current("Notes");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->has_value());
  EXPECT_TRUE((*d)->directory);
  // A folder carries no hash and size 0, whatever size stat reports for the directory itself.
  EXPECT_EQ((*d)->hash, "");
  EXPECT_EQ((*d)->size, 0u);
}

TEST_F(SafeRootTest, CurrentTellsMissingFromRefused) {
  write_file(vault_ / "a.md", "x");
  write_file(vault_ / "real" / "b.md", "y");
  std::filesystem::create_symlink(vault_ / "a.md", vault_ / "link.md");
  std::filesystem::create_directory_symlink(vault_ / "real", vault_ / "dirlink");
  auto root = open_root();
  // Three ways to be missing: no such name, no such parent folder, and a parent that is a file.
  // The system reports the last as ENOTDIR, not ENOENT, yet it must also count as nothing there.
  for (const char* missing : {"nope.md", "nofolder/x.md", "a.md/b.md"}) {
    auto r = root.current(missing);
    ASSERT_TRUE(r.ok()) << missing << ": " << r.error().to_string();
    EXPECT_FALSE(r->has_value()) << missing;
  }
  // A link is refused as the last name and also as a folder on the way, although both targets
  // exist inside the vault.
  for (const char* refused : {"link.md", "dirlink/b.md"}) {
    auto r = root.current(refused);
    EXPECT_FALSE(r.ok()) << refused;
  }
  // Nothing was created at this path, so the refusal has to come from its name and not from what
  // is on disk.
  auto bad = root.current(".git/config");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Excluded vault path");
}

TEST_F(SafeRootTest, RefusesHardLinksAndSpecialFiles) {
  write_file(vault_ / "a.md", "x");
  // Both names now share one inode with a link count of 2, so a.md is refused too, not just the
  // name added later.
  std::filesystem::create_hard_link(vault_ / "a.md", vault_ / "b.md");
  // A plain blocking open of a FIFO for reading waits for a writer, so code that opened it that
  // way would hang here.
  ASSERT_EQ(::mkfifo((vault_ / "pipe").c_str(), 0600), 0);
  auto root = open_root();
  for (const char* path : {"a.md", "pipe"}) {
    auto r = root.current(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().to_string(), "Sync cannot read links or special files");
    auto m = root.metadata(path);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().to_string(), "Sync cannot read links or special files");
  }
  // The link count falls back to 1 and the same open root accepts a.md again: a refusal is not
  // remembered.
  std::filesystem::remove(vault_ / "b.md");
  EXPECT_TRUE(entry(root, "a.md").ok());
}

TEST_F(SafeRootTest, SizeLimit) {
  auto exact = vault_ / "exact.bin", over = vault_ / "over.bin";
  std::ofstream(exact).close();
  std::ofstream(over).close();
  // Growing an empty file this way writes no data, so on file systems with holes these large files
  // take almost no disk space.
  std::filesystem::resize_file(exact, fs::kSyncFileLimit);
  // The limit is inclusive: a file of exactly kSyncFileLimit bytes is read, one byte more is
  // refused.
  std::filesystem::resize_file(over, fs::kSyncFileLimit + 1);
  auto root = open_root();
  auto ok = entry(root, "exact.bin");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->size, fs::kSyncFileLimit);
  // A full-length hash shows that the content was hashed, not skipped as it is for a folder.
  EXPECT_EQ(ok->hash.size(), 64u);
  auto big = entry(root, "over.bin");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "This file is larger than the 256 MB sync limit");
}

TEST_F(SafeRootTest, CacheIsUsedOnlyWhileTheStampHolds) {
  write_file(vault_ / "a.md", "one");
  auto root = open_root();
  // The pair holds what read_entry_at needs: where to read and the last name of the path. One pair
  // serves all three reads.
  auto parent = root.parent("a.md", false);
  ASSERT_TRUE(parent.ok());
  auto first = root.read_entry_at(parent->first, parent->second, "a.md", true);
  ASSERT_TRUE(first.ok());
  auto cached = root.read_entry_at(parent->first, parent->second, "a.md", true);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, *first);
  // The text grows from three bytes to four, so the size differs even if both writes get the same
  // time. The inode stays, as write_file truncates the file in place.
  write_file(vault_ / "a.md", "two!");
  auto fresh = root.read_entry_at(parent->first, parent->second, "a.md", true);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->hash, fs::hash("two!"));
}

TEST_F(SafeRootTest, ParentCreatesMissingFoldersPrivately) {
  auto root = open_root();
  auto p = root.parent("x/y/z.md", true);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->second, "z.md");
  struct stat st;
  ASSERT_EQ(::stat((vault_ / "x" / "y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Without leave to create, a missing folder is an error here, while current answers the same
  // situation with an empty success.
  auto no = root.parent("q/z.md", false);
  EXPECT_FALSE(no.ok());
}

TEST_F(SafeRootTest, RootMustStayTheOpenedFolder) {
  write_file(vault_ / "a.md", "x");
  auto root = open_root();
  // A rename keeps the inode, so the folder that was opened now lives at "moved" and a different
  // one takes over its path.
  std::filesystem::rename(vault_, base_ / "moved");
  std::filesystem::create_directories(vault_);
  // Same name and same text as before: only the identity of the folder can give the change away.
  write_file(vault_ / "a.md", "x");
  // Each call is made once for ok() and again for its text. A success turns into an empty string,
  // which then fails the comparison.
  for (auto r : {entry(root, "a.md").ok() ? std::string() : entry(root, "a.md").error().to_string(),
                 root.current("a.md").ok() ? std::string() : root.current("a.md").error().to_string(),
                 root.metadata("a.md").ok() ? std::string() : root.metadata("a.md").error().to_string()})
    EXPECT_EQ(r, "The vault folder changed or its drive is missing");
  std::filesystem::remove_all(vault_);
  auto gone = root.current("a.md");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "The vault drive is not available");
}

TEST_F(SafeRootTest, OpenRefusesALinkedRoot) {
  // The target is a good vault folder, so the link itself is the only reason to refuse.
  std::filesystem::create_directory_symlink(vault_, base_ / "link");
  auto r = fs::SafeRoot::open(base_ / "link");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "The vault must be a local folder");
  EXPECT_FALSE(fs::SafeRoot::open(base_ / "missing").ok());
}

TEST(DiskEntryJson, RoundTripAndStrictness) {
  // The negative time checks that dates before 1970 keep their sign through the text and back.
  fs::DiskEntry e{"a/b.md", false, fs::hash("x"), 1, -3, 42, 7};
  std::string text = fs::to_json(e);
  EXPECT_EQ(text, "{\"path\":\"a/b.md\",\"directory\":false,\"hash\":\"" + fs::hash("x") +
                      "\",\"size\":1,\"modified\":-3,\"inode\":42,\"device\":7}");
  auto back = quillo::json::from_text<fs::DiskEntry>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
  std::string extra = text;
  // Position 1 is just after the opening brace, so the unknown field comes first. Its value is an
  // array, which the reader must skip as a whole.
  extra.insert(1, "\"colour\":[1],");
  auto more = quillo::json::from_text<fs::DiskEntry>(extra);
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(*more, e);
  auto missing = quillo::json::from_text<fs::DiskEntry>(
      "{\"path\":\"a\",\"directory\":true,\"hash\":\"\",\"size\":0,\"modified\":0,\"inode\":1}");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("missing field `device`"), std::string::npos);
  // An array fills the fields by position, in the order of the text above: the seventh value, 2,
  // is the device.
  auto array = quillo::json::from_text<fs::DiskEntry>("[\"a\",true,\"\",0,0,1,2]");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->device, 2u);
  auto wrong = quillo::json::from_text<fs::DiskEntry>("3");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().to_string().find("struct DiskEntry"), std::string::npos);
}
