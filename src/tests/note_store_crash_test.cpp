// Rewrites that a crash stops, with real processes killed at each point a crash can stop them,
// and notes that other names share.
#include "quillo/note_store/note_store.hpp"
#include "../note_store/internal.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "kill_points.hpp"
#include "notes_fixture.hpp"
#include "quillo/agent_events/agent_events.hpp"
#include "quillo/note_store/local_history.hpp"

using namespace notes_test;
namespace note_store = quillo::note_store;
using quillo::test_support::write_file;

namespace {

const char* kHardLinked = "Refusing to rewrite a note with more than one hard link.";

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
  quillo::Status save(const fs::path& n, const std::string& expected, const std::string& text,
                      const note_store::StoreEnv& env = {}) {
    return note_store::save_note_if_unchanged(n, expected, text, {vault_, env});
  }
  // A record of a rewrite of `n` from `before` to `after`, the note still holding `before`: the
  // state of a save killed right after its record was written.
  void leave_record(const fs::path& n, const std::string& before, const std::string& after) {
    stop_rewrite(n, before, after, [&](const std::string& text) { return text == before; });
    ASSERT_EQ(read_file(n), before);
  }
  // A save of `after` over `before` killed at the first point where its record is there and the
  // note's text passes `wanted`.
  void stop_rewrite(const fs::path& n, const std::string& before, const std::string& after,
                    const std::function<bool(const std::string&)>& wanted) {
    fs::remove_all(vault_ / ".quillo-history");
    for (int point = 1;; ++point) {
      ASSERT_LT(point, 100) << "no kill left the state wanted";
      write_file(n, before);
      ASSERT_TRUE(killed_at(point, [&](const note_store::StoreEnv& env) { return save(n, before, after, env); }));
      if (fs::exists(record(n)) && wanted(read_file(n))) return;
      fs::remove_all(vault_ / ".quillo-history");
    }
  }
  // The texts of the note's snapshots.
  std::vector<std::string> snapshots(const fs::path& n) {
    std::vector<std::string> out;
    auto listed = note_store::note_history_entries(n, vault_);
    EXPECT_TRUE(listed.ok());
    if (listed.ok())
      for (const auto& e : *listed) out.push_back(read_file(e.path));
    return out;
  }
  bool in_history(const fs::path& n, const std::string& text) {
    const auto all = snapshots(n);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
};

// True when `body`, run in a child process, ends within `seconds` with success; a child still
// running then is killed.
bool ends_soon(int seconds, const std::function<quillo::Status()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body().ok() ? 0 : 1);
  for (int waited = 0; waited < seconds * 100; ++waited) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

using note_store::VaultRef;
using Rewrite = std::function<quillo::Status(const fs::path&, const std::string& before,
                                             const std::string& after, const VaultRef& vault)>;
using Recovery = std::function<quillo::Status(const fs::path&, const VaultRef& vault)>;

quillo::Status by_save(const fs::path& n, const std::string& before, const std::string& after,
                       const VaultRef& vault) {
  return note_store::save_note_if_unchanged(n, before, after, vault);
}
quillo::Status by_write(const fs::path& n, const std::string&, const std::string& after,
                        const VaultRef& vault) {
  return note_store::write_note_preserving_file_identity(n, after, vault);
}
quillo::Status on_read(const fs::path& n, const VaultRef& vault) {
  auto note = note_store::get_note(n, vault);
  return note.ok() ? quillo::Status() : std::move(note).error();
}
quillo::Status on_start(const fs::path&, const VaultRef& vault) {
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
      if (!killed_at(point, [&](const note_store::StoreEnv& env) { return c.rewrite(n, before, after, {vault_, env}); })) {
        EXPECT_TRUE(read_file(n) == after);
        EXPECT_FALSE(fs::exists(record(n)));
        break;
      }
      const std::string left = read_file(n);
      if (left != before && left != after) mixed = true;
      for (int again = 1; killed_at(again, [&](const note_store::StoreEnv& env) { return c.recover(n, {vault_, env}); }); ++again)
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

// A record that no longer fits its note is removed, and the note is left as it is; the old text
// whole is left too (a revert looks just the same). The record is never listed as a snapshot.
TEST_F(NoteStoreCrashTest, ARecordThatNoLongerFitsItsNoteIsDropped) {
  const std::string before = text_of("old", 9000), after = text_of("new", 7000);
  const std::string other = "another program's text";
  struct Case {
    const char* what;
    std::function<void(const fs::path& n)> meanwhile;
    std::optional<std::string> left;  // the note's text after the recovery; none: no note
  };
  const Case cases[] = {
      {"nothing happened meanwhile", [](const fs::path&) {}, before},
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
  const auto torn = [&](const std::string& t) { return t != before && t != after; };

  stop_rewrite(n, before, after, torn);
  auto read = note_store::get_note(n, vault_);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->content == after);

  // The caller last read the old text: the save finds the note finished and changed.
  stop_rewrite(n, before, after, torn);
  EXPECT_EQ(note_store::save_note_if_unchanged(n, before, "third", vault_).error().message(),
            "This note changed on disk. Refresh it before trying again.");
  EXPECT_TRUE(read_file(n) == after);

  stop_rewrite(n, before, after, torn);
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

// Whatever sits under the record's name that is no sound record (a FIFO, a device, a link, a
// folder, a huge sparse file, a file cut or grown) is set aside without being read or waited on,
// and the note is read and written as usual.
TEST_F(NoteStoreCrashTest, WhatIsNoSoundRecordIsSetAsideUnread) {
  const fs::path n = vault_ / "a.md";
  const std::string text = "the note's own text\n";
  const std::uint64_t GiB = std::uint64_t(1) << 30;
  struct Case {
    const char* what;
    std::function<bool(const fs::path& at)> plant;  // false: cannot be made here
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; }},
      {"a character device reading zeros",
       [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0; }},
      {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); return true; }},
      {"a link to the note", [&](const fs::path& at) { fs::create_symlink(n, at); return true; }},
      {"a folder", [](const fs::path& at) { return fs::create_directory(at); }},
      {"a sparse file of 200 GB",
       [&](const fs::path& at) { write_file(at, ""); fs::resize_file(at, 200 * GiB); return true; }},
      {"a sparse file of 400 MB starting like a record",
       [&](const fs::path& at) {
         write_file(at, "quillo pending write 2\n");
         fs::resize_file(at, 400 << 20);
         return true;
       }},
  };
  for (const Case& c : cases) {
    for (bool at_start : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (at_start ? ", at start" : ", on read"));
      fs::remove_all(vault_ / ".quillo-history");
      write_file(n, text);
      fs::create_directories(record(n).parent_path());
      if (!c.plant(record(n))) {
        std::printf("(%s cannot be made here: %s)\n", c.what, std::strerror(errno));
        continue;
      }
      // In a child, so that a hang fails the test instead of holding it.
      EXPECT_TRUE(ends_soon(20, [&]() -> quillo::Status {
        if (at_start) return note_store::recover_pending_writes(vault_);
        auto read = note_store::get_note(n, vault_);
        if (!read.ok()) return std::move(read).error();
        return read->content == text ? quillo::Status() : quillo::Error("not the note's text");
      }));
      EXPECT_EQ(read_file(n), text);
      EXPECT_FALSE(fs::exists(fs::symlink_status(record(n))));
      EXPECT_TRUE(fs::exists(fs::symlink_status(record(n).parent_path() / ".pending-write.refused")));
      ASSERT_TRUE(save(n, text, "saved after").ok());
      EXPECT_EQ(read_file(n), "saved after");
    }
  }
}

