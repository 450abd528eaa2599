/*
 * Runs the three editor save steps, pending_text_edit, record_editor_save and confirm_editor_save,
 * against a real note folder and a real journal database. The steps are given the vault and a
 * relative path, not a journal, so what a test and a step share is the database file in the
 * vault's state folder. A typical test writes a note, seeds or configures the journal, runs a
 * step, then opens a Journal again to read the stored row. Inner blocks let the test's own handle
 * go before a step opens the same database.
 */
#include "quillo/text/editor_save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "quillo/filesystem/hash.hpp"
#include "quillo/journal/journal.hpp"
#include "../src/journal_internal.hpp"
#include "quillo/filesystem/state.hpp"
#include "quillo/test_support/home_fixture.hpp"

using quillo::journal::Journal;
using quillo::journal::JournalInternal;
using quillo::test_support::HomeFixture;
using quillo::text::EditorSave;
using quillo::text::FileIdentity;
namespace text = quillo::text;
namespace journal = quillo::journal;
using quillo::sync::Uuid;

namespace {

const char* kConfig =
    R"({"server_url":"https://sync.example","vault_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
    R"("device_id":"11111111-2222-4333-8444-555555555555","device_name":"laptop","paused":false,)"
    R"("exclusions":[],"root_device":1,"root_inode":2})";

class EditorSaveTest : public HomeFixture {
 protected:
  // ASSERT macros return without a value, so helpers that return something use EXPECT and fall
  // back to an empty value.
  std::filesystem::path state() {
    auto dir = quillo::filesystem::state_directory(vault_);
    EXPECT_TRUE(dir.ok());
    return dir.ok() ? *dir : std::filesystem::path();
  }
  // Creates the database on first use and opens it afterwards. Called as a bare statement it
  // leaves a configured journal behind for the steps to find. Pass false to leave the
  // configuration key untouched.
  Journal journal(bool configured = true) {
    auto j = Journal::open(state());
    EXPECT_TRUE(j.ok()) << j.error().to_string();
    if (configured) {
      EXPECT_TRUE(j->set_text("configuration", kConfig).ok());
    }
    return std::move(*j);
  }
  FileIdentity identity_of(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(::stat((vault_ / rel).c_str(), &st), 0);
    // The casts give both numbers one width whatever the platform's dev_t and ino_t are. Device
    // comes first here, while the entry inside LocalFile takes the inode first.
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  text::TextEdit edit(Journal& j, const std::string& path) {
    auto e = j.text_edit(path);
    EXPECT_TRUE(e.ok() && e->has_value()) << path;
    // The first star unwraps the result and the second the optional row.
    return e.ok() && e->has_value() ? **e : text::TextEdit{};
  }
  bool has_row(Journal& j, const std::string& path) {
    auto e = j.text_edit(path);
    // True needs both a successful read and a stored row.
    return e.ok() && e->has_value();
  }
  quillo::Status record(const std::string& path, std::string_view baseline,
                        std::string_view edited, bool on_disk = true) {
    // The fields are filled by position: the second is the baseline and the third the edited text,
    // so swapping them would still compile.
    EditorSave save{nullptr, baseline, edited, std::nullopt, on_disk};
    return text::record_editor_save(vault_, path, save);
  }
};

}  // namespace

TEST_F(EditorSaveTest, WithoutAJournalEveryStepSucceedsAndCreatesNothing) {
  write_file(vault_ / "a.md", "old");
  auto pending = text::pending_text_edit(vault_, "a.md");
  ASSERT_TRUE(pending.ok()) << pending.error().to_string();
  // A missing journal is a successful lookup with no edit, not an error.
  EXPECT_FALSE(pending->has_value());
  EXPECT_TRUE(record("a.md", "old", "new").ok());
  EXPECT_TRUE(text::confirm_editor_save(vault_, "a.md", "new").ok());
  EXPECT_TRUE(std::filesystem::is_directory(state()));
  EXPECT_FALSE(std::filesystem::exists(state() / "journal.sqlite3"));
}

TEST_F(EditorSaveTest, WithoutAConfigurationOnlyTheLookupSeesTheJournal) {
  {
    Journal j = journal(false);
    EditorSave s{nullptr, "base", "stored", std::nullopt, true};
    ASSERT_TRUE(j.save_text_edit_at_revision("a.md", s).ok());
  }
  write_file(vault_ / "a.md", "stored");
  auto pending = text::pending_text_edit(vault_, "a.md");
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_EQ((*pending)->baseline, "base");
  EXPECT_EQ((*pending)->edited, "stored");

  // Either call would show if it reached the row: recording would turn the edited text into
  // "next", and confirming "stored" matches the row and would set written.
  EXPECT_TRUE(record("a.md", "stored", "next").ok());
  EXPECT_TRUE(text::confirm_editor_save(vault_, "a.md", "stored").ok());
  Journal j = journal(false);
  text::TextEdit e = edit(j, "a.md");
  EXPECT_EQ(e.edited, "stored");
  EXPECT_FALSE(e.written);
}

TEST_F(EditorSaveTest, InvalidNotePathsFailEveryStep) {
  // With a configured journal in place, the steps cannot succeed merely because there is nothing
  // to record into.
  journal();
  // One path is absolute and the other has a colon in its name. Each must be refused by all three
  // steps with the same message.
  for (const char* path : {"/a.md", "a:b.md"}) {
    auto p = text::pending_text_edit(vault_, path);
    ASSERT_FALSE(p.ok()) << path;
    EXPECT_EQ(p.error().message(), "invalid protocol data");
    auto r = record(path, "a", "b");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid protocol data");
    auto c = text::confirm_editor_save(vault_, path, "b");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "invalid protocol data");
  }
}

