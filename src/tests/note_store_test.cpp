#include "quillo/note_store/note_store.hpp"
#include "../note_store/internal.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "notes_fixture.hpp"
#include "quillo/filesystem/write_lock.hpp"
#include "quillo/note_store/local_history.hpp"
#include "quillo/text/text_edit.hpp"

using namespace notes_test;
namespace note_store = quillo::note_store;

namespace {

const char* kChanged = "This note changed on disk. Refresh it before trying again.";

class NoteStoreTest : public NotesTest {
 protected:
  fs::path note(const std::string& rel, const std::string& text) {
    quillo::test_support::write_file(vault_ / rel, text);
    return vault_ / rel;
  }
  std::vector<std::string> snapshots(const fs::path& n, std::optional<fs::path> vault) {
    auto entries = note_store::note_history_entries(n, vault);
    EXPECT_TRUE(entries.ok());
    note_store::sort_history_entries_newest_first(*entries);
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(read_file(e.path));
    return out;
  }
  quillo::Status save(const fs::path& p, std::string_view expected, std::string_view content,
                      bool with_vault = true) {
    return note_store::save_note_if_unchanged(p, expected, content,
                                         with_vault ? std::optional(vault_) : std::nullopt);
  }
};

// Runs `f` with writes to files failing past `bytes` (EFBIG, the signal ignored).
quillo::Status with_file_size_limit(rlim_t bytes, const std::function<quillo::Status()>& f) {
  struct rlimit saved;
  if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return quillo::Error("getrlimit");
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) return quillo::Error("setrlimit");
  quillo::Status r = f();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  return r;
}

}  // namespace

TEST_F(NoteStoreTest, AOneByteMismatchWritesNothing) {
  const fs::path n = note("a.md", "hello world");
  const auto before = fs::last_write_time(n);
  for (const char* expected : {"hello worle", "hello world ", "hello worl", ""}) {
    auto r = save(n, expected, "replaced");
    ASSERT_FALSE(r.ok()) << expected;
    EXPECT_EQ(r.error().to_string(), kChanged);
  }
  EXPECT_EQ(read_file(n), "hello world");
  EXPECT_EQ(fs::last_write_time(n), before);
  EXPECT_TRUE(snapshots(n, vault_).empty());
}

TEST_F(NoteStoreTest, ASaveRewritesInPlaceAndSnapshotsThePreviousText) {
  const fs::path n = note("Projects/a.md", "one");
  const auto ino = inode(n);
  ASSERT_TRUE(save(n, "one", "two").ok());
  EXPECT_EQ(read_file(n), "two");
  EXPECT_EQ(inode(n), ino);
  EXPECT_EQ(snapshots(n, vault_), std::vector<std::string>({"one"}));
  EXPECT_TRUE(fs::exists(vault_ / ".quillo-history" / "Projects" / "a.md"));

  ASSERT_TRUE(save(n, "two", "three").ok());
  EXPECT_EQ(inode(n), ino);
  EXPECT_EQ(snapshots(n, vault_), std::vector<std::string>({"two", "one"}));
}

TEST_F(NoteStoreTest, ARetriedSaveAddsNoSecondSnapshot) {
  const fs::path n = note("a.md", "one");
  ASSERT_TRUE(save(n, "one", "two").ok());
  ASSERT_TRUE(save(n, "two", "two").ok());  // snapshots "two"
  ASSERT_TRUE(save(n, "two", "two").ok());  // the newest snapshot holds it already
  EXPECT_EQ(snapshots(n, vault_), std::vector<std::string>({"two", "one"}));

  // An empty note is snapshotted too, once.
  const fs::path e = note("e.md", "");
  ASSERT_TRUE(save(e, "", "").ok());
  ASSERT_TRUE(save(e, "", "").ok());
  EXPECT_EQ(snapshots(e, vault_), std::vector<std::string>({""}));
}