// What recovery finds and leaves is said to the sink of the store environment that the call is
// handed, one line each, and nothing goes to standard error: the store writes none of its own.
TEST_F(NoteStoreCrashTest, WhatRecoveryFindsIsSaidToTheSinkItIsHanded) {
  const fs::path n = vault_ / "a.md";
  const std::string text = "the note's own text\n";
  const std::string set_aside = "Interrupted rewrite of " + n.string() +
                                ": the record in its history folder is not a regular file; it was set aside as "
                                ".pending-write.refused and the note left as it is.";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<quillo::Status(const VaultRef&)> call;
    std::string said;
  };
  const Case cases[] = {
      {"a rewrite's record that is a folder, on read",
       [&] { fs::create_directories(record(n)); },
       [&](const VaultRef& v) { return on_read(n, v); }, set_aside},
      {"the same, at start", [&] { fs::create_directories(record(n)); },
       [&](const VaultRef& v) { return on_start(n, v); }, set_aside},
      {"a damaged record of a move, at start",
       [&] { write_file(vault_ / ".quillo-history" / ".pending-change", "{}"); },
       [&](const VaultRef& v) { return note_store::recover_pending_change(v); },
       "Interrupted move or deletion: the record in the history store is damaged; it was set aside as "
       ".pending-change.refused and the vault left as it is."},
      {"a rewrite whose note was saved since",
       [&] {
         leave_record(n, text, "the agent's text\n");
         write_file(n, "someone's save\n");
       },
       [&](const VaultRef& v) { return on_read(n, v); },
       "Interrupted rewrite of " + n.string() +
           ": the note was saved since, and that save was left as it is; the text of the rewrite was kept in its "
           "history."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(vault_ / ".quillo-history");
    write_file(n, text);
    fs::create_directories(vault_ / ".quillo-history");
    c.plant();
    std::vector<std::string> said;
    note_store::StoreEnv env;
    env.report = [&](std::string_view line) { said.emplace_back(line); };
    testing::internal::CaptureStderr();
    const quillo::Status done = c.call({vault_, env});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_EQ(said, std::vector<std::string>{c.said});
    EXPECT_EQ(err, "");
  }
}

