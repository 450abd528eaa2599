#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "quillo/vault_files/vault_files.hpp"
#include "quillo/vault_index/vault_index.hpp"
#include "quillo/file_watch/file_watch.hpp"
#include "../vault_index/internal.hpp"
#include "quillo/test_support/temp.hpp"
#include "same_vault_index.hpp"
#include "swapping_folder.hpp"

#include <sys/stat.h>

using namespace quillo::vault_index;
using namespace quillo::test_support;
namespace fs = std::filesystem;

namespace {

// Polls as the server does until a batch arrives or the deadline passes.
std::optional<VaultChanges> wait_for_changes(VaultIndex& index, int timeout_ms = 5000) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (auto c = index.poll_for_changes()) return c;
    sleep_ms(20);
  }
  return std::nullopt;
}

// Waits until `pred` holds for the index, polling it meanwhile; renames of every batch are
// collected into `renames` when given.
template <class Pred>
bool poll_until(VaultIndex& index, Pred pred,
                std::vector<std::pair<std::string, std::string>>* renames = nullptr) {
  for (int waited = 0; waited < 5000; waited += 20) {
    if (auto c = index.poll_for_changes(); c && renames)
      renames->insert(renames->end(), c->renames.begin(), c->renames.end());
    if (pred()) return true;
    sleep_ms(20);
  }
  return false;
}

// An index without a vault on disk (its watcher cannot start), for the pure id and key rules.
VaultIndex quiet_index(const fs::path& root) { return VaultIndex::build(root); }

IndexedEntryCandidate fake(const std::string& path, uint64_t inode, uint128 mtime = 1) {
  IndexedEntryCandidate c;
  c.path = path;
  c.inode = inode;
  c.modified_ns = mtime;
  return c;
}

}  // namespace

TEST(CharClassMask, Bits) {
  EXPECT_EQ(char_class_mask(""), 0u);
  EXPECT_EQ(char_class_mask("aA"), 1u);
  EXPECT_EQ(char_class_mask("z09-_/\\. "),
            (1ull << 25) | (1ull << 26) | (1ull << 35) | (1ull << 36) | (1ull << 37) | (1ull << 38) | (1ull << 39) |
                (1ull << 40));
  EXPECT_EQ(char_class_mask("#\xC3\xA9!"), 0u);
}

TEST(DedupePaths, CollapsesNestedAndOrdersByDepth) {
  auto got = dedupe_paths({"/v/b/c.md", "/v/a-b.md", "/v/b", "/v/a/x.md", "/v/b/d/e.md", "/v/a/x.md"});
  EXPECT_EQ(got, (std::vector<std::filesystem::path>{"/v/a-b.md", "/v/b", "/v/a/x.md"}));
}

TEST(PendingEventPath, Table) {
  struct Case {
    const char* path;
    const char* want;  // nullptr: ignored
  } cases[] = {
      {"/v/a.md", "/v/a.md"},
      {"/v/.quillo-history/a.md", nullptr},
      {"/v/.git/index.lock", nullptr},
      {"/v/.git/COMMIT_EDITMSG", nullptr},
      {"/v/.git/HEAD", "/v/.git/HEAD"},
      {"/v/index.lock", "/v/index.lock"},
      {"sub/a.md", "/v/sub/a.md"},
      {"/w/a.md", nullptr},
      {"/v", "/v"},
  };
  for (const auto& c : cases) {
    auto got = pending_event_path("/v", c.path);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::filesystem::path>(c.want)) << c.path;
    } else {
      EXPECT_FALSE(got) << c.path;
    }
  }
}