// The old text is safe in history before the note is touched: a write that fails half way
// leaves the snapshot complete, and the note whole, as the rewrite's record fails first.
TEST_F(NoteStoreTest, TheSnapshotExistsBeforeTheNoteIsTruncated) {
  const std::string old_text = "the previous text";
  const fs::path n = note("a.md", old_text);
  auto r = with_file_size_limit(1024, [&] { return save(n, old_text, std::string(4096, 'n'), false); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_file(n), old_text);
  EXPECT_EQ(snapshots(n, std::nullopt), std::vector<std::string>({old_text}));
}

// The new text goes over the old before the file is cut to length: a write that fails at its
// first byte leaves the old text whole, where truncating first would leave an empty note.
TEST_F(NoteStoreTest, ARewriteNeverCutsTheNoteFirst) {
  const std::string old_text = "the previous text";
  const fs::path n = note("a.md", old_text);
  const auto ino = inode(n);
  auto r = with_file_size_limit(0, [&] { return note_store::write_note_preserving_file_identity(n, "new", vault_); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_file(n), old_text);

  // Longer and shorter texts come out exactly, in the same file.
  for (std::string text : {"a longer text than the previous one", "short", ""}) {
    ASSERT_TRUE(note_store::write_note_preserving_file_identity(n, text, vault_).ok());
    EXPECT_EQ(read_file(n), text);
    EXPECT_EQ(inode(n), ino);
  }
}

// A reader never catches the note empty or cut short while equally long texts replace each
// other: the size of the file never changes.
TEST_F(NoteStoreTest, AReaderNeverSeesTheNoteShrinkDuringARewrite) {
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  const fs::path n = note("a.md", a);
  std::atomic<bool> done{false};
  std::atomic<int> odd_sizes{0};
  std::thread reader([&] {
    struct stat st;
    while (!done)
      if (::stat(n.c_str(), &st) == 0 && st.st_size != off_t(a.size())) ++odd_sizes;
  });
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(note_store::write_note_preserving_file_identity(n, i % 2 ? a : b, vault_).ok());
  done = true;
  reader.join();
  EXPECT_EQ(odd_sizes, 0);
}

// Another program saves the note after the save compared it but before it writes (the app's
// journal is held busy in between): the save refuses, and the other program's text stays.
TEST_F(NoteStoreTest, ANoteChangedRightBeforeTheWriteIsNotOverwritten) {
  const fs::path n = note("a.md", "disk");
  journal();
  auto db = quillo::sqlite::Connection::open(state() / "journal.sqlite3", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("BEGIN EXCLUSIVE").ok());
  quillo::Status saved;
  std::thread saver([&] { saved = save(n, "disk", "agent"); });
  // The snapshot is taken after the comparison and before the journal is asked.
  for (int i = 0; i < 2000 && snapshots(n, vault_).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(snapshots(n, vault_), std::vector<std::string>({"disk"}));
  quillo::test_support::write_file(n, "outside edit");
  ASSERT_TRUE(db->exec("COMMIT").ok());
  saver.join();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), kChanged);
  EXPECT_EQ(read_file(n), "outside edit");

  // Replaced by another file of the same size (an editor's atomic save): refused as well.
  const fs::path m = note("b.md", "disk");
  ASSERT_TRUE(db->exec("BEGIN EXCLUSIVE").ok());
  std::thread saver2([&] { saved = save(m, "disk", "agent"); });
  for (int i = 0; i < 2000 && snapshots(m, vault_).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  quillo::test_support::write_file(vault_ / "b.md.tmp", "DISK");
  fs::rename(vault_ / "b.md.tmp", m);
  ASSERT_TRUE(db->exec("COMMIT").ok());
  saver2.join();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(read_file(m), "DISK");

  // Rewritten in place with as many bytes (same file, same size): the modification time tells.
  const fs::path o = note("c.md", "disk");
  quillo::test_support::set_mtime(o, 1600000000);
  ASSERT_TRUE(db->exec("BEGIN EXCLUSIVE").ok());
  std::thread saver3([&] { saved = save(o, "disk", "agent"); });
  for (int i = 0; i < 2000 && snapshots(o, vault_).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto ino = inode(o);
  quillo::test_support::write_file(o, "DISC");
  ASSERT_EQ(inode(o), ino);
  ASSERT_TRUE(db->exec("COMMIT").ok());
  saver3.join();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), kChanged);
  EXPECT_EQ(read_file(o), "DISC");
}

// The sync path rule refuses a note name before anything is written: no snapshot is left.
TEST_F(NoteStoreTest, ANoteNameTheSyncRuleRefusesLeavesNoTrace) {
  const fs::path n = note("Meeting 10:30.md", "notes");
  auto r = save(n, "notes", "more notes");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invalid protocol data");
  EXPECT_EQ(read_file(n), "notes");
  EXPECT_TRUE(snapshots(n, vault_).empty());
  EXPECT_FALSE(fs::exists(vault_ / ".quillo-history"));
}

TEST_F(NoteStoreTest, WhereHistoryGoesAndWhatIsJournalled) {
  journal();
  // Without a vault: no lock, history beside the note, no journal entry.
  const fs::path loose = note("Loose/l.md", "x");
  ASSERT_TRUE(save(loose, "x", "y", false).ok());
  EXPECT_EQ(snapshots(loose, std::nullopt), std::vector<std::string>({"x"}));
  EXPECT_TRUE(fs::exists(vault_ / "Loose" / ".quillo-history" / "l.md"));

  // A note inside the history store: no snapshot, no journal entry.
  const fs::path h = note(".quillo-history/x.md/own.md", "h");
  ASSERT_TRUE(save(h, "h", "h2").ok());
  EXPECT_EQ(read_file(h), "h2");
  EXPECT_EQ(count_files(h.parent_path()), 1u);

  auto j = journal();
  auto paths = j.text_edit_paths();
  ASSERT_TRUE(paths.ok());
  EXPECT_TRUE(paths->empty());
}

TEST_F(NoteStoreTest, ASaveIsRecordedAndConfirmedInTheJournal) {
  const fs::path n = note("Sub/a.md", "disk");
  journal();
  ASSERT_TRUE(save(n, "disk", "agent").ok());
  {
    auto j = journal();
    auto e = j.text_edit("Sub/a.md");
    ASSERT_TRUE(e.ok() && e->has_value());
    EXPECT_EQ((*e)->baseline, "disk");
    EXPECT_EQ((*e)->edited, "agent");
    EXPECT_TRUE((*e)->baseline_on_disk);
    EXPECT_TRUE((*e)->written);
  }
  // A pending edit whose text is not on disk is the baseline of the next save.
  {
    auto j = journal();
    quillo::text::EditorSave s{nullptr, "agent", "pending", std::nullopt, false};
    ASSERT_TRUE(j.save_text_edit_at_revision("Sub/a.md", s).ok());
  }
  ASSERT_TRUE(save(n, "agent", "third").ok());
  auto j = journal();
  auto e = j.text_edit("Sub/a.md");
  ASSERT_TRUE(e.ok() && e->has_value());
  EXPECT_EQ((*e)->edited, "third");
  EXPECT_TRUE((*e)->written);
}

TEST_F(NoteStoreTest, AJournalThatCannotBeOpenedStopsTheSave) {
  const fs::path n = note("a.md", "disk");
  quillo::test_support::write_file(state() / "journal.sqlite3", std::string(4096, 'z'));
  auto r = save(n, "disk", "agent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_file(n), "disk");
}

TEST_F(NoteStoreTest, AVanishedNoteIsCreatedAgain) {
  const fs::path n = vault_ / "gone" / "deeper" / "a.md";
  ASSERT_TRUE(note_store::save_note_locked(n, "back", vault_).ok());
  EXPECT_EQ(read_file(n), "back");
  EXPECT_TRUE(snapshots(n, vault_).empty());
}

TEST_F(NoteStoreTest, SavesGivenAVaultNeverWriteOutsideIt) {
  quillo::test_support::write_file(outside_ / "target.md", "outside");
  fs::create_directories(outside_ / "dir");
  fs::create_symlink(outside_ / "dir", vault_ / "linked");
  fs::create_symlink(outside_ / "target.md", vault_ / "link.md");
  struct {
    const char* name;
    fs::path note;
    std::string expected;
  } cases[] = {
      {"a linked folder", vault_ / "linked" / "n.md", ""},
      {"a linked note", vault_ / "link.md", "outside"},
      {"a note outside", outside_ / "target.md", "outside"},
      {"dot-dot", vault_ / ".." / "outside" / "target.md", "outside"},
  };
  for (const auto& c : cases) {
    if (!c.expected.empty() || fs::exists(c.note)) {
      auto r = save(c.note, c.expected, "agent");
      EXPECT_FALSE(r.ok()) << c.name;
    }
    EXPECT_FALSE(note_store::save_note_locked(c.note, "agent", vault_).ok()) << c.name;
    EXPECT_FALSE(note_store::write_note_preserving_file_identity(c.note, "agent", vault_).ok()) << c.name;
  }
  EXPECT_EQ(read_file(outside_ / "target.md"), "outside");
  EXPECT_TRUE(fs::is_empty(outside_ / "dir"));

  // A `.quillo` folder that links out (the starred-notes file lives there).
  fs::create_symlink(outside_ / "dir", vault_ / ".quillo");
  EXPECT_FALSE(
      note_store::write_note_preserving_file_identity(vault_ / ".quillo" / "starred.md", "x", vault_).ok());
  EXPECT_TRUE(fs::is_empty(outside_ / "dir"));

  // A history store that links out: the save fails before the note changes.
  fs::create_symlink(outside_ / "dir", vault_ / ".quillo-history");
  const fs::path n = note("a.md", "mine");
  EXPECT_FALSE(save(n, "mine", "agent").ok());
  EXPECT_EQ(read_file(n), "mine");
  EXPECT_TRUE(fs::is_empty(outside_ / "dir"));

  // A folder that links out cannot take a new note either.
  EXPECT_FALSE(note_store::create_note(vault_ / "linked", "new", vault_).ok());
  EXPECT_TRUE(fs::is_empty(outside_ / "dir"));
}

TEST_F(NoteStoreTest, CreateNoteNameRules) {
  struct {
    std::string name;
    std::string result;  // the file name created, or the error
    bool ok;
  } cases[] = {
      {"Plan", "Plan.md", true},
      {"  Padded  ", "Padded.md", true},
      {"\u00a0Idea\u3000", "Idea.md", true},
      {"Notes.md", "Notes.md", true},
      {"Plan.MD", "Plan.MD.md", true},
      {"a.b", "a.b.md", true},
      {"Ünïcødé", "Ünïcødé.md", true},
      {"a/b", "Name must not contain path separators or traversal.", false},
      {"a\\b", "Name must not contain path separators or traversal.", false},
      {".", "Name must not contain path separators or traversal.", false},
      {"..", "Name must not contain path separators or traversal.", false},
      {" .. ", "Name must not contain path separators or traversal.", false},
      {"", "Name must not contain path separators or traversal.", false},
      {"   ", "Name must not contain path separators or traversal.", false},
      {".QUILLO-HISTORY", "Name is reserved for Quillo's local history store.", false},
      {" .quillo-history ", "Name is reserved for Quillo's local history store.", false},
      {"a\tb", "Names cannot contain line breaks, tabs, or other control characters.", false},
      {"line\n", "Names cannot contain line breaks, tabs, or other control characters.", false},
      {"del\x7f", "Names cannot contain line breaks, tabs, or other control characters.", false},
      {"c1\u0085", "Names cannot contain line breaks, tabs, or other control characters.", false},
      {std::string("nul\0", 4), "Names cannot contain line breaks, tabs, or other control characters.", false},
  };
  for (const auto& c : cases) {
    auto r = note_store::create_note(vault_, c.name, vault_);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, (vault_ / c.result).string());
      EXPECT_TRUE(fs::exists(vault_ / c.result));
      EXPECT_EQ(fs::file_size(vault_ / c.result), 0u);
    } else {
      EXPECT_EQ(r.error().to_string(), c.result) << c.name;
    }
  }
  auto again = note_store::create_note(vault_, "Plan", vault_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Note already exists: " + (vault_ / "Plan.md").string());
  auto missing = note_store::create_note(vault_ / "no-such-folder", "x", std::nullopt);
  EXPECT_FALSE(missing.ok());
}

TEST_F(NoteStoreTest, GetNote) {
  const fs::path n = note("Folder/My Note.md", "# Title\n");
  struct {
    long nanos;
    const char* time;
  } cases[] = {{0, "2001-09-09T01:46:40+00:00"},
               {500000000, "2001-09-09T01:46:40.500+00:00"},
               {1500, "2001-09-09T01:46:40.000001500+00:00"},
               {7000, "2001-09-09T01:46:40.000007+00:00"}};
  for (const auto& c : cases) {
    quillo::test_support::set_mtime(n, 1000000000, c.nanos);
    auto got = note_store::get_note(n);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->path, n.string());
    EXPECT_EQ(got->title, "My Note");
    EXPECT_EQ(got->content, "# Title\n");
    EXPECT_EQ(got->modified, c.time);
  }
  auto missing = note_store::get_note(vault_ / "none.md");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Note does not exist: " + (vault_ / "none.md").string());
  const fs::path bad = note("bad.md", "\xff\xfe");
  EXPECT_FALSE(note_store::get_note(bad).ok());
}