TEST_F(EditorSaveTest, TheSizeLimitCountsBothTexts) {
  journal();
  const std::uint64_t limit = quillo::filesystem::kSyncFileLimit;
  const std::string over(limit + 1, 'x');
  // Each round makes one text a single byte too long and keeps the other small, so a check that
  // looked at just one of them would fail a round.
  for (bool baseline_is_big : {true, false}) {
    auto r = baseline_is_big ? record("a.md", over, "small") : record("a.md", "small", over);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "The edit exceeds the 256 MiB file limit");
  }
  // Exactly the limit passes the check and goes on to the disk read, which a link refuses.
  ASSERT_EQ(::symlink("elsewhere", (vault_ / "a.md").c_str()), 0);
  const std::string exact(limit, 'x');
  auto r = record("a.md", exact, "small");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message(), "The edit exceeds the 256 MiB file limit");
}

TEST_F(EditorSaveTest, RecordingStoresTheIdentityAndConfirmationMarksItWritten) {
  write_file(vault_ / "a.md", "old");
  journal();
  // The edit is recorded before the new text reaches the disk, so the row takes the identity of
  // the file that still holds "old" and starts as not written.
  ASSERT_TRUE(record("a.md", "old", "new").ok());
  {
    Journal j = journal();
    text::TextEdit e = edit(j, "a.md");
    EXPECT_EQ(e.identity, identity_of("a.md"));
    EXPECT_FALSE(e.previous_identity.has_value());
    EXPECT_FALSE(e.written);
    EXPECT_EQ(e.baseline, "old");
    EXPECT_EQ(e.edited, "new");
  }
  // Confirming a text other than the recorded one succeeds but leaves the row unwritten.
  ASSERT_TRUE(text::confirm_editor_save(vault_, "a.md", "other").ok());
  {
    Journal j = journal();
    EXPECT_FALSE(edit(j, "a.md").written);
  }
  // The file still holds "old" at this point, so what counts is that the confirmed text equals the
  // recorded edit.
  ASSERT_TRUE(text::confirm_editor_save(vault_, "a.md", "new").ok());
  Journal j = journal();
  EXPECT_TRUE(edit(j, "a.md").written);
}

TEST_F(EditorSaveTest, AnUnchangedSaveIsSkippedOnlyWhenJournalAndDiskAgree) {
  write_file(vault_ / "a.md", "same");
  const auto id = identity_of("a.md");
  for (bool record_matches : {true, false}) {
    {
      Journal j = journal();
      // Both tables key their rows by path, so the second round needs them emptied before it can
      // insert a.md again.
      ASSERT_TRUE(JournalInternal::connection(j).exec("DELETE FROM files").ok());
      ASSERT_TRUE(JournalInternal::connection(j).exec("DELETE FROM text_edits").ok());
      // Size 4 is the length of "same". The modified time is 0, unlike that of the real file, so
      // the skip in the first round cannot depend on it.
      journal::LocalFile f{Uuid::new_v4(), Uuid::new_v4(),
                           {"a.md", false, quillo::filesystem::hash(record_matches ? "same" : "x"),
                            4, 0, id.inode, id.device},
                           false};
      auto st = JournalInternal::connection(j).prepare("INSERT INTO files VALUES(?1,?2)");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->bind_text(1, "a.md").ok());
      ASSERT_TRUE(st->bind_text(2, journal::to_json(f)).ok());
      ASSERT_TRUE(st->run().ok());
    }
    ASSERT_TRUE(record("a.md", "same", "same").ok());
    Journal j = journal();
    // With the right hash the save leaves no row. With the hash of "x" the journal disagrees with
    // the disk, and the same save must be recorded.
    EXPECT_EQ(has_row(j, "a.md"), !record_matches);
  }
}