TEST(VaultIndexIds, StableIdsAndRetirement) {
  TestHome t;
  auto index = quiet_index(t.dir() / "missing-vault");
  EXPECT_TRUE(index.insert_candidate(fake("/v/a.md", 10)));
  EXPECT_FALSE(index.insert_candidate(fake("/v/a.md", 10)));  // same stamp: unchanged
  uint64_t id = index.entries().at("/v/a.md").id;
  EXPECT_TRUE(index.insert_candidate(fake("/v/a.md", 10, 2)));  // new stamp at the same path keeps the id
  EXPECT_EQ(index.entries().at("/v/a.md").id, id);
  EXPECT_EQ(index.remove_entries_under_path("/v/a.md"), 1u);
  EXPECT_TRUE(index.insert_candidate(fake("/v/moved.md", 10, 2)));  // same inode and time: id comes back
  EXPECT_EQ(index.entries().at("/v/moved.md").id, id);
  EXPECT_TRUE(index.insert_candidate(fake("/v/other.md", 11)));
  EXPECT_NE(index.entries().at("/v/other.md").id, id);
}

TEST(VaultIndexIds, RetiredMapIsCapped) {
  TestHome t;
  auto index = quiet_index(t.dir() / "missing-vault");
  for (uint64_t i = 0; i < VaultIndex::kRetiredCap; ++i) index.insert_candidate(fake("/v/n" + std::to_string(i), i + 1));
  index.remove_entries_under_path("/v");
  EXPECT_EQ(VaultIndexInternal::retired_id_count(index), VaultIndex::kRetiredCap);
  index.insert_candidate(fake("/v/extra", 999999));
  index.remove_entries_under_path("/v/extra");
  EXPECT_EQ(VaultIndexInternal::retired_id_count(index), VaultIndex::kRetiredCap);
}

TEST(VaultIndexPaths, EntriesUnderPathRespectsComponents) {
  TestHome t;
  auto index = quiet_index(t.dir() / "missing-vault");
  for (const char* p : {"/v/notes", "/v/notes/a.md", "/v/notes/sub/b.md", "/v/notes2/c.md", "/v/notes.md"})
    index.insert_candidate(fake(p, std::hash<std::string>{}(p)));
  EXPECT_EQ(index.entries_under_path("/v/notes/"),
            (std::vector<std::string>{"/v/notes", "/v/notes/a.md", "/v/notes/sub/b.md"}));
  EXPECT_EQ(index.entries_under_path("/v/./notes//sub").size(), 1u);
  EXPECT_EQ(index.entries_under_path("").size(), 5u);
  EXPECT_EQ(index.remove_entries_under_path("/v/notes"), 3u);
  EXPECT_EQ(index.entries().size(), 2u);
}

// The line goes to the sink the index is handed, and nothing to standard error.
TEST(VaultIndexWatcher, UnavailableWatcherIsReportedAndPollsReturnNothing) {
  TestHome t;
  std::vector<std::string> said;
  testing::internal::CaptureStderr();
  auto index = VaultIndex::build(t.dir() / "missing-vault", [&](std::string_view line) { said.emplace_back(line); });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("Vault watcher unavailable: ", 0), 0u) << said[0];
  EXPECT_EQ(said[0].find('\n'), std::string::npos) << said[0];
  EXPECT_EQ(err, "");
  EXPECT_FALSE(index.watching());
  EXPECT_FALSE(index.poll_for_changes());
}

class LiveVault : public ::testing::Test {
 protected:
  void SetUp() override {
    root = t.dir() / "v";
    write_file(root / "top.md", "top\n");
    write_file(root / "sub" / "deep.md", "deep\n");
  }
  std::string key(const std::string& rel) const { return (root / rel).native(); }
  TestHome t;
  fs::path root;
};

TEST_F(LiveVault, BuildIndexesTopLevelUntilFullScan) {
  auto index = VaultIndex::build(root);
  EXPECT_TRUE(index.watching());
  EXPECT_EQ(index.entries().size(), 1u);
  write_file(root / "sub" / "new.md", "new\n");
  ASSERT_TRUE(wait_for_changes(index, 400) == std::nullopt);  // subfolder not covered yet
  EXPECT_FALSE(index.entries().count(key("sub/new.md")));
  EXPECT_TRUE(index.ensure_full_scan());
  EXPECT_FALSE(index.ensure_full_scan());
  EXPECT_TRUE(index.entries().count(key("sub/new.md")));
  const auto& e = index.entries().at(key("sub/deep.md"));
  EXPECT_EQ(e.relative_path, "sub/deep.md");
  EXPECT_EQ(e.folder, "sub");
  EXPECT_EQ(e.title, "deep");
  EXPECT_EQ(e.path_mask, char_class_mask("sub/deep.md"));
  EXPECT_EQ(e.name_mask, char_class_mask("deep.md"));
}