// A save made after the rewrite stopped, whether the rewrite had written the whole new text or
// part of it, survives the recovery: the old text put back, a prefix of the new text, shorter or
// longer than the old one. The rewrite's text is kept in the note's history.
TEST_F(NoteStoreCrashTest, ASaveMadeAfterTheRewriteStoppedIsNeverOverwritten) {
  const std::size_t MiB = 1 << 20;
  const std::string before = text_of("old", 2 * MiB + 500), after = text_of("new", 3 * MiB + 300);
  const auto whole = [&](const std::string& t) { return t == after; };
  const auto torn = [&](const std::string& t) { return t != before && t != after; };
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> stopped;
    std::string saved;
  };
  const Case cases[] = {
      {"the whole new text, then the old text put back", whole, before},
      // (A bare prefix of the new text longer than the old one is a state a power loss can leave
      // too: that one is finished, see EveryStateACrashCanLeaveIsRecovered.)
      {"the whole new text, then a prefix of it longer than the old text and a byte of its own", whole,
       after.substr(0, 3 * MiB) + "!"},
      {"the whole new text, then a prefix of it shorter than the old text", whole, after.substr(0, MiB)},
      {"a torn note, then the old text put back", torn, before},
      {"a torn note, then a prefix of the new text and a byte of its own", torn, after.substr(0, 3 * MiB) + "!"},
      {"a torn note, then another text", torn, "rewritten by hand\n"},
  };
  const fs::path n = vault_ / "folder" / "a.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop_rewrite(n, before, after, c.stopped);
    struct stat st0;
    ASSERT_EQ(::stat(n.c_str(), &st0), 0);
    write_file(n, c.saved);  // in place, as an editor saves
    struct stat st1;
    ASSERT_EQ(::stat(n.c_str(), &st1), 0);
    ASSERT_EQ(st1.st_ino, st0.st_ino);
    ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
    EXPECT_TRUE(read_file(n) == c.saved) << read_file(n).size() << " bytes";
    EXPECT_FALSE(fs::exists(record(n)));
    EXPECT_TRUE(in_history(n, after));
    EXPECT_TRUE(in_history(n, before));
  }
}

// A note moved within the vault (the same file) before the restart is finished where it is now.
TEST_F(NoteStoreCrashTest, ATornNoteMovedBeforeTheRestartIsFinishedWhereItIs) {
  const std::size_t MiB = 1 << 20;
  const std::string before = text_of("old", 2 * MiB + 500), after = text_of("new", MiB + 300);
  const fs::path n = vault_ / "a.md";
  const fs::path moved = vault_ / "elsewhere" / "b.md";
  stop_rewrite(n, before, after, [&](const std::string& t) { return t != before && t != after; });
  fs::create_directories(moved.parent_path());
  fs::rename(n, moved);
  ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
  EXPECT_TRUE(read_file(moved) == after);
  EXPECT_FALSE(fs::exists(record(n)));
}

// Recovery never writes through a second hard link made after the kill: the record waits and
// the note and its other name stay as they are, until the other name is gone.
TEST_F(NoteStoreCrashTest, RecoveryDoesNotWriteThroughASecondHardLink) {
  const std::size_t MiB = 1 << 20;
  const std::string before = text_of("old", 2 * MiB + 500), after = text_of("new", MiB + 300);
  const fs::path n = vault_ / "a.md";
  const fs::path other = outside_ / "b.md";
  stop_rewrite(n, before, after, [&](const std::string& t) { return t != before && t != after; });
  const std::string torn = read_file(n);
  fs::create_hard_link(n, other);
  const quillo::Status r = note_store::recover_pending_writes(vault_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kHardLinked);
  EXPECT_TRUE(read_file(n) == torn);
  EXPECT_TRUE(fs::exists(record(n)));
  fs::remove(other);
  ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
  EXPECT_TRUE(read_file(n) == after);
  EXPECT_FALSE(fs::exists(record(n)));
}

