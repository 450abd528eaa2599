// Moves and deletions that a crash or a power loss split: every state that the order of their
// writes and syncs can leave, built by hand, then the start's recovery run on it (and killed at
// each of its own points first), and the states that someone else's change after the crash
// makes of them.
#include "quillo/note_store/note_store.hpp"
#include "../note_store/internal.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "kill_points.hpp"
#include "notes_fixture.hpp"
#include "quillo/filesystem/write_lock.hpp"
#include "quillo/notes/starred.hpp"
#include "quillo/test_support/temp.hpp"

using namespace notes_test;
namespace note_store = quillo::note_store;
namespace detail = quillo::note_store::detail;
using quillo::test_support::write_file;

namespace {

const std::string kText = "the note's text\n";
const std::string kSnapshot = "20250102T030405.123456789Z.md";
const std::string kStarredBefore = "a.md\nz.md\n";
const std::string kMovedStars = "Archive/a.md\nz.md\n";
const std::string kDeletedStars = "z.md\n";

// Where the note, its history and its star are.
struct Seen {
  std::string note;     // "from", "to", "both" or "none"
  std::string history;  // "from", "to", "both" or "none"
  std::string starred;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "note " << s.note << ", history " << s.history << ", starred \"" << s.starred << "\"";
}

// What the recovery must leave of each state.
struct Case {
  const char* what;
  std::function<void()> build;
  Seen expect;
  std::function<void()> check = [] {};
};

class NoteChangeCrashTest : public NotesTest {
 protected:
  fs::path from() const { return vault_ / "a.md"; }
  fs::path to() const { return vault_ / "Archive" / "a.md"; }
  fs::path history_from() const { return vault_ / ".quillo-history" / "a.md"; }
  fs::path history_to() const { return vault_ / ".quillo-history" / "Archive" / "a.md"; }
  fs::path starred() const { return vault_ / ".quillo" / "starred.md"; }
  fs::path store() const { return vault_ / ".quillo-history"; }
  fs::path record() const { return store() / detail::kPendingChangeName; }

  // The vault before the change: the note with one snapshot, starred with z.md.
  void reset() {
    fs::remove_all(vault_);
    fs::create_directories(vault_ / "Archive");
    write_file(from(), kText);
    write_file(vault_ / "z.md", "zed\n");
    fs::create_directories(history_from());
    write_file(history_from() / kSnapshot, "older\n");
    fs::create_directories(starred().parent_path());
    write_file(starred(), kStarredBefore);
  }

  // The record that the move or the delete writes before its first change.
  void write_record(detail::ChangeRecord::Kind kind) {
    struct stat st;
    ASSERT_EQ(::lstat(from().c_str(), &st), 0);
    detail::ChangeRecord r;
    r.kind = kind;
    r.device = st.st_dev;
    r.inode = st.st_ino;
    r.from_name = "a.md";
    if (kind == detail::ChangeRecord::Kind::move) {
      r.to_folder = "Archive";
      r.to_name = "a.md";
      r.history_from = ".quillo-history/a.md";
      r.history_to = ".quillo-history/Archive/a.md";
      r.list = note_store::ListRewrite{".quillo/starred.md", kStarredBefore, kMovedStars};
    } else {
      r.list = note_store::ListRewrite{".quillo/starred.md", kStarredBefore, kDeletedStars};
    }
    auto root = quillo::fs::RootFolder::open(vault_);
    ASSERT_TRUE(root.ok());
    const detail::OpenVault v{root->path(), std::nullopt, &*root};
    ASSERT_TRUE(detail::write_change_record(v, r).ok());
  }

  static std::string where(bool at_from, bool at_to) {
    return at_from ? (at_to ? "both" : "from") : (at_to ? "to" : "none");
  }
  Seen seen() const {
    Seen s;
    s.note = where(fs::exists(fs::symlink_status(from())), fs::exists(fs::symlink_status(to())));
    s.history = where(fs::exists(history_from()), fs::exists(history_to()));
    s.starred = fs::exists(starred()) ? read_file(starred()) : "(none)";
    return s;
  }

  quillo::Status recover(const note_store::StoreEnv& env = {}) { return note_store::recover_pending_change({vault_, env}); }