// A whole-vault scan entered from prepared candidates (as the server's open does) gives the
// index of `ensure_full_scan`: the same entries with the same ids.
TEST_F(LiveVault, PreparedFullScanEqualsEnsureFullScan) {
  for (const char* n : {"a.md", "a b.md", "a/x.md", "a-b/y.md", "a.b/z.md", "sub/more/n.md", "Z.md"})
    write_file(root / n, n);
  auto want = VaultIndex::build_unwatched(root);
  ASSERT_TRUE(want.ensure_full_scan());
  auto got = VaultIndex::build_unwatched(root);
  ASSERT_TRUE(got.needs_full_scan());
  std::vector<VaultIndex::PreparedEntry> prepared;
  const auto vault = quillo::fs::RootFolder::open(root);
  ASSERT_TRUE(vault.ok());
  for (const auto& p : quillo::vault_files::walk_vault_note_paths(root, root))
    if (auto c = candidate_for_note(*vault, root.native(), p)) prepared.push_back(VaultIndex::prepare_entry(std::move(*c)));
  ASSERT_TRUE(got.apply_fresh_full_scan(std::move(prepared)));
  EXPECT_FALSE(got.needs_full_scan());
  EXPECT_FALSE(got.ensure_full_scan());
  quillo::test_support::expect_same_entries(got, want);
  // The ids map follows: a removal retires the ids of the prepared entries as of any other.
  EXPECT_EQ(got.remove_entries_under_path(root / "a"), 1u);
  EXPECT_EQ(VaultIndexInternal::retired_id_count(got), 1u);
}

// Polls until a poll has collected pending paths; that first poll must return nothing.
void poll_until_pending(VaultIndex& index) {
  for (int waited = 0; waited < 5000 && index.pending_path_count() == 0; waited += 10) {
    EXPECT_FALSE(index.poll_for_changes());
    if (index.pending_path_count() == 0) sleep_ms(10);
  }
  ASSERT_GT(index.pending_path_count(), 0u);
}

// The one-walk build against the build and its full scan of the same vault.
TEST(VaultIndexBuild, OneWalkScanEqualsTheBuildAndFullScan) {
  const TempDir tmp("qscan");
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
  auto got = VaultIndex::build_scanned(root);
  EXPECT_TRUE(got.watching());
  EXPECT_FALSE(got.needs_full_scan());
  ASSERT_GE(got.entries().size(), 8u);
  expect_same_entries(got, want);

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

TEST_F(LiveVault, DebounceWaitsHundredMilliseconds) {
  auto index = VaultIndex::build(root);
  write_file(root / "n.md", "n\n");
  poll_until_pending(index);               // first sight starts the clock
  EXPECT_FALSE(index.poll_for_changes());  // still inside the 100 ms
  sleep_ms(110);
  auto c = index.poll_for_changes();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->paths, std::vector<fs::path>{root / "n.md"});
  EXPECT_TRUE(index.entries().count(key("n.md")));
  EXPECT_EQ(index.pending_path_count(), 0u);
  // A change that touches no note is dropped with its paths.
  write_file(root / "x.txt", "x\n");
  poll_until_pending(index);
  sleep_ms(110);
  EXPECT_FALSE(index.poll_for_changes());
  EXPECT_EQ(index.pending_path_count(), 0u);
  EXPECT_FALSE(index.poll_for_changes());
}