// One flipped bit anywhere in a record makes it no record: it is set aside and the note left.
TEST_F(NoteStoreCrashTest, ARecordWithAFlippedBitIsSetAside) {
  const std::string before = text_of("old", 9000), after = text_of("new", 7000);
  const fs::path n = vault_ / "a.md";
  for (const double where : {0.01, 0.1, 0.5, 0.9, 0.999}) {
    SCOPED_TRACE(where);
    leave_record(n, before, after);
    const std::uintmax_t size = fs::file_size(record(n));
    const auto at = static_cast<std::streamoff>(double(size) * where);
    {
      std::fstream f(record(n), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(at);
      char c = 0;
      f.get(c);
      f.seekp(at);
      f.put(static_cast<char>(c ^ 0x04));
    }
    ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
    EXPECT_EQ(read_file(n), before);
    EXPECT_FALSE(fs::exists(record(n)));
    EXPECT_TRUE(fs::exists(record(n).parent_path() / ".pending-write.refused"));
  }
}

// The temporary files that a kill leaves in a history folder (the record's, a snapshot's) are
// removed at the next start; files that only look alike are not.
TEST_F(NoteStoreCrashTest, TemporaryFilesAKillLeftAreRemovedAtStart) {
  const std::string before = text_of("old", 9000), after = text_of("new", 7000);
  const fs::path n = vault_ / "deep" / "a.md";
  const fs::path folder = note_store::history_dir_for_note(n, vault_);
  const std::string uuid_tmp = "0b6e2a41-5a1c-4d2e-9f3a-1c2d3e4f5a6b.tmp";
  auto temporaries = [&] {
    std::vector<std::string> out;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  int left = 0;
  for (int point = 1;; ++point) {
    ASSERT_LT(point, 100);
    fs::remove_all(vault_ / ".quillo-history");
    write_file(n, before);
    if (!killed_at(point, [&](const note_store::StoreEnv& env) { return save(n, before, after, env); })) break;
    if (temporaries().empty()) continue;
    ++left;
    // Look-alikes that are not ours to remove.
    fs::create_symlink(n, folder / uuid_tmp);
    write_file(folder / "notes.tmp", "kept");
    ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
    EXPECT_EQ(temporaries(), (std::vector<std::string>{uuid_tmp, "notes.tmp"}));
  }
  EXPECT_GE(left, 2) << "no kill left the snapshot's and the record's temporary files";
}

// No record is larger than its bound: a text over the sync file limit is not rewritten, and the
// note is left as it was, unread beyond the limit.
TEST_F(NoteStoreCrashTest, ANoteOverTheFileLimitIsNotRewritten) {
  const fs::path n = vault_ / "huge.md";
  write_file(n, "");
  fs::resize_file(n, (std::uintmax_t(256) << 20) + 1);
  const quillo::Status r = note_store::write_note_preserving_file_identity(n, "small", vault_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The edit exceeds the 256 MiB file limit");
  EXPECT_EQ(fs::file_size(n), (std::uintmax_t(256) << 20) + 1);
  EXPECT_FALSE(fs::exists(record(n)));
}

namespace {

constexpr std::size_t kPage = 4096;

// `a` over `b` page by page: the pages whose index passes `take_a` from `a`, the rest from `b`,
// for the first `length` bytes (a shorter text leaves its tail to the other; past both, zeros).
std::string pages_of(const std::string& a, const std::string& b, std::size_t length,
                     const std::function<bool(std::size_t)>& take_a) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    const bool from_a = take_a(i / kPage) ? i < a.size() : !(i < b.size()) && i < a.size();
    if (from_a)
      out[i] = a[i];
    else if (i < b.size())
      out[i] = b[i];
  }
  return out;
}

}  // namespace

// Every state a crash of the process or a power loss can leave while a record exists, built by
// hand from the protocol's order of writes and syncs, then recovered at start. (Before the record
// is durable -- its temporary file written or synced, renamed, its folder not yet synced -- the
// note is untouched and no record survives: only a temporary file is left, removed at start, see
// TemporaryFilesAKillLeftAreRemovedAtStart.)
//   1. record durable, nothing of the note written yet (or a put-back finished but the record's
//      removal lost): the old text, which a revert in the same second leaves just as well;
//   2. growing: part of the tail written from the old end (a kill in the tail's writes);
//   3. growing: the length grown but the tail's pages lost (a power loss): zeros past the old end;
//   4. growing: the tail whole, part of the old bytes overwritten from the start;
//   5. growing: the overwritten pages kept in any order, at a length part way (a power loss);
//   6. shrinking: part of the head overwritten, the old length;
//   7. shrinking: the head whole, not yet cut;
//   8. shrinking: cut, with a page of the old text kept (a power loss before the note's sync);
//   9. a put-back after a failed shrinking rewrite, killed while it grows the note back;
//  10. the note synced, the record's removal not done or lost: the new text;
// and the states that are someone's save made after the crash, never written over: another text,
// the new text with a byte neither text has, a length outside the two, a NUL where both texts
// reach, the note gone, another file renamed over it.
// Each of the states of the rewrite is finished to the new text or, the old text whole, left;
// each save is left; the record goes, and a text left unwritten is kept in the history.
TEST_F(NoteStoreCrashTest, EveryStateACrashCanLeaveIsRecovered) {
  enum class End { after, before, as_left, gone };
  struct Case {
    const char* what;
    bool growing;
    std::function<std::string(const std::string& b, const std::string& a)> state;  // none: no note
    End end;
  };
  const auto odd = [](std::size_t page) { return page % 2 == 1; };
  const Case cases[] = {
      {"1. growing: record durable, the old text", true, [](auto& b, auto&) { return b; }, End::before},
      {"1. shrinking: record durable, the old text", false, [](auto& b, auto&) { return b; }, End::before},
      {"2. growing: part of the tail", true,
       [](auto& b, auto& a) { return b + a.substr(b.size(), 3 * kPage + 17); }, End::after},
      {"3. growing: grown, the tail's pages lost", true,
       [](auto& b, auto& a) { return b + std::string(a.size() - b.size() - 100, '\0'); }, End::after},
      {"4. growing: the tail whole, part of the head", true,
       [](auto& b, auto& a) { return a.substr(0, 2 * kPage) + b.substr(2 * kPage) + a.substr(b.size()); },
       End::after},
      {"5. growing: pages in any order, part way", true,
       [&](auto& b, auto& a) { return pages_of(a, b, b.size() + kPage + 5, odd); }, End::after},
      {"6. shrinking: part of the head", false,
       [](auto& b, auto& a) { return a.substr(0, kPage + 9) + b.substr(kPage + 9); }, End::after},
      {"7. shrinking: the head whole, not cut", false, [](auto& b, auto& a) { return a + b.substr(a.size()); },
       End::after},
      {"8. shrinking: cut, a page of the old text kept", false,
       [&](auto& b, auto& a) { return pages_of(a, b, a.size(), [](std::size_t p) { return p != 1; }); },
       End::after},
      {"9. shrinking: a put-back killed while it grows the note back", false,
       [](auto& b, auto& a) { return a + b.substr(a.size(), kPage); }, End::after},
      {"10. growing: the new text, the record not removed", true, [](auto&, auto& a) { return a; }, End::after},
      {"10. shrinking: the new text, the record not removed", false, [](auto&, auto& a) { return a; },
       End::after},
      {"save: another text", true, [](auto&, auto&) { return std::string("saved by hand\n"); }, End::as_left},
      {"save: the new text with a byte of its own", true,
       [](auto&, auto& a) {
         std::string t = a;
         t[100] = '#';
         return t;
       },
       End::as_left},
      {"save: longer than both texts", true, [](auto&, auto& a) { return a + "more"; }, End::as_left},
      {"save: shorter than both texts", false, [](auto&, auto& a) { return a.substr(0, a.size() - 1); },
       End::as_left},
      {"save: a NUL where both texts reach", false,
       [](auto& b, auto& a) {
         std::string t = a + b.substr(a.size());
         t[10] = '\0';
         return t;
       },
       End::as_left},
      {"save: the note deleted", true, nullptr, End::gone},
  };
  const fs::path n = vault_ / "folder" / "n.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string small = text_of("small", 5 * kPage + 300), large = text_of("large", 9 * kPage + 700);
    const std::string& before = c.growing ? small : large;
    const std::string& after = c.growing ? large : small;
    leave_record(n, before, after);
    struct stat st0;
    ASSERT_EQ(::stat(n.c_str(), &st0), 0);
    std::string left;
    if (c.state) {
      left = c.state(before, after);
      write_file(n, left);  // in place
      struct stat st1;
      ASSERT_EQ(::stat(n.c_str(), &st1), 0);
      ASSERT_EQ(st1.st_ino, st0.st_ino);
    } else {
      fs::remove(n);
    }
    ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
    EXPECT_FALSE(fs::exists(record(n)));
    switch (c.end) {
      case End::after:
        EXPECT_TRUE(read_file(n) == after) << read_file(n).size() << " bytes";
        break;
      case End::before:
        EXPECT_TRUE(read_file(n) == before);
        EXPECT_TRUE(in_history(n, after));
        break;
      case End::as_left:
        EXPECT_TRUE(read_file(n) == left);
        EXPECT_TRUE(in_history(n, after));
        break;
      case End::gone:
        EXPECT_FALSE(fs::exists(n));
        EXPECT_TRUE(in_history(n, after));
        break;
    }
  }
}