  // Each case's state, built, then the recovery killed at each of its own points in turn before
  // it runs whole: what is left is the case's, and a second start changes nothing.
  void recover_each(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      for (int point = 1;; ++point) {
        ASSERT_LT(point, 40) << "the recovery never ends";
        SCOPED_TRACE("recovery killed at point " + std::to_string(point));
        reset();
        c.build();
        const bool killed = killed_at(point, [&](const note_store::StoreEnv& env) { return recover(env); });
        ASSERT_TRUE(recover().ok());
        EXPECT_EQ(seen(), c.expect);
        EXPECT_FALSE(fs::exists(record()));
        EXPECT_FALSE(fs::exists(store() / ".pending-change.tmp"));
        c.check();
        const Seen settled = seen();
        ASSERT_TRUE(recover().ok());
        EXPECT_EQ(seen(), settled);
        if (!killed) break;
      }
    }
  }
  std::unique_ptr<std::ifstream> held;
};

}  // namespace

// The move writes its record (synced, then renamed, the store synced), renames the note (both
// folders synced), renames its history folder (both parents synced), rewrites the starred list
// (written ahead on its own), and removes the record (the store synced). Each step is made only
// once the one before is durable, so a crash or a power loss leaves one of the prefixes below;
// a rename that the file system kept only half leaves the note under both names.
TEST_F(NoteChangeCrashTest, EveryStateAMoveCanLeaveIsFinishedOrFoundNeverBegun) {
  using Kind = detail::ChangeRecord::Kind;
  const Seen before{"from", "from", kStarredBefore};
  const Seen after{"to", "to", kMovedStars};
  auto rename_note = [&] { fs::rename(from(), to()); };
  auto move_history = [&] {
    fs::create_directories(history_to().parent_path());
    fs::rename(history_from(), history_to());
  };
  auto rewrite_list = [&] { write_file(starred(), kMovedStars); };
  auto drop_record = [&] { fs::remove(record()); };
  recover_each({
      // The order's own states.
      {"the record's temporary file, cut short", [&] { fs::create_directories(store());
                                                       write_file(store() / ".pending-change.tmp", "quillo pend"); },
       before},
      {"the record", [&] { write_record(Kind::move); }, before},
      {"the record, the note renamed", [&] { write_record(Kind::move); rename_note(); }, after},
      {"the record, the rename half kept: the note under both names",
       [&] { write_record(Kind::move); fs::create_hard_link(from(), to()); }, after,
       [&] {
         struct stat st;
         ASSERT_EQ(::stat(to().c_str(), &st), 0);
         EXPECT_EQ(st.st_nlink, 1u);
       }},
      {"the record, the note and its history renamed",
       [&] { write_record(Kind::move); rename_note(); move_history(); }, after},
      {"the record, every step made",
       [&] { write_record(Kind::move); rename_note(); move_history(); rewrite_list(); }, after},
      {"every step made, the record removed",
       [&] { write_record(Kind::move); rename_note(); move_history(); rewrite_list(); drop_record(); }, after},
      // Someone else's change after the crash, which the recovery leaves alone.
      {"the note renamed, then a new note made at the old path",
       [&] { write_record(Kind::move); rename_note(); write_file(from(), "a new note\n"); },
       {"both", "from", kMovedStars}, [&] { EXPECT_EQ(read_file(from()), "a new note\n"); }},
      {"the note renamed, then the starred list edited",
       [&] { write_record(Kind::move); rename_note(); write_file(starred(), "mine.md\n"); },
       {"to", "to", "mine.md\n"}},
      {"the note renamed, then a history made at the new path",
       [&] {
         write_record(Kind::move);
         rename_note();
         fs::create_directories(history_to());
         write_file(history_to() / "x.md", "its own\n");
       },
       {"to", "both", kMovedStars}, [&] { EXPECT_FALSE(fs::exists(history_to() / kSnapshot)); }},
      {"the note renamed, then moved elsewhere",
       [&] { write_record(Kind::move); rename_note(); fs::rename(to(), vault_ / "elsewhere.md"); },
       {"none", "from", kStarredBefore}},
      {"the note renamed, then the record damaged",
       [&] {
         write_record(Kind::move);
         rename_note();
         std::fstream f(record(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(40);
         f.put('#');
       },
       {"to", "from", kStarredBefore},
       [&] { EXPECT_TRUE(fs::exists(store() / ".pending-change.refused")); }},
      {"a damaged record beside one set aside before",
       [&] {
         write_record(Kind::move);
         write_file(store() / ".pending-change.refused", "set aside before\n");
         std::fstream f(record(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(40);
         f.put('#');
       },
       {"from", "from", kStarredBefore},
       [&] {
         EXPECT_EQ(read_file(store() / ".pending-change.refused"), "set aside before\n");
         EXPECT_TRUE(fs::exists(store() / ".pending-change.refused-1"));
       }},
  });
}

// The delete snapshots the note (synced), writes its record, removes the note (its folder
// synced), rewrites the starred list and removes the record: the states below.
TEST_F(NoteChangeCrashTest, EveryStateADeleteCanLeaveIsFinishedOrFoundNeverBegun) {
  using Kind = detail::ChangeRecord::Kind;
  const Seen before{"from", "from", kStarredBefore};
  const Seen after{"none", "from", kDeletedStars};
  auto remove_note = [&] { fs::remove(from()); };
  recover_each({
      {"the record", [&] { write_record(Kind::remove); }, before,
       [&] { EXPECT_EQ(read_file(from()), kText); }},
      {"the record, the note removed", [&] { write_record(Kind::remove); remove_note(); }, after},
      {"the record, the note removed, the list rewritten",
       [&] { write_record(Kind::remove); remove_note(); write_file(starred(), kDeletedStars); }, after},
      {"every step made, the record removed",
       [&] {
         write_record(Kind::remove);
         remove_note();
         write_file(starred(), kDeletedStars);
         fs::remove(record());
       },
       after},
      // (Held open, the removed note's inode is not given to the new one: a new note that gets it
      // is taken for the note itself, and keeps the star, which then names a note that is there.)
      {"the note removed, then a new note made at its path",
       [&] {
         write_record(Kind::remove);
         held = std::make_unique<std::ifstream>(from());
         remove_note();
         write_file(from(), "a new note\n");
       },
       {"from", "from", kDeletedStars}, [&] { EXPECT_EQ(read_file(from()), "a new note\n"); }},
      {"the note removed, then the starred list edited",
       [&] { write_record(Kind::remove); remove_note(); write_file(starred(), "a.md\nmine.md\n"); },
       {"none", "from", "a.md\nmine.md\n"}},
  });
}

// The record names a note's text nowhere, but it holds the starred list's: it is readable by its
// owner only.
TEST_F(NoteChangeCrashTest, TheRecordIsReadableByItsOwnerOnly) {
  reset();
  write_record(detail::ChangeRecord::Kind::move);
  struct stat st;
  ASSERT_EQ(::stat(record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A move or delete that finds the record of one a crash stopped settles that one first, and
// makes its own change of the starred list from the list as that left it.
TEST_F(NoteChangeCrashTest, AChangeSettlesTheOneACrashStoppedFirst) {
  reset();
  write_record(detail::ChangeRecord::Kind::move);
  fs::rename(from(), to());
  auto root = quillo::fs::RootFolder::open(vault_);
  ASSERT_TRUE(root.ok());
  auto lock = quillo::filesystem::vault_write_lock(vault_);
  ASSERT_TRUE(lock.ok());
  auto done = note_store::delete_note(*root, {}, vault_ / "z.md", [&]() -> std::optional<note_store::ListRewrite> {
    const std::string now = read_file(starred());
    EXPECT_EQ(now, kMovedStars);
    return note_store::ListRewrite{".quillo/starred.md", now, "Archive/a.md\n"};
  });
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->list.ok());
  EXPECT_FALSE(fs::exists(vault_ / "z.md"));
  EXPECT_EQ(seen(), (Seen{"to", "to", "Archive/a.md\n"}));
  EXPECT_FALSE(fs::exists(record()));
}

namespace {

// The app's save of the starred list while a move or a delete runs: made at the change's first
// point where a crash could stop it, once the change has read the list and before it writes it.
fs::path outside_list_file;
std::string outside_list_text;

}  // namespace

// A starred list that someone else saves while the move or the delete runs keeps that save: the
// change's own edit is made afresh of the list as it is then, never the text it read written over
// it.
TEST_F(NoteChangeCrashTest, AListSavedMeanwhileKeepsThatSave) {
  struct ListCase {
    const char* what;
    bool move;
    std::string saved, expect;
  };
  const ListCase cases[] = {
      {"a move, a star added", true, "a.md\nz.md\nnew.md\n", "Archive/a.md\nz.md\nnew.md\n"},
      {"a move, its star taken off", true, "z.md\n", "z.md\n"},
      {"a delete, a star added", false, "a.md\nz.md\nnew.md\n", "z.md\nnew.md\n"},
      {"a delete, its star taken off", false, "new.md\n", "new.md\n"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    auto root = quillo::fs::RootFolder::open(vault_);
    ASSERT_TRUE(root.ok());
    auto lock = quillo::filesystem::vault_write_lock(vault_);
    ASSERT_TRUE(lock.ok());
    const note_store::ListRewriteFor list = [&]() -> std::optional<note_store::ListRewrite> {
      const std::string now = read_file(starred());
      auto changed = c.move ? quillo::starred::renamed(now, "a.md", "Archive/a.md") : quillo::starred::removed(now, "a.md");
      if (!changed) return std::nullopt;
      return note_store::ListRewrite{".quillo/starred.md", now, *changed};
    };
    outside_list_file = starred();
    outside_list_text = c.saved;
    note_store::StoreEnv env;
    env.crash_point = [&] {
      if (outside_list_file.empty()) return;
      write_file(outside_list_file, outside_list_text);
      outside_list_file.clear();
    };
    auto done = c.move ? note_store::move_note(*root, env, from(), to(), list)
                       : note_store::delete_note(*root, env, from(), list);
    ASSERT_TRUE(outside_list_file.empty()) << "the change passed no point where the list could be saved";
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_TRUE(done->list.ok()) << done->list.error().to_string();
    EXPECT_EQ(read_file(starred()), c.expect);
    EXPECT_EQ(fs::exists(to()), c.move);
    EXPECT_FALSE(fs::exists(from()));
    EXPECT_FALSE(fs::exists(record()));
  }
}

// A move whose history cannot be carried (a file stands where its folder would go) says so and
// keeps its record, so that the history follows the note once the way is clear, rather than
// staying under the old name for a new note there to take.
TEST_F(NoteChangeCrashTest, AHistoryThatCouldNotMoveFollowsItsNoteLater) {
  reset();
  write_file(store() / "Archive", "in the way\n");
  auto root = quillo::fs::RootFolder::open(vault_);
  ASSERT_TRUE(root.ok());
  {
    auto lock = quillo::filesystem::vault_write_lock(vault_);
    ASSERT_TRUE(lock.ok());
    auto done = note_store::move_note(*root, {}, from(), to(), [] { return std::nullopt; });
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_FALSE(done->history.ok()) << "the history's failed move went unsaid";
  }
  EXPECT_EQ(seen(), (Seen{"to", "from", kStarredBefore}));
  EXPECT_TRUE(fs::exists(record()));
  fs::remove(store() / "Archive");
  ASSERT_TRUE(recover().ok());
  EXPECT_EQ(seen(), (Seen{"to", "to", kStarredBefore}));
  EXPECT_TRUE(fs::exists(history_to() / kSnapshot));
  EXPECT_FALSE(fs::exists(record()));
}

// A create on a full disk fails with the system's message and leaves no note and no temporary
// file; a note in a folder of another file system than the history store (where the text cannot
// be linked into place) is made empty and then saved, and gets its whole text all the same.
TEST_F(NoteChangeCrashTest, ACreateOnAFullDiskOrAnotherFileSystemGetsItsWholeTextOrNone) {
  const std::string content(64 * 1024, 'x');
  auto no_temporary = [&] {
    if (fs::exists(store()))
      for (const auto& e : fs::recursive_directory_iterator(store()))
        if (e.path().extension() == ".tmp") return false;
    return true;
  };
  const int full = in_small_tmpfs(vault_, 256, [&] {
    fill_up(vault_);
    auto created = note_store::create_note(vault_, "n", content, vault_);
    return !created.ok() && created.error().is(ENOSPC) && !fs::exists(vault_ / "n.md") && no_temporary();
  });
  if (full == 77) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  EXPECT_EQ(full, 0) << "the create on a full disk left a note, a temporary file or another error";

  const fs::path other = vault_ / "Mounted";
  fs::create_directories(other);
  const int elsewhere = in_small_tmpfs(other, 1024, [&] {
    auto created = note_store::create_note(other, "n", content, vault_);
    if (!created.ok()) return false;
    auto snapshots = note_store::note_history_entries(other / "n.md", vault_);
    return read_file(other / "n.md") == content && snapshots.ok() && snapshots->size() == 1 &&
           read_file(snapshots->front().path).empty() && no_temporary();
  });
  EXPECT_EQ(elsewhere, 0) << "the note on another file system did not get its text";
}

// The create snapshots the empty text (synced), records the save in the journal, writes the text
// under a temporary name in the note's history folder (synced), links it to the note's name,
// syncs the note's folder and removes the temporary name (unsynced: it may come back). Each state
// that leaves, once the start has removed what the store's writers left, is no note or the whole
// note under its one name.
TEST_F(NoteChangeCrashTest, EveryStateACreateCanLeaveEndsWithNoNoteOrTheWholeNote) {
  const std::string content = "the first text\n";
  const fs::path note = vault_ / "n.md";
  const fs::path folder = store() / "n.md";
  const fs::path tmp = folder / "0b6e2a41-5a1c-4d2e-9f3a-1c2d3e4f5a6b.tmp";
  auto snapshot = [&] { write_file(folder / kSnapshot, ""); };
  struct CreateCase {
    const char* what;
    std::function<void()> build;
    bool note;
  };
  const CreateCase cases[] = {
      {"nothing made", [] {}, false},
      {"the empty snapshot", [&] { fs::create_directories(folder); snapshot(); }, false},
      {"the text under its temporary name, cut short",
       [&] { fs::create_directories(folder); snapshot(); write_file(tmp, content.substr(0, 5)); }, false},
      {"the whole text under its temporary name",
       [&] { fs::create_directories(folder); snapshot(); write_file(tmp, content); }, false},
      {"linked to the note's name, the temporary name still there",
       [&] {
         fs::create_directories(folder);
         snapshot();
         write_file(tmp, content);
         fs::create_hard_link(tmp, note);
       },
       true},
      {"the temporary name removed",
       [&] { fs::create_directories(folder); snapshot(); write_file(note, content); }, true},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(vault_);
    fs::create_directories(vault_);
    c.build();
    ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
    EXPECT_FALSE(fs::exists(tmp));
    if (!c.note) {
      EXPECT_FALSE(fs::exists(note));
      // And the note can be made again.
      ASSERT_TRUE(note_store::create_note(vault_, "n", content, vault_).ok());
    }
    EXPECT_EQ(read_file(note), content);
    struct stat st;
    ASSERT_EQ(::stat(note.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

// A history store that is a file holds no record of ours: a move that has only the rename to
// make goes on, one that needs its record fails before anything changes.
TEST_F(NoteChangeCrashTest, AStoreThatIsAFileHoldsNoRecord) {
  reset();
  fs::remove_all(store());
  write_file(store(), "not a folder");
  auto root = quillo::fs::RootFolder::open(vault_);
  ASSERT_TRUE(root.ok());
  auto lock = quillo::filesystem::vault_write_lock(vault_);
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(note_store::move_note(*root, {}, vault_ / "z.md", vault_ / "y.md", nullptr).ok());
  EXPECT_TRUE(fs::exists(vault_ / "y.md"));
  auto starred_move = note_store::move_note(*root, {}, from(), to(), [] {
    return std::optional<note_store::ListRewrite>(note_store::ListRewrite{".quillo/starred.md", kStarredBefore, kMovedStars});
  });
  EXPECT_FALSE(starred_move.ok());
  EXPECT_EQ((Seen{"from", "none", kStarredBefore}), seen());
}