// The owner's own changes, rescanned by it, leave nothing pending for the next call to wait
// out: their events are seen and dropped. Events arrive in order, so once a sentinel written
// after a change is pending, every event of the change has been seen.
TEST_F(LiveVault, OwnChangesLeaveNothingToSettle) {
  auto index = VaultIndex::build(root);
  index.ensure_full_scan();
  int sentinels = 0;
  // Pending paths once every event before a fresh sentinel has been seen, the sentinel's left
  // out; then the batch is let through.
  auto pending_after_sentinel = [&] {
    const fs::path sentinel = root / ("sentinel-" + std::to_string(++sentinels) + ".txt");
    write_file(sentinel, "s\n");
    std::vector<fs::path> others;
    EXPECT_TRUE(poll_until(index, [&] {
      const auto& p = VaultIndexInternal::pending_paths(index);
      return std::find(p.begin(), p.end(), sentinel) != p.end();
    }));
    for (const auto& p : VaultIndexInternal::pending_paths(index))
      if (p != sentinel) others.push_back(p);
    EXPECT_TRUE(poll_until(index, [&] { return index.pending_path_count() == 0; }));
    return others;
  };
  struct {
    const char* what;
    std::function<void()> change;
    std::vector<fs::path> paths;
  } own[] = {
      {"rewrite", [&] { write_file(root / "top.md", "rewritten\n"); }, {root / "top.md"}},
      {"create", [&] { write_file(root / "new.md", "new\n"); }, {root / "new.md"}},
      {"move into a new folder",
       [&] {
         fs::create_directories(root / "moved/in");
         fs::rename(root / "sub/deep.md", root / "moved/in/deep.md");
       },
       {root / "sub/deep.md", root / "moved/in/deep.md"}},
      {"remove", [&] { fs::remove(root / "new.md"); }, {root / "new.md"}},
  };
  for (const auto& c : own) {
    c.change();
    EXPECT_TRUE(index.rescan_own_paths(c.paths)) << c.what;
    EXPECT_EQ(pending_after_sentinel(), std::vector<fs::path>{}) << c.what;
  }
  EXPECT_TRUE(index.entries().count(key("moved/in/deep.md")));
  EXPECT_FALSE(index.entries().count(key("new.md")));
  // A folder above an own change that someone else changes since (here its mode) is theirs.
  fs::permissions(root / "moved", fs::perms::owner_read | fs::perms::owner_exec);
  const auto moved = pending_after_sentinel();
  fs::permissions(root / "moved", fs::perms::owner_all);
  EXPECT_TRUE(std::count(moved.begin(), moved.end(), root / "moved")) << moved.size();

  // Someone else's save right after the owner's own still settles and is applied.
  write_file(root / "top.md", "the owner's\n");
  index.rescan_own_paths({root / "top.md"});
  write_file(root / "top.md", "someone else's, longer\n");
  set_mtime(root / "top.md", 2000000000);
  const fs::path sentinel = root / "sentinel-outside.txt";
  write_file(sentinel, "s\n");
  ASSERT_TRUE(poll_until(index, [&] {
    const auto& p = VaultIndexInternal::pending_paths(index);
    return std::find(p.begin(), p.end(), sentinel) != p.end();
  }));
  const auto& pending = VaultIndexInternal::pending_paths(index);
  EXPECT_TRUE(std::count(pending.begin(), pending.end(), root / "top.md"));
  EXPECT_TRUE(poll_until(index, [&] { return index.entries().at(key("top.md")).modified_ns == uint128(2000000000) * 1000000000u; }));
  // And so does a plain rescan's: only the owner's own changes are told apart.
  write_file(root / "plain.md", "p\n");
  index.rescan_paths({root / "plain.md"});
  const auto plain = pending_after_sentinel();
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(std::count(plain.begin(), plain.end(), root / "plain.md"), std::ptrdiff_t(plain.size()));
}