// A record written by the previous version (no status, no digests) is still read after an upgrade:
// the note it tore is finished.
TEST_F(NoteStoreCrashTest, ARecordInThePreviousFormatIsStillFinished) {
  const std::string before = text_of("old", 9000), after = text_of("new", 7000);
  const fs::path n = vault_ / "a.md";
  leave_record(n, before, after);
  struct stat st;
  ASSERT_EQ(::stat(n.c_str(), &st), 0);
  write_file(record(n), "quillo pending write 1\n" + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
                            " " + std::to_string(before.size()) + " " + std::to_string(after.size()) + "\n" +
                            before + after);
  // The previous version wrote the new text from the start, then cut the note.
  write_file(n, after.substr(0, 4000) + before.substr(4000));
  ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
  EXPECT_TRUE(read_file(n) == after);
  EXPECT_FALSE(fs::exists(record(n)));
  EXPECT_FALSE(fs::exists(record(n).parent_path() / ".pending-write.refused"));
}

// The search for a moved note matches notes only (an editor's "n.md~" backup, the same file, is
// not written), looks for every moved note in one walk, and keeps a record while it could not
// look everywhere.
TEST_F(NoteStoreCrashTest, TheSearchForAMovedNoteMatchesNotesAndKeepsWhatItCannotFind) {
  const std::string before = text_of("old", 9000), after = text_of("new", 7000);
  const auto torn = [&](const std::string& t) { return t != before && t != after; };
  const fs::path a = vault_ / "a.md", b = vault_ / "b.md";

  // Two torn notes moved: one into a folder the walk cannot read, one renamed to a backup name.
  stop_rewrite(a, before, after, torn);
  const std::string torn_text = read_file(a);
  fs::path hidden = vault_ / "locked" / "deep";
  fs::create_directories(hidden);
  fs::rename(a, hidden / "a.md");
  const fs::path copies = vault_ / ".quillo-history-kept";
  fs::create_directories(copies);
  fs::copy(vault_ / ".quillo-history", copies, fs::copy_options::recursive);
  {
    stop_rewrite(b, before, after, torn);
    fs::copy(copies, vault_ / ".quillo-history", fs::copy_options::recursive | fs::copy_options::skip_existing);
  }
  fs::remove_all(copies);
  const std::string b_torn = read_file(b);
  fs::rename(b, vault_ / "b.md~");
  ASSERT_TRUE(fs::exists(record(a)));
  ASSERT_TRUE(fs::exists(record(b)));

  const bool root = ::geteuid() == 0;
  if (!root) fs::permissions(vault_ / "locked", fs::perms::none);
  if (root) {
    // Root reads every folder: one too deep stands for the folder the walk cannot enter.
    fs::path deep = vault_ / "locked";
    for (int i = 0; i < 140; ++i) deep /= "d";
    fs::create_directories(deep);
    fs::rename(hidden / "a.md", deep / "a.md");
    hidden = deep;
  }
  ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
  if (!root) fs::permissions(vault_ / "locked", fs::perms::owner_all);
  // Not found, the walk unfinished: both records wait; the backup is left as it is.
  EXPECT_TRUE(fs::exists(record(a)));
  EXPECT_TRUE(fs::exists(record(b)));
  EXPECT_TRUE(read_file(hidden / "a.md") == torn_text);
  EXPECT_TRUE(read_file(vault_ / "b.md~") == b_torn);

  // Once the note is where the walk reaches, it is finished there.
  fs::rename(hidden / "a.md", vault_ / "moved.md");
  fs::remove_all(vault_ / "locked");
  ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
  EXPECT_TRUE(read_file(vault_ / "moved.md") == after);
  EXPECT_FALSE(fs::exists(record(a)));
  // The backup is no note: b's note is provably gone now, its text kept in its history.
  EXPECT_TRUE(read_file(vault_ / "b.md~") == b_torn);
  EXPECT_FALSE(fs::exists(record(b)));
  EXPECT_TRUE(in_history(b, after));
}

