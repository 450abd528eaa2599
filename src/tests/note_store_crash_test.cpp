// Rewrites that a crash stops, with real processes killed at each point a crash can stop them,
// and notes that other names share.
#include "quillo/note_store/note_store.hpp"
#include "../note_store/internal.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "notes_fixture.hpp"
#include "quillo/note_store/local_history.hpp"

using namespace notes_test;
namespace note_store = quillo::note_store;
using quillo::test_support::write_file;

namespace {

const char* kHardLinked = "Refusing to rewrite a note with more than one hard link.";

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
    note_store::detail::crash_point_hook = crash_at_countdown;
    ::_exit(body().ok() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's call failed";
  return false;
}

// Lines of `word` up to `bytes` long, so that two texts differ at nearly every line.
std::string text_of(const std::string& word, std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += word + " line " + std::to_string(i) + "\n";
  out.resize(bytes);
  return out;
}

class NoteStoreCrashTest : public NotesTest {
 protected:
  fs::path record(const fs::path& n) {
    return note_store::history_dir_for_note(n, vault_) / note_store::detail::kPendingWriteName;
  }
  quillo::Status save(const fs::path& n, const std::string& expected, const std::string& text) {
    return note_store::save_note_if_unchanged(n, expected, text, vault_);
  }
  // A record of a rewrite of `n` from `before` to `after`, the note still holding `before`: the
  // state of a save killed right after its record was written.
  void leave_record(const fs::path& n, const std::string& before, const std::string& after) {
    write_file(n, before);
    int point = 1;
    while (killed_at(point, [&] { return save(n, before, after); }) && !fs::exists(record(n)))
      ++point;
    ASSERT_TRUE(fs::exists(record(n)));
    ASSERT_EQ(read_file(n), before);
  }
};

using Rewrite = std::function<quillo::Status(const fs::path&, const std::string& before,
                                             const std::string& after, const fs::path& vault)>;
using Recovery = std::function<quillo::Status(const fs::path&, const fs::path& vault)>;

quillo::Status by_save(const fs::path& n, const std::string& before, const std::string& after,
                       const fs::path& vault) {
  return note_store::save_note_if_unchanged(n, before, after, vault);
}
quillo::Status by_write(const fs::path& n, const std::string&, const std::string& after,
                        const fs::path& vault) {
  return note_store::write_note_preserving_file_identity(n, after, vault);
}
quillo::Status on_read(const fs::path& n, const fs::path& vault) {
  auto note = note_store::get_note(n, vault);
  return note.ok() ? quillo::Status() : std::move(note).error();
}
quillo::Status on_start(const fs::path&, const fs::path& vault) {
  return note_store::recover_pending_writes(vault);
}

}  // namespace