TEST_F(LiveVault, CreateEditAndRenameInOneBatch) {
  auto index = VaultIndex::build(root);
  index.ensure_full_scan();
  uint64_t top_id = index.entries().at(key("top.md")).id;
  write_file(root / "created.md", "c\n");
  fs::rename(root / "top.md", root / "z-renamed.md");
  std::vector<std::pair<std::string, std::string>> renames;
  ASSERT_TRUE(poll_until(
      index, [&] { return index.entries().count(key("created.md")) && index.entries().count(key("z-renamed.md")); },
      &renames));
  ASSERT_TRUE(index.entries().count(key("z-renamed.md")));
  EXPECT_FALSE(index.entries().count(key("top.md")));
  EXPECT_EQ(index.entries().at(key("z-renamed.md")).id, top_id);
  EXPECT_EQ(renames, (std::vector<std::pair<std::string, std::string>>{{key("top.md"), key("z-renamed.md")}}));

  // An edit (new modification time) rescanned gets a new id.
  uint64_t created_id = index.entries().at(key("created.md")).id;
  write_file(root / "created.md", "changed\n");
  set_mtime(root / "created.md", 2000000000);
  ASSERT_TRUE(poll_until(index, [&] {
    return index.entries().count(key("created.md")) && index.entries().at(key("created.md")).modified_ns ==
                                                           uint128(2000000000) * 1000000000u;
  }));
  EXPECT_NE(index.entries().at(key("created.md")).id, created_id);

  // A folder moved as a whole keeps its notes' ids.
  uint64_t deep_id = index.entries().at(key("sub/deep.md")).id;
  fs::rename(root / "sub", root / "z-moved");
  ASSERT_TRUE(poll_until(index, [&] { return index.entries().count(key("z-moved/deep.md")) == 1; }));
  EXPECT_EQ(index.entries().at(key("z-moved/deep.md")).id, deep_id);
  EXPECT_FALSE(index.entries().count(key("sub/deep.md")));
}

TEST_F(LiveVault, NewSubfoldersAreWatched) {
  auto index = VaultIndex::build(root);
  index.ensure_full_scan();
  fs::create_directories(root / "new" / "deeper");
  write_file(root / "new" / "deeper" / "early.md", "e\n");
  ASSERT_TRUE(poll_until(index, [&] { return index.entries().count(key("new/deeper/early.md")) == 1; }));
  write_file(root / "new" / "deeper" / "late.md", "l\n");
  ASSERT_TRUE(poll_until(index, [&] { return index.entries().count(key("new/deeper/late.md")) == 1; }));
  fs::remove_all(root / "new");
  ASSERT_TRUE(poll_until(index, [&] { return index.entries().count(key("new/deeper/late.md")) == 0; }));
}

TEST_F(LiveVault, RootReachedThroughALinkIsWatched) {
  fs::create_symlink(root, t.dir() / "link");
  auto index = VaultIndex::build(t.dir() / "link");
  ASSERT_TRUE(index.watching());
  write_file(root / "via-link.md", "x\n");
  ASSERT_TRUE(poll_until(index, [&] { return index.entries().count((t.dir() / "link" / "via-link.md").native()) == 1; }));
}

TEST_F(LiveVault, GitignoreChangeRebuildsEverything) {
  auto index = VaultIndex::build(root);
  index.ensure_full_scan();
  write_file(root / ".gitignore", "deep.md\n");
  auto c = wait_for_changes(index);
  ASSERT_TRUE(c);
  EXPECT_FALSE(index.entries().count(key("sub/deep.md")));
  EXPECT_TRUE(index.entries().count(key("top.md")));
}

TEST_F(LiveVault, QueueOverflowGivesOneFullRescan) {
  auto index = VaultIndex::build(root);
  index.ensure_full_scan();
  for (int i = 0; i < 1500; ++i) write_file(root / std::string("f").append(std::to_string(i)).append(".txt"), "x");
  write_file(root / "sub" / "after.md", "a\n");
  sleep_ms(300);
  bool full = false;
  for (int i = 0; i < 20 && !full; ++i) {
    auto c = wait_for_changes(index, 1000);
    if (!c) break;
    full = std::find(c->paths.begin(), c->paths.end(), root) != c->paths.end();
  }
  EXPECT_TRUE(full);
  EXPECT_TRUE(index.entries().count(key("sub/after.md")));
}

TEST_F(LiveVault, HistoryFolderNeverReachesTheIndex) {
  auto index = VaultIndex::build(root);
  index.ensure_full_scan();
  write_file(root / ".quillo-history" / "top" / "x.md", "h\n");
  sleep_ms(150);
  EXPECT_FALSE(index.poll_for_changes());
  sleep_ms(110);
  EXPECT_FALSE(index.poll_for_changes());
}

