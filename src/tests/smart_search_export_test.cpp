// The shard exporter on real folders: names and exclusions, unchanged shards left alone, moved
// notes, the capacity rule, a linked target folder, the files' modes, repeated failures, and the
// thread fed through its queue.

#include "../embeddings/export_internal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "quillo/config/config.hpp"
#include "quillo/filesystem/exclusion.hpp"
#include "quillo/test_support/modes.hpp"
#include "quillo/test_support/temp.hpp"

namespace quillo::smart_search_export {
namespace {

namespace fs = std::filesystem;
using embeddings::CachedNoteChunkEmbedding;
using embeddings::EmbeddingCache;
using quillo::test_support::TestHome;
using quillo::test_support::write_file;

TEST(ShardExport, FolderNames) {
  for (const char* ok : {"main", "A-b_9", "x"}) EXPECT_TRUE(usable_folder_name(ok)) << ok;
  // The accented name is rejected although it is an ordinary word: letters outside ASCII do not
  // pass.
  for (const char* bad : {"", "a/b", "a.b", "a b", "caf\xC3\xA9"}) EXPECT_FALSE(usable_folder_name(bad)) << bad;
}

TEST(ShardExport, Exclusions) {
  // Matching ignores case and Unicode composition, starts at the vault root and respects whole
  // names, so "Private2" and "a/Private" stay in. The slash in "Trail/" is not stripped: that
  // entry matches the path "Trail/" but neither "Trail" nor a note below it.
  const std::vector<std::string> folders{"Private", "Caf\xC3\xA9", "Trail/"};
  struct Case {
    const char* path;
    bool excluded;
  } cases[] = {
      {"private/a.md", true},       {"PRIVATE/b/c.md", true},   {"Private", true},
      {"Private2/a.md", false},     {"a/Private/x.md", false},  {"Cafe\xCC\x81/x.md", true},  // NFD é
      {"CAF\xC3\x89/x.md", true},   {"Trail/x.md", false},      {"Trail/", true},
      {"Trail", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::is_excluded(c.path, folders), c.excluded) << c.path;
  EXPECT_FALSE(filesystem::in_excluded_folder("a.md", {}));
}

TEST(ShardExport, RelativePathsAndIds) {
  EXPECT_EQ(vault_relative("/v/a/b.md", "/v"), "a/b.md");
  // The vault root itself has no relative path, and it gives nullopt rather than an empty string.
  // A path outside the vault and a name that is not valid UTF-8 give nullopt too.
  EXPECT_EQ(vault_relative("/v", "/v"), std::nullopt);
  EXPECT_EQ(vault_relative("/w/b.md", "/v"), std::nullopt);
  EXPECT_EQ(vault_relative("/v/\xff.md", "/v"), std::nullopt);
  // Pins the id function to a known result; a different function would move notes to other shard
  // files.
  EXPECT_EQ(shard_id(""), 0x325);
  EXPECT_LT(shard_id("a/b.md"), 1024);
}

// Notes live only in the cache here; no Markdown file is written, as shards are built from cached
// chunks. `home` must stay declared before `root`, whose initializer calls it.
struct Vault {
  TestHome home;
  fs::path root = home.dir() / "vault";
  embeddings::SharedEmbeddingCache cache;
  Vault() { fs::create_directories(root); }

  void put_note(const std::string& rel, float first, uint64_t generation) {
    cache.write([&](EmbeddingCache& c) {
      CachedNoteChunkEmbedding chunk;
      chunk.note_path = (root / rel).string();
      chunk.chunk_count = 1;
      chunk.line_start = 1;
      chunk.line_end = 2;
      chunk.preview = "preview of " + rel;
      chunk.note_mtime_ns = 5;
      std::vector<float> v(embeddings::kDimensions, 0.0f);
      // Just one component is nonzero, so going from 1 to -1 changes the vector while path,
      // preview and times stay equal.
      v[0] = first;
      chunk.vector = embeddings::make_vector(std::move(v));
      // Replaces the note's whole chunk list, so putting the same path again updates the note
      // instead of adding a chunk.
      c.notes[chunk.note_path.str()] = {chunk};
      c.generation = generation;
    });
  }
  void remove_note(const std::string& rel) {
    // The generation is left as it was; the put_note that follows in the moved note test raises
    // it.
    cache.write([&](EmbeddingCache& c) { c.notes.erase((root / rel).string()); });
  }
  std::map<uint16_t, std::string> built(const std::vector<std::string>& excluded = {}) {
    auto b = build_shards(cache, root, excluded);
    EXPECT_TRUE(b.has_value());
    return b ? b->bytes : std::map<uint16_t, std::string>{};
  }
  fs::path folder() const { return root / kBaseFolder / "main"; }
  std::set<std::string> files() const {
    std::set<std::string> out;
    // A target folder that has not been made yet reads as an empty set, which lets a test poll
    // before the first export.
    if (fs::exists(folder()))
      for (auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  }
};

ino_t inode(const fs::path& p) {
  // Zeroed first, so a path that cannot be read gives 0. The tests compare inodes to tell a shard
  // that was replaced from one left alone.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// True when the export wrote; a failure is the test's failure.
bool written(const Result<bool>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  // Success with a false value is not a failure here: it is how a refused export over the capacity
  // limit is reported.
  return r.ok() && *r;
}

TEST(ShardExport, WritesOnlyChangedShards) {
  Vault v;
  v.put_note("a.md", 1, 1);
  v.put_note("sub/b.md", 1, 2);
  auto shards = v.built();
  // Also proves that the two paths fall into different shards, which the per-file checks below
  // depend on.
  ASSERT_EQ(shards.size(), 2u);
  auto first = write_shards(v.root, "main", shards, std::nullopt);
  ASSERT_TRUE(written(first));
  std::string name_a = smart_search_vectors::shard_file_name(shard_id("a.md"));
  std::string name_b = smart_search_vectors::shard_file_name(shard_id("sub/b.md"));
  EXPECT_EQ(v.files(), (std::set<std::string>{name_a, name_b}));
  ino_t a_before = inode(v.folder() / name_a), b_before = inode(v.folder() / name_b);

  // Identical output: nothing is rewritten; a changed vector rewrites only its shard.
  ASSERT_TRUE(written(write_shards(v.root, "main", v.built(), std::nullopt)));
  // The export still reported true although this shard was not touched, so true does not mean that
  // a file changed.
  EXPECT_EQ(inode(v.folder() / name_a), a_before);
  v.put_note("sub/b.md", -1, 3);
  // Named after the shard that will not be rewritten, so its removal cannot be a side effect of
  // writing that shard.
  write_file(v.folder() / (name_a + ".tmp"), "leftover");
  ASSERT_TRUE(written(write_shards(v.root, "main", v.built(), std::nullopt)));
  EXPECT_EQ(inode(v.folder() / name_a), a_before);
  EXPECT_NE(inode(v.folder() / name_b), b_before);
  EXPECT_EQ(v.files(), (std::set<std::string>{name_a, name_b}));  // the leftover is gone

  // Excluded notes are left out, and their shard file goes.
  ASSERT_TRUE(written(write_shards(v.root, "main", v.built({"SUB"}), std::nullopt)));
  // "SUB" excludes "sub/b.md" because case is ignored; the shard held no other note, so its file
  // is removed.
  EXPECT_EQ(v.files(), (std::set<std::string>{name_a}));
}

TEST(ShardExport, MovedNoteLeavesItsOldShard) {
  Vault v;
  v.put_note("old.md", 1, 1);
  ASSERT_TRUE(written(write_shards(v.root, "main", v.built(), std::nullopt)));
  std::string old_name = smart_search_vectors::shard_file_name(shard_id("old.md"));
  std::string new_name = smart_search_vectors::shard_file_name(shard_id("moved/new.md"));
  // If both paths shared a shard, the file would rightly stay and the final check would mean
  // nothing.
  ASSERT_NE(old_name, new_name);
  v.remove_note("old.md");
  v.put_note("moved/new.md", 1, 2);
  ASSERT_TRUE(written(write_shards(v.root, "main", v.built(), std::nullopt)));
  EXPECT_EQ(v.files(), (std::set<std::string>{new_name}));
}

TEST(ShardExport, CapacityRule) {
  Vault v;
  std::map<uint16_t, std::string> small{{1, std::string(100, 'x')}};
  ASSERT_TRUE(written(write_shards(v.root, "main", small, std::nullopt)));
  // 950 bytes to write against 90 % of 1000: nothing is written and the old file goes.
  std::map<uint16_t, std::string> big{{1, std::string(500, 'y')}, {2, std::string(450, 'z')}};
  auto r = write_shards(v.root, "main", big, std::make_pair<uint64_t, uint64_t>(0, 1000));
  ASSERT_TRUE(r.ok());
  // Going over the limit is an outcome, not an error: the result is ok and holds false.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(v.files().empty());
  // 900 fits; a capacity of 0 means no budget.
  std::map<uint16_t, std::string> fits{{1, std::string(900, 'y')}};
  // 900 is exactly 90 % of 1000, so the limit itself is still allowed.
  EXPECT_TRUE(written(write_shards(v.root, "main", fits, std::make_pair<uint64_t, uint64_t>(0, 1000))));
  // The same 950 bytes that were refused above are written once the capacity is 0.
  EXPECT_TRUE(written(write_shards(v.root, "main", big, std::make_pair<uint64_t, uint64_t>(0, 0))));
  EXPECT_EQ(v.files().size(), 2u);
}

TEST(ShardExport, LinkedTargetFolderIsRefused) {
  Vault v;
  fs::create_directories(v.root / kBaseFolder);
  fs::create_directories(v.home.dir() / "elsewhere");
  // The link leads to a real folder, so a check that followed links would accept it.
  fs::create_directory_symlink(v.home.dir() / "elsewhere", v.folder());
  v.put_note("a.md", 1, 1);
  auto r = write_shards(v.root, "main", v.built(), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), v.folder().string() + " is not a folder");
  EXPECT_TRUE(r.error().is(ENOTDIR));
  // The error alone would not show that nothing was written through the link first.
  EXPECT_TRUE(fs::is_empty(v.home.dir() / "elsewhere"));
}

// A shard holds note paths and previews: it and the folders the exporter makes are the owner's
// alone, whatever the umask; a shard rewritten is too, while a folder already there keeps its bits.
TEST(ShardExport, ShardsAndTheFoldersMadeAreTheOwnersAlone) {
  using quillo::test_support::mode_of;
  // Mask 0 removes no bits, so the exporter must ask for narrow modes itself. Mask 0277 takes away
  // the owner's write bit, turning a requested 0700 into 0500 and 0600 into 0400, so the exact
  // modes have to be set regardless of the mask.
  for (const mode_t mask : {mode_t(022), mode_t(0), mode_t(0277)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // Set before the vault is built, so the mask is in force for everything created below.
    quillo::test_support::ScopedUmask scoped(mask);
    Vault v;
    v.put_note("a.md", 1, 1);
    v.put_note("sub/b.md", 1, 2);
    ASSERT_TRUE(written(write_shards(v.root, "main", v.built(), std::nullopt)));
    EXPECT_EQ(mode_of(v.root / kBaseFolder), 0700u);
    EXPECT_EQ(mode_of(v.folder()), 0700u);
    // Without this count, the loop over the files could pass by having nothing to check.
    ASSERT_EQ(v.files().size(), 2u);
    for (const auto& name : v.files()) EXPECT_EQ(mode_of(v.folder() / name), 0600u) << name;
  }
  quillo::test_support::ScopedUmask scoped(022);
  Vault v;
  fs::create_directories(v.folder());
  fs::permissions(v.root / kBaseFolder, static_cast<fs::perms>(0750));
  const std::string name = smart_search_vectors::shard_file_name(shard_id("a.md"));
  // These bytes differ from the shard about to be built, so the exporter has to rewrite the file
  // instead of skipping it.
  write_file(v.folder() / name, "an older shard");
  fs::permissions(v.folder() / name, static_cast<fs::perms>(0644));
  v.put_note("a.md", 1, 1);
  ASSERT_TRUE(written(write_shards(v.root, "main", v.built(), std::nullopt)));
  // The folder was there before the export and keeps 0750, while the shard beside it goes from
  // 0644 to 0600.
  EXPECT_EQ(mode_of(v.root / kBaseFolder), 0750u);
  EXPECT_EQ(mode_of(v.folder() / name), 0600u);
}

// Said to the sink the printer is handed, and nothing to standard error.
TEST(ShardExport, FailurePrintedOncePerDistinctFailure) {
  std::vector<std::string> said;
  FailurePrinter p([&](std::string_view line) { said.emplace_back(line); });
  const Error f = write_failure("write", "x", ENOSPC);
  EXPECT_EQ(f.to_string(), "could not write x: No space left on device (os error 28)");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(p.print(f));
  EXPECT_FALSE(p.print(f));
  EXPECT_FALSE(p.print(f));
  // Forgets the failure already reported, so the same one is printed again. Four calls therefore
  // leave two lines in `said`: the first and the one after clear().
  p.clear();
  EXPECT_TRUE(p.print(f));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(said, std::vector<std::string>(2, "Smart Search export failed: " + f.to_string()));
}

TEST(ShardExport, ThreadExportsWhatItIsFed) {
  Vault v;
  write_file(config::get_config_path(), R"({"smart_search_enabled": true})");
  // The exporter takes shared ownership of its cache, so this test fills one of its own instead of
  // using v.cache.
  auto cache = std::make_shared<embeddings::SharedEmbeddingCache>();
  auto progress = std::make_shared<embeddings::EmbeddingProgressState>();
  progress->phase = 2;
  cache->write([&](EmbeddingCache& c) {
    CachedNoteChunkEmbedding chunk;
    chunk.note_path = (v.root / "a.md").string();
    chunk.chunk_count = 1;
    std::vector<float> vec(embeddings::kDimensions, 0.5f);
    chunk.vector = embeddings::make_vector(vec);
    c.notes[chunk.note_path.str()] = {chunk};
    c.generation = 1;
  });
  auto queue = std::make_shared<ExportChannel>(16);
  std::thread t(run_exporter, queue, v.root, cache, progress, Report());
  queue->try_send(SyncExport{std::nullopt, "main", {}});
  // Waits up to 3000 times 10 ms, about 30 seconds, but stops as soon as anything appears in the
  // folder.
  for (int i = 0; i < 3000 && v.files().empty(); ++i) quillo::test_support::sleep_ms(10);
  // No other stop signal is sent, so closing must come before join. The exact file names are
  // compared only after the thread has ended.
  queue->close();
  t.join();
  EXPECT_EQ(v.files(), (std::set<std::string>{smart_search_vectors::shard_file_name(shard_id("a.md"))}));
}

}  // namespace
}  // namespace quillo::smart_search_export
