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

#include "notes_fixture.hpp"
#include "quillo/filesystem/write_lock.hpp"
#include "quillo/test_support/temp.hpp"

using namespace notes_test;
namespace note_store = quillo::note_store;
namespace detail = quillo::note_store::detail;
using quillo::test_support::write_file;

namespace {

int crash_countdown = 0;
void crash_at_countdown() {
  if (--crash_countdown == 0) ::raise(SIGKILL);
}

// Runs `body` in a child process that SIGKILLs itself at its `n`th crash point: true when it was
// killed there, false when `body` ended first (it must have succeeded).
bool killed_at(int n, const std::function<quillo::Status()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    crash_countdown = n;
    detail::crash_point_hook = crash_at_countdown;
    ::_exit(body().ok() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's call failed";
  return false;
}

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

  quillo::Status recover() { return note_store::recover_pending_change(vault_); }
  std::unique_ptr<std::ifstream> held;
};

// What the recovery must leave of each state.
struct Case {
  const char* what;
  std::function<void()> build;
  Seen expect;
  std::function<void()> check = [] {};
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
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int point = 1;; ++point) {
      ASSERT_LT(point, 40) << "the recovery never ends";
      SCOPED_TRACE("recovery killed at point " + std::to_string(point));
      reset();
      c.build();
      const bool killed = killed_at(point, [&] { return recover(); });
      ASSERT_TRUE(recover().ok());
      EXPECT_EQ(seen(), c.expect);
      EXPECT_FALSE(fs::exists(record()));
      EXPECT_FALSE(fs::exists(store() / ".pending-change.tmp"));
      c.check();
      // Once settled, another start changes nothing.
      const Seen settled = seen();
      ASSERT_TRUE(recover().ok());
      EXPECT_EQ(seen(), settled);
      if (!killed) break;
    }
  }
}

// The delete snapshots the note (synced), writes its record, removes the note (its folder
// synced), rewrites the starred list and removes the record: the states below.
TEST_F(NoteChangeCrashTest, EveryStateADeleteCanLeaveIsFinishedOrFoundNeverBegun) {
  using Kind = detail::ChangeRecord::Kind;
  const Seen before{"from", "from", kStarredBefore};
  const Seen after{"none", "from", kDeletedStars};
  auto remove_note = [&] { fs::remove(from()); };
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int point = 1;; ++point) {
      ASSERT_LT(point, 40) << "the recovery never ends";
      SCOPED_TRACE("recovery killed at point " + std::to_string(point));
      reset();
      c.build();
      const bool killed = killed_at(point, [&] { return recover(); });
      ASSERT_TRUE(recover().ok());
      EXPECT_EQ(seen(), c.expect);
      EXPECT_FALSE(fs::exists(record()));
      c.check();
      const Seen settled = seen();
      ASSERT_TRUE(recover().ok());
      EXPECT_EQ(seen(), settled);
      if (!killed) break;
    }
  }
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
// then writes its own.
TEST_F(NoteChangeCrashTest, AChangeSettlesTheOneACrashStoppedFirst) {
  reset();
  write_record(detail::ChangeRecord::Kind::move);
  fs::rename(from(), to());
  write_file(vault_ / "b.md", "bee\n");
  write_file(starred(), kStarredBefore + "b.md\n");
  auto root = quillo::fs::RootFolder::open(vault_);
  ASSERT_TRUE(root.ok());
  auto lock = quillo::filesystem::vault_write_lock(vault_);
  ASSERT_TRUE(lock.ok());
  auto done = note_store::delete_note(
      *root, vault_ / "b.md",
      note_store::ListRewrite{".quillo/starred.md", kStarredBefore + "b.md\n", kStarredBefore});
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->list.ok());
  EXPECT_FALSE(fs::exists(vault_ / "b.md"));
  EXPECT_EQ((Seen{"to", "to", kStarredBefore}), seen());
  EXPECT_FALSE(fs::exists(record()));
}