TEST_F(LiveVault, RescanPathsAndRefreshFull) {
  auto index = VaultIndex::build(root);
  EXPECT_FALSE(index.rescan_paths({}));
  write_file(root / "sub" / "later.md", "l\n");
  EXPECT_FALSE(index.rescan_paths({root / "sub" / "later.md"}));  // not covered before the full scan
  index.ensure_full_scan();
  write_file(root / "sub" / "later2.md", "l\n");
  EXPECT_TRUE(index.rescan_paths({root / "sub"}));
  EXPECT_TRUE(index.entries().count(key("sub/later2.md")));
  fs::remove(root / "sub" / "later2.md");
  EXPECT_TRUE(index.rescan_paths({root / "sub" / "later2.md"}));
  EXPECT_FALSE(index.entries().count(key("sub/later2.md")));
  auto ids = index.entries().at(key("sub/deep.md")).id;
  EXPECT_TRUE(index.rescan_paths({root / "sub" / ".GitIgnore"}));  // full refresh keeps unchanged ids
  EXPECT_EQ(index.entries().at(key("sub/deep.md")).id, ids);
  auto snap = index.snapshot();
  EXPECT_EQ(snap.size(), index.entries().size());
}

// The open's walk watches every folder it comes to, and those it leaves out (an ignored folder
// may be let in by a later change of the rules); its notes are the plain walk's.
TEST_F(LiveVault, WalkAndWatchWatchesWhatItWalks) {
  write_file(root / ".gitignore", "skipped/\n");
  write_file(root / "a" / "b" / "c" / "n.md", "n\n");
  write_file(root / "skipped" / "inner" / "x.md", "x\n");
  auto index = VaultIndex::build_unwatched(root);
  auto keys = VaultIndexInternal::walk_and_watch(index);
  ASSERT_TRUE(index.watching());
  EXPECT_EQ(keys, quillo::vault_files::walk_vault_note_paths(root, root));
  index.ensure_full_scan();
  write_file(root / "a" / "b" / "c" / "later.md", "l\n");
  ASSERT_TRUE(poll_until(index, [&] { return index.entries().count(key("a/b/c/later.md")) == 1; }));
  write_file(root / "skipped" / "inner" / "y.md", "y\n");
  poll_until_pending(index);
}

// Folders made while the walk runs are watched, whether the walk lists them (made inside a
// folder before its listing) or only the watcher sees them come (made in a folder listed
// already).
TEST_F(LiveVault, WalkAndWatchWatchesFoldersMadeDuringTheWalk) {
  struct MakeFolders : quillo::vault_files::WalkObserver {
    fs::path root;
    std::atomic<bool> done{false};
    void entering(const std::string& folder) override {
      if (folder != (root / "sub").native() || done.exchange(true)) return;
      write_file(root / "late" / "inner" / "first.md", "f\n");  // the root is listed already
      write_file(root / "sub" / "made" / "first.md", "f\n");    // "sub" is not listed yet
    }
  } make;
  make.root = root;
  auto index = VaultIndex::build_unwatched(root);
  auto keys = VaultIndexInternal::walk_and_watch(index, &make);
  ASSERT_TRUE(make.done);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), key("sub/made/first.md")), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), key("late/inner/first.md")), 0);
  // Entered as the open enters its walk: what the walk missed comes through the watcher alone.
  std::vector<VaultIndex::PreparedEntry> prepared;
  const auto vault = quillo::fs::RootFolder::open(root);
  ASSERT_TRUE(vault.ok());
  for (const auto& p : keys)
    if (auto c = candidate_for_note(*vault, root.native(), p)) prepared.push_back(VaultIndex::prepare_entry(std::move(*c)));
  ASSERT_TRUE(index.apply_fresh_full_scan(std::move(prepared)));
  ASSERT_TRUE(poll_until(index, [&] { return index.entries().count(key("late/inner/first.md")) == 1; }));
  for (const char* folder : {"late/inner", "sub/made"}) {
    write_file(root / folder / "second.md", "s\n");
    ASSERT_TRUE(poll_until(index, [&] { return index.entries().count(key(std::string(folder) + "/second.md")) == 1; }))
        << folder;
  }
}