namespace {

// `body` with `act` run at the first crash point where `ready` holds, of the store environment
// handed to `body`: for tests that act there instead of dying.
quillo::Status acting_once(const std::function<bool()>& ready, const std::function<void()>& act,
                           const std::function<quillo::Status(const note_store::StoreEnv&)>& body) {
  bool done = false;
  note_store::StoreEnv env;
  env.crash_point = [&] {
    if (!done && ready()) {
      done = true;
      act();
    }
  };
  quillo::Status r = body(env);
  EXPECT_TRUE(done) << "the point to act at never came";
  return r;
}

}  // namespace

// A program that does not take the vault write lock saves the note while the save takes its
// snapshot or makes the rewrite's record: the rewrite finds it on the note's descriptor before writing a byte, refuses, and leaves
// that save as it is, whatever its length or time stamp.
TEST_F(NoteStoreCrashTest, ASaveLandingWhileTheRecordIsMadeIsNotOverwritten) {
  const std::string before = text_of("old", 9000), after = text_of("new", 12000);
  struct Case {
    const char* what;
    std::string saved;
    bool same_times;  // the note's modification time put back, as a one-second clock leaves it
    bool at_snapshot;  // landing while the snapshot is taken, before the record
  };
  const Case cases[] = {
      {"another length, while the record is made", "saved by the app\n", false, false},
      {"the same length and time stamp, while the record is made", text_of("app", 9000), true, false},
      {"the same length and time stamp, while the snapshot is taken", text_of("app", 9000), true, true},
  };
  const fs::path n = vault_ / "a.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(vault_ / ".quillo-history");
    write_file(n, before);
    struct stat st0;
    ASSERT_EQ(::stat(n.c_str(), &st0), 0);
    const quillo::Status r = acting_once(
        [&] { return c.at_snapshot || fs::exists(record(n)); },
        [&] {
          write_file(n, c.saved);  // in place
          if (c.same_times) {
            const struct timespec times[2] = {st0.st_atim, st0.st_mtim};
            ::utimensat(AT_FDCWD, n.c_str(), times, 0);
          }
        },
        [&](const note_store::StoreEnv& env) { return save(n, before, after, env); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "This note changed on disk. Refresh it before trying again.");
    EXPECT_TRUE(read_file(n) == c.saved);
    EXPECT_FALSE(fs::exists(record(n)));
  }
}

// A rewrite that cannot finish (a full disk found when its space is reserved, a file size limit
// met in the middle of the growing note) leaves the note as it was, readable, says so, and
// leaves no record; the failure is the system's own message.
TEST_F(NoteStoreCrashTest, ARewriteThatFailsLeavesTheNoteAsItWas) {
  const std::string before = text_of("old", 40 * 1024), after = text_of("new", 200 * 1024);
  struct Case {
    const char* what;
    bool on_tmpfs;
    std::function<void(const fs::path& vault)> before_save, when_recorded;
    const char* message;
  };
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      // Room for the snapshot and the record, not for the grown note.
      {"300 KiB left on the disk", true, [](const fs::path& v) { fill_up(v, 300 * 1024); }, nothing,
       "No space left on device (os error 28). The note was left as it was."},
      {"a disk filled while the record is made", true, nothing, [](const fs::path& v) { fill_up(v); },
       "No space left on device (os error 28). The note was left as it was."},
      {"a file size limit met in the middle of the growing note", false, nothing,
       [&](const fs::path&) {
         ::signal(SIGXFSZ, SIG_IGN);
         const struct rlimit limit = {before.size() + 10000, RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "File too large (os error 27). The note was left as it was."},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path mount = home_.dir() / "small";
    fs::create_directories(mount);
    const fs::path report = home_.dir() / "report.txt";
    fs::remove(report);
    auto body = [&, vault = c.on_tmpfs ? mount / "vault" : vault_]() {
      const fs::path n = vault / "a.md";
      fs::create_directories(vault);
      write_file(n, before);
      c.before_save(vault);
      std::string out;
      const quillo::Status r = acting_once(
          [&] { return fs::exists(note_store::history_dir_for_note(n, vault) / note_store::detail::kPendingWriteName); },
          [&] { c.when_recorded(vault); },
          [&](const note_store::StoreEnv& env) { return note_store::save_note_if_unchanged(n, before, after, {vault, env}); });
      const struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &none);
      out += r.ok() ? std::string("the save succeeded\n") : r.error().message() + "\n";
      auto read = note_store::get_note(n, vault);
      if (!read.ok()) out += "read failed: " + read.error().message() + "\n";
      else if (read->content != before) out += "the note changed: " + std::to_string(read->content.size()) + " bytes\n";
      if (fs::exists(note_store::history_dir_for_note(n, vault) / note_store::detail::kPendingWriteName))
        out += "a record is left\n";
      write_file(report, out);
      return true;
    };
    int status;
    if (c.on_tmpfs) {
      status = in_small_tmpfs(mount, 4096, body);
      if (status == 77) {
        skipped = true;
        continue;
      }
    } else {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(body() ? 0 : 1);
      int st = 0;
      ::waitpid(pid, &st, 0);
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(report), std::string(c.message) + "\n");
  }
  // The other cases ran; the result still says that the full-disk ones did not.
  if (skipped) GTEST_SKIP() << "the full-disk cases need a small tmpfs, and mounting one is refused here";
}