// A rewrite killed at any point, then a recovery killed at each of its own points in turn,
// leaves the note with exactly its old or its new text, in the same file, and no record.
TEST_F(NoteStoreCrashTest, AKilledRewriteLeavesTheOldOrTheNewText) {
  const std::size_t MiB = 1 << 20;
  struct Case {
    const char* what;
    std::size_t old_size, new_size;
    Rewrite rewrite;
    Recovery recover;
  };
  const Case cases[] = {
      {"a save of a shorter text, read next", 2 * MiB + 500, MiB + 300, by_save, on_read},
      {"a save of a longer text, read next", MiB + 300, 2 * MiB + 500, by_save, on_read},
      {"a save into an empty note, found at start", 0, 2 * MiB + 77, by_save, on_start},
      {"an in-place write, found at start", 2 * MiB + 500, MiB + 300, by_write, on_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path n = vault_ / "folder" / "big.md";
    const std::string before = text_of("old", c.old_size), after = text_of("new", c.new_size);
    bool mixed = false;
    for (int point = 1;; ++point) {
      ASSERT_LT(point, 100) << "the rewrite never ends";
      SCOPED_TRACE("killed at point " + std::to_string(point));
      fs::remove_all(vault_ / ".quillo-history");
      write_file(n, before);
      struct stat st0;
      ASSERT_EQ(::stat(n.c_str(), &st0), 0);
      if (!killed_at(point, [&] { return c.rewrite(n, before, after, vault_); })) {
        EXPECT_TRUE(read_file(n) == after);
        EXPECT_FALSE(fs::exists(record(n)));
        break;
      }
      const std::string left = read_file(n);
      if (left != before && left != after) mixed = true;
      for (int again = 1; killed_at(again, [&] { return c.recover(n, vault_); }); ++again)
        ASSERT_LT(again, 100) << "the recovery never ends";
      const std::string now = read_file(n);
      EXPECT_TRUE(now == before || now == after) << "neither text, " << now.size() << " bytes";
      // Once the note has changed, only the new text is left to finish.
      if (left != before) {
        EXPECT_TRUE(now == after);
      }
      struct stat st1;
      ASSERT_EQ(::stat(n.c_str(), &st1), 0);
      EXPECT_EQ(st1.st_ino, st0.st_ino);
      EXPECT_FALSE(fs::exists(record(n)));
    }
    EXPECT_TRUE(mixed) << "no kill landed inside the rewrite of the note";
  }
}

// A record that no longer fits its note is removed, and the note is left as it is; one that does
// is finished. The record is never listed as a snapshot.
TEST_F(NoteStoreCrashTest, ARecordThatNoLongerFitsItsNoteIsDropped) {
  const std::string before = text_of("old", 9000), after = text_of("new", 7000);
  const std::string other = "another program's text";
  struct Case {
    const char* what;
    std::function<void(const fs::path& n)> meanwhile;
    std::optional<std::string> left;  // the note's text after the recovery; none: no note
  };
  const Case cases[] = {
      {"nothing happened meanwhile", [](const fs::path&) {}, after},
      {"another file renamed over the note",
       [&](const fs::path& n) {
         write_file(n.string() + ".tmp", other);
         fs::rename(n.string() + ".tmp", n);
       },
       other},
      {"the note rewritten in place by another program", [&](const fs::path& n) { write_file(n, other); },
       other},
      {"the old text with one byte more",
       [&](const fs::path& n) { write_file(n, before + "x"); }, before + "x"},
      {"the new text already there", [&](const fs::path& n) { write_file(n, after); }, after},
      {"the note deleted", [](const fs::path& n) { fs::remove(n); }, std::nullopt},
      {"the record cut short",
       [&](const fs::path& n) { fs::resize_file(record(n), fs::file_size(record(n)) - 1); }, before},
  };
  const fs::path n = vault_ / "a.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(vault_ / ".quillo-history");
    leave_record(n, before, after);
    auto listed = note_store::note_history_entries(n, vault_);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 1u);  // the snapshot of the old text only
    c.meanwhile(n);
    ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
    EXPECT_FALSE(fs::exists(record(n)));
    if (c.left)
      EXPECT_TRUE(read_file(n) == *c.left);
    else
      EXPECT_FALSE(fs::exists(n));
  }
}

// Every entry point finishes the note's own unfinished rewrite before it reads or writes it.
TEST_F(NoteStoreCrashTest, ReadsAndWritesFinishAnUnfinishedRewriteFirst) {
  const std::string before = text_of("old", 5000), after = text_of("new", 6000);
  const fs::path n = vault_ / "a.md";

  leave_record(n, before, after);
  auto read = note_store::get_note(n, vault_);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->content == after);

  // The caller last read the old text: the save finds the note finished and changed.
  leave_record(n, before, after);
  EXPECT_EQ(note_store::save_note_if_unchanged(n, before, "third", vault_).error().message(),
            "This note changed on disk. Refresh it before trying again.");
  EXPECT_TRUE(read_file(n) == after);

  leave_record(n, before, after);
  ASSERT_TRUE(note_store::write_note_preserving_file_identity(n, "third", vault_).ok());
  EXPECT_EQ(read_file(n), "third");
  EXPECT_FALSE(fs::exists(record(n)));
}

// A rewrite in place would change every file that shares the note's inode, inside the vault or
// not, so a note with a second hard link is not rewritten, however it is reached.
TEST_F(NoteStoreCrashTest, ANoteWithASecondHardLinkIsNotRewritten) {
  const fs::path n = vault_ / "a.md";
  const std::string text = "shared text";
  for (const fs::path& other : {outside_ / "b.md", vault_ / "b.md"}) {
    for (bool via_save : {true, false}) {
      SCOPED_TRACE(other.string() + (via_save ? ", saved" : ", written"));
      fs::remove(n);
      fs::remove(other);
      write_file(n, text);
      fs::create_hard_link(n, other);
      const quillo::Status r =
          via_save ? note_store::save_note_if_unchanged(n, text, "changed", vault_)
                   : note_store::write_note_preserving_file_identity(n, "changed", vault_);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), kHardLinked);
      EXPECT_EQ(read_file(other), text);
      EXPECT_EQ(read_file(n), text);
      // Without a vault the same.
      const quillo::Status bare = note_store::save_note_if_unchanged(n, text, "changed", std::nullopt);
      EXPECT_FALSE(bare.ok());
      EXPECT_EQ(read_file(other), text);

      // Once the other name is gone the note is written as usual.
      fs::remove(other);
      ASSERT_TRUE(note_store::save_note_if_unchanged(n, text, "changed", vault_).ok());
      EXPECT_EQ(read_file(n), "changed");
    }
  }
}