// A note's metadata is read as the walk reaches the note, through no link: a folder of walked
// notes swapped for a link out of the vault, or a note swapped for a link, gives no candidate,
// and a full scan while a folder flips enters no outside note.
TEST(VaultIndexConfined, MetadataIsReadThroughNoLink) {
  TestHome t;
  const fs::path root = fs::canonical(t.dir()) / "vault";
  write_file(root / "a.md", "a\n");
  write_file(root / "sw" / "in.md", "in\n");
  write_file(root / "sw" / "secret.md", "in\n");
  write_file(t.dir() / "outside" / "secret.md", "out\n");
  write_file(t.dir() / "outside" / "only-out.md", "out\n");
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  const auto paths = quillo::vault_files::walk_vault_note_paths(root, root);
  ASSERT_EQ(paths.size(), 3u);
  fs::rename(root / "sw", t.dir() / "parked");
  fs::create_directory_symlink(t.dir() / "outside", root / "sw");
  fs::rename(root / "a.md", t.dir() / "a.md");
  fs::create_symlink(t.dir() / "outside" / "secret.md", root / "a.md");
  const auto vault = quillo::fs::RootFolder::open(root);
  ASSERT_TRUE(vault.ok());
  for (const auto& p : paths) EXPECT_FALSE(candidate_for_note(*vault, root.native(), p)) << p;
  EXPECT_FALSE(candidate_for_note(*vault, root.native(), (root / "pipe.md").native()));
  fs::remove(root / "sw");
  fs::rename(t.dir() / "parked", root / "sw");
  fs::remove(root / "a.md");
  fs::rename(t.dir() / "a.md", root / "a.md");

  SwappingFolder swapping(root / "sw", t.dir() / "outside", t.dir() / "parked");
  for (int i = 0; i < 100 || swapping.swaps() < 20; ++i) {
    auto index = VaultIndex::build_unwatched(root);
    index.ensure_full_scan();
    for (const auto& [k, e] : index.entries()) ASSERT_EQ(k.find("only-out"), std::string::npos) << k;
  }
}

// The watcher reaches each folder it comes to through the vault, through no link: a folder
// swapped for a link out of the vault is neither watched where it leads nor listed. Events
// arrive in order, so the vault's own note seen after the outside writes shows none came.
TEST(FileWatchConfined, ListsNoFolderThroughALinkOut) {
  TestHome t;
  const fs::path root = fs::canonical(t.dir()) / "vault";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(t.dir() / "outside" / "b" / "c");
  // Swapped after the walk saw a/b, before the watcher comes to it.
  fs::rename(root / "a", t.dir() / "parked");
  fs::create_directory_symlink(t.dir() / "outside", root / "a");
  std::mutex mu;
  std::vector<std::string> seen;
  auto setup = quillo::file_watch::prepare_watch(root, [&](quillo::file_watch::Item item) {
    if (auto* e = std::get_if<quillo::file_watch::Event>(&item)) {
      std::lock_guard lock(mu);
      for (const auto& p : e->paths) seen.push_back(p.string());
    }
  });
  ASSERT_TRUE(setup.ok());
  (*setup)->add_tree((root / "a" / "b").string());
  auto watcher = (*setup)->start();
  ASSERT_TRUE(watcher.ok());
  write_file(t.dir() / "outside" / "b" / "new.md", "x");
  write_file(t.dir() / "outside" / "b" / "c" / "new.md", "x");
  write_file(root / "in.md", "x");
  bool arrived = false;
  for (int waited = 0; waited < 5000 && !arrived; waited += 20) {
    sleep_ms(20);
    std::lock_guard lock(mu);
    arrived = std::count(seen.begin(), seen.end(), (root / "in.md").string()) > 0;
  }
  ASSERT_TRUE(arrived);
  std::lock_guard lock(mu);
  for (const auto& p : seen) EXPECT_EQ(p.find("new.md"), std::string::npos) << p;
}