// The temporary name of a new note cannot be removed (its file system turned read-only after the
// link): the create says so instead of succeeding with a note of two links, which no save could
// write, and the next start leaves the note with one.
TEST_F(NoteStoreCrashTest, ACreateWhoseTemporaryNameStaysFailsAndIsMended) {
  const fs::path mount = home_.dir() / "small";
  fs::create_directories(mount);
  const fs::path report = home_.dir() / "report.txt";
  const int status = in_small_tmpfs(mount, 4096, [&] {
    const fs::path vault = mount / "vault";
    fs::create_directories(vault);
    const fs::path n = vault / "new.md";
    const quillo::Result<std::string> made = [&] {
      quillo::Result<std::string> r = std::string();
      (void)acting_once([&] { return fs::exists(n); },
                        [&] { ::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr); },
                        [&](const note_store::StoreEnv& env) {
                          r = note_store::create_note(vault, "new", "its text\n", {vault, env});
                          return quillo::Status();
                        });
      return r;
    }();
    ::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT, nullptr);
    std::string out = made.ok() ? std::string("the create succeeded\n") : made.error().message() + "\n";
    (void)note_store::recover_pending_writes(vault);
    struct stat st {};
    if (::stat(n.c_str(), &st) == 0) out += "links: " + std::to_string(st.st_nlink) + "\n";
    write_file(report, out);
    return true;
  });
  if (status == 77) GTEST_SKIP() << "mounting a tmpfs is refused here";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_file(report), "Could not create " + (mount / "vault" / "new.md").string() +
                                   ": its text under a temporary name could not be removed (Read-only file system "
                                   "(os error 30)); the note is there, and can be saved again after the next "
                                   "start.\nlinks: 1\n");
}

// A reader never meets bytes that neither text has while a note grows: the note is grown with its
// own text, never with NULs.
TEST_F(NoteStoreCrashTest, AGrowingNoteNeverShowsNulBytes) {
  const std::size_t MiB = 1 << 20;
  const std::string before = text_of("old", MiB + 300), after = text_of("new", 3 * MiB + 500);
  const fs::path n = vault_ / "a.md";
  for (int point = 1;; ++point) {
    ASSERT_LT(point, 100) << "the rewrite never ends";
    SCOPED_TRACE("stopped at point " + std::to_string(point));
    fs::remove_all(vault_ / ".quillo-history");
    write_file(n, before);
    if (!killed_at(point, [&](const note_store::StoreEnv& env) { return save(n, before, after, env); })) break;
    EXPECT_EQ(read_file(n).find('\0'), std::string::npos);
  }
}

namespace {

// The temporary files in the agent events' spool.
std::vector<fs::path> event_temporaries(const fs::path& spool) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 9 && name.compare(name.size() - 9, 9, ".json.tmp") == 0) out.push_back(it->path());
  }
  return out;
}

// Emits a large event in a child process killed as soon as its temporary file shows: true when
// the kill landed there (tries again when the child finished first).
bool kill_while_emitting(const fs::path& vault, const fs::path& spool) {
  const std::string text(16 << 20, 'x');
  for (int attempt = 0; attempt < 20; ++attempt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto event = quillo::AgentEditEvent::make("a.md", text, text + "y", "write_note");
      ::_exit(quillo::agent_events::emit(vault, event).ok() ? 0 : 1);
    }
    bool seen = false, ended = false;
    while (!seen && !ended) {
      seen = !event_temporaries(spool).empty();
      if (!seen) {
        ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
        ::usleep(100);
      }
    }
    if (seen) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return true;
    }
    fs::remove_all(spool);
  }
  return false;
}

}  // namespace