// A note read without a vault is taken only from a regular file: a FIFO in its place fails at
// once instead of waiting for a writer.
TEST_F(NoteStoreTest, GetNoteWithoutAVaultRefusesAFifo) {
  const fs::path fifo = vault_ / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = note_store::get_note(fifo);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(EINVAL)) << got.error().to_string();
}

TEST_F(NoteStoreTest, SavesHoldTheVaultWriteLock) {
  const fs::path n = note("a.md", "one");
  std::optional<quillo::filesystem::VaultWriteLock> held;
  {
    auto lock = quillo::filesystem::vault_write_lock(vault_);
    ASSERT_TRUE(lock.ok());
    held.emplace(std::move(*lock));
  }
  std::thread saver([&] { EXPECT_TRUE(save(n, "one", "two").ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(read_file(n), "one");  // still waiting for the lock
  held.reset();
  saver.join();
  EXPECT_EQ(read_file(n), "two");
  // Released again afterwards.
  EXPECT_TRUE(quillo::filesystem::vault_write_lock(vault_).ok());

  // A lock failure passes on its top-level message only.
  auto r = note_store::save_note_if_unchanged(n, "two", "three", home_.dir() / "no-vault");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "The vault is not available");
}

// A save compares the previous text only with the newest snapshot, a plain file found by the time
// in its name, or by its modification time when the name has none; anything else named like one
// is no snapshot, and a FIFO there never holds the save.
TEST_F(NoteStoreTest, ASaveComparesOnlyWithTheNewestPlainSnapshot) {
  enum class Kind { file, link, folder, fifo };
  struct Case {
    const char* what;
    const char* name;
    Kind kind;
    std::int64_t mtime;  // 0: as made
    bool snapshots;      // a snapshot of the previous text is made
    const char* other = nullptr;  // a snapshot of another text beside it
  };
  const Case cases[] = {
      {"a newer snapshot holding the text", "20990101T000000.000000000Z.md", Kind::file, 0, false},
      {"a link named as a newer snapshot", "20990101T000000.000000000Z.md", Kind::link, 0, true},
      {"a folder named as a newer snapshot", "20990101T000000.000000000Z.md", Kind::folder, 0, true},
      {"a FIFO named as a newer snapshot", "20990101T000000.000000000Z.md", Kind::fifo, 0, true},
      {"an untimed name, newer by its time", "kept.md", Kind::file, 4070908800, false},
      {"an untimed name, older by its time", "kept.md", Kind::file, 946684800, true},
      {"another extension", "20990101T000000.000000000Z.MD", Kind::file, 0, true},
      {"a whole second, older than a nanosecond past it", "20990101T000000Z.md", Kind::file, 0, true,
       "20990101T000000.000000001Z.md"},
      {"a short fraction, newer than a longer one", "20990101T000000.5Z.md", Kind::file, 0, false,
       "20990101T000000.400000000Z.md"},
  };
  auto plain_snapshots = [](const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      n += e.is_regular_file() && !e.is_symlink() && e.path().extension() == ".md";
    return n;
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path n = note("n" + std::to_string(i++) + ".md", "current");
    const fs::path dir = note_store::history_dir_for_note(n, vault_);
    quillo::test_support::write_file(dir / "20200101T000000.000000000Z.md", "older");
    const fs::path entry = dir / c.name;
    switch (c.kind) {
      case Kind::file: quillo::test_support::write_file(entry, "current"); break;
      case Kind::link:
        quillo::test_support::write_file(outside_ / "current.md", "current");
        fs::create_symlink(outside_ / "current.md", entry);
        break;
      case Kind::folder: fs::create_directory(entry); break;
      case Kind::fifo: ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0); break;
    }
    if (c.mtime) quillo::test_support::set_mtime(entry, c.mtime, 0);
    if (c.other) quillo::test_support::write_file(dir / c.other, "other");
    const std::size_t before = plain_snapshots(dir);
    ASSERT_TRUE(save(n, "current", "next").ok());
    EXPECT_EQ(plain_snapshots(dir), before + (c.snapshots ? 1 : 0));
    EXPECT_EQ(read_file(n), "next");
  }
}