TEST_F(EditorSaveTest, AMovedNoteTakesItsPendingEditAlong) {
  write_file(vault_ / "b.md", "text");
  const auto id = identity_of("b.md");
  Uuid edit_id;
  {
    Journal j = journal();
    EditorSave s{nullptr, "text", "text", std::nullopt, true};
    ASSERT_TRUE(j.save_text_edit_at_revision("a.md", s).ok());
    // The edit is filed under a.md but carries the identity of b.md, which is how a note looks
    // when it was renamed after its edit was stored.
    ASSERT_TRUE(j.store_text_edit_identity("a.md", id.device, id.inode, std::nullopt).ok());
    edit_id = edit(j, "a.md").id;
  }
  ASSERT_TRUE(record("b.md", "text", "moved text").ok());
  Journal j = journal();
  EXPECT_FALSE(has_row(j, "a.md"));
  text::TextEdit e = edit(j, "b.md");
  // Keeping the id shows that the old row was moved and updated, not dropped and replaced by a new
  // one.
  EXPECT_EQ(e.id, edit_id);
  EXPECT_EQ(e.edited, "moved text");
  EXPECT_EQ(e.identity, id);
}

TEST_F(EditorSaveTest, TwoEditsWithTheFilesIdentityAreAmbiguous) {
  write_file(vault_ / "b.md", "text");
  const auto id = identity_of("b.md");
  std::string before_a, before_c;
  {
    Journal j = journal();
    EditorSave s{nullptr, "text", "text", std::nullopt, true};
    ASSERT_TRUE(j.save_text_edit_at_revision("a.md", s).ok());
    ASSERT_TRUE(j.store_text_edit_identity("a.md", id.device, id.inode, std::nullopt).ok());
    ASSERT_TRUE(j.save_text_edit_at_revision("c.md", s).ok());
    // The current identity of c.md is an unrelated pair and only its previous identity matches the
    // file, so a match on either one counts as a claim.
    ASSERT_TRUE(j.store_text_edit_identity("c.md", 1, 2, id).ok());
    // The serialized rows are kept so that the refused save can be shown to have changed neither
    // of them.
    before_a = *text::to_json(edit(j, "a.md"));
    before_c = *text::to_json(edit(j, "c.md"));
  }
  auto r = record("b.md", "text", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The saved file identity is ambiguous");
  Journal j = journal();
  EXPECT_FALSE(has_row(j, "b.md"));
  EXPECT_EQ(*text::to_json(edit(j, "a.md")), before_a);
  EXPECT_EQ(*text::to_json(edit(j, "c.md")), before_c);
}

// Only a journal file that is really absent means "no journal"; one that is there but cannot be
// examined or opened fails the step instead of letting a save go unrecorded.
TEST_F(EditorSaveTest, AJournalThatCannotBeReadIsAnError) {
  write_file(vault_ / "a.md", "old");
  const auto file = state() / "journal.sqlite3";
  // The link points at its own name, so following it fails with a loop error instead of "no such
  // file". The other case can be opened as a file but has no SQLite header.
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
  } cases[] = {
      {"a link loop", [](const std::filesystem::path& f) {
         ASSERT_EQ(::symlink(f.filename().c_str(), f.c_str()), 0);
       }},
      {"not a database", [](const std::filesystem::path& f) { write_file(f, std::string(4096, 'z')); }},
  };
  for (const Case& c : cases) {
    // This removes the link itself without following it, and does nothing in the first round, when
    // no file is there yet.
    std::filesystem::remove(file);
    c.make(file);
    EXPECT_FALSE(text::pending_text_edit(vault_, "a.md").ok()) << c.name;
    EXPECT_FALSE(record("a.md", "old", "new").ok()) << c.name;
    EXPECT_FALSE(text::confirm_editor_save(vault_, "a.md", "new").ok()) << c.name;
  }
}