// An agent event's temporary file that a kill left behind is removed at the next start; one whose
// writer still runs is not (events are written outside the vault write lock).
TEST_F(NoteStoreCrashTest, AnAgentEventsTemporaryFileAKillLeftIsRemovedAtStart) {
  const fs::path spool = vault_ / ".quillo-history" / ".agent-events";
  // A real kill in the middle of an event.
  ASSERT_TRUE(kill_while_emitting(vault_, spool)) << "no kill landed while the event was written";
  ASSERT_EQ(event_temporaries(spool).size(), 1u);
  ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
  EXPECT_TRUE(event_temporaries(spool).empty());
  // Made by hand: a writer that is gone and one still running.
  // A writer that is gone: a child that has been reaped.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // A writer still running.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t alive = ::fork();
  if (alive == 0) {
    char c;
    ::close(hold[1]);
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const std::string stamp(39, '1');
  const std::string left = stamp + "-" + std::to_string(dead) + ".json.tmp";
  const std::string running = stamp + "-" + std::to_string(alive) + ".json.tmp";
  const std::string done = stamp + "-" + std::to_string(dead) + ".json";
  const std::string other = "notes-" + std::to_string(dead) + ".json.tmp";
  for (const auto& name : {left, running, done, other}) write_file(spool / name, R"({"path":"a.md"})");
  ASSERT_TRUE(note_store::recover_pending_writes(vault_).ok());
  ::close(hold[1]);
  ::waitpid(alive, nullptr, 0);
  EXPECT_FALSE(fs::exists(spool / left));
  EXPECT_TRUE(fs::exists(spool / running));
  EXPECT_TRUE(fs::exists(spool / done));
  EXPECT_TRUE(fs::exists(spool / other));
}

// The record holds the note's text: it is its owner's alone, whatever the umask lets through.
TEST_F(NoteStoreCrashTest, TheRecordIsReadableByItsOwnerAlone) {
  const std::string before = text_of("old", 9000), after = text_of("new", 7000);
  const fs::path n = vault_ / "a.md";
  const mode_t mask = ::umask(0);
  leave_record(n, before, after);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(record(n).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Saving the text the note already holds rewrites it in place, an empty text over an empty note
// too: its modification time moves.
TEST_F(NoteStoreCrashTest, SavingTheSameTextRewritesTheNote) {
  for (const std::string text : {"", "the same text\n"}) {
    SCOPED_TRACE("\"" + text + "\"");
    const fs::path n = vault_ / "same.md";
    write_file(n, text);
    const struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, n.c_str(), long_ago, 0), 0);
    ASSERT_TRUE(save(n, text, text).ok());
    struct stat st;
    ASSERT_EQ(::stat(n.c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 946684800);
    EXPECT_EQ(read_file(n), text);
  }
}

// A torn note whose record must wait (a second hard link) or was set aside (a flipped bit) is
// served by a read with the sentence that says it may be torn; once a save made it whole, the
// sentence goes.
TEST_F(NoteStoreCrashTest, AReadOfANoteWhoseRewriteCouldNotBeFinishedSaysSo) {
  const std::string before = text_of("old", 9000), after = text_of("new", 7000);
  const auto torn = [&](const std::string& t) { return t != before && t != after; };
  const fs::path n = vault_ / "a.md";
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"a second hard link", [&] { fs::create_hard_link(n, outside_ / "b.md"); },
       [&] { fs::remove(outside_ / "b.md"); }},
      {"a damaged record",
       [&] {
         std::fstream f(record(n), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(5);
         f.put('#');
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop_rewrite(n, before, after, torn);
    const std::string left = read_file(n);
    c.meanwhile();
    auto read = note_store::get_note(n, vault_);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_TRUE(read->content == left);
    ASSERT_TRUE(read->interrupted_rewrite.has_value());
    EXPECT_EQ(*read->interrupted_rewrite, note_store::interrupted_rewrite_notice(n, vault_).value_or(""));
    c.undo();
    read = note_store::get_note(n, vault_);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(save(n, read->content, "whole again\n").ok());
    read = note_store::get_note(n, vault_);
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->interrupted_rewrite.has_value());
  }
}

// On a file system with one-second times (ext4 with 128-byte inodes, loop-mounted): the app's
// revert of a torn note to its old text, within the second of the agent's killed rewrite, leaves
// the note with the status the record noted. Recovery judges by the text and leaves the revert.
TEST_F(NoteStoreCrashTest, ARevertInTheSameSecondOnOneSecondTimesIsLeft) {
  const std::string before = text_of("old", 9000), after = text_of("new", 7000);
  const fs::path image = home_.dir() / "seconds.img", mount = home_.dir() / "seconds";
  fs::create_directories(mount);
  {
    std::ofstream(image).close();
    fs::resize_file(image, 16 << 20);
  }
  if (std::system(("mkfs.ext4 -q -F -I 128 " + image.string() + " >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "mkfs.ext4 cannot make an image here";
  const fs::path report = home_.dir() / "report.txt";
  const int status = in_own_mount(
      [&] {
        return std::system(("mount -o loop -t ext4 " + image.string() + " " + mount.string() + " >/dev/null 2>&1")
                               .c_str()) == 0;
      },
      [&] {
        const fs::path vault = mount / "vault", n = vault / "n.md";
        const fs::path rec = note_store::history_dir_for_note(n, vault) / note_store::detail::kPendingWriteName;
        std::string out = "the revert never landed in the rewrite's second";
        for (int attempt = 0; attempt < 30; ++attempt) {
          fs::remove_all(vault);
          fs::create_directories(vault);
          write_file(n, before);
          // The agent's rewrite, killed once the note is torn.
          bool torn = false;
          for (int point = 1; point < 100 && !torn; ++point) {
            write_file(n, before);
            fs::remove_all(vault / ".quillo-history");
            if (!killed_at(point, [&](const note_store::StoreEnv& env) {
              return note_store::save_note_if_unchanged(n, before, after, {vault, env});
            })) break;
            const std::string t = read_file(n);
            torn = fs::exists(rec) && t != before && t != after;
          }
          if (!torn) return false;
          write_file(n, before);  // the app's revert, in place
          // The status the record noted: size, then the times' seconds and nanoseconds.
          std::istringstream header(read_file(rec).substr(std::string("quillo pending write 2\n").size()));
          std::uint64_t dev, ino, old_size, new_size, size;
          std::int64_t ms, mns, cs, cns;
          header >> dev >> ino >> old_size >> new_size >> size >> ms >> mns >> cs >> cns;
          struct stat st;
          if (::stat(n.c_str(), &st) != 0) return false;
          if (std::uint64_t(st.st_size) != size || st.st_mtim.tv_sec != ms || st.st_mtim.tv_nsec != mns ||
              st.st_ctim.tv_sec != cs || st.st_ctim.tv_nsec != cns)
            continue;
          if (!note_store::recover_pending_writes(vault).ok()) return false;
          out = read_file(n) == before ? "the revert was left" : "the revert was written over";
          if (fs::exists(rec)) out += "; a record is left";
          break;
        }
        write_file(report, out);
        return true;
      });
  if (status == 77) GTEST_SKIP() << "mounting a loop image is refused here";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_file(report), "the revert was left");
}
