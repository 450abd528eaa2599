/*
 * Checks the pending text edit a journal stores for a path: how saves merge into it, which calls
 * its guards turn away, how its JSON is read and written, and how it leads to a file record. Tests
 * save through the fixture and read the row back, parsed or as raw text. Raw reads and planted
 * rows use the journal's own connection, so exact bytes can be compared and broken rows set up.
 * Steps within a test build on the row the earlier ones left, so their order matters.
 */
#include "quillo/filesystem/hash.hpp"
#include "quillo/journal/journal.hpp"
#include "../src/journal_internal.hpp"
#include "quillo/test_support/home_fixture.hpp"

using quillo::journal::Journal;
using quillo::journal::JournalInternal;
using quillo::test_support::HomeFixture;
using quillo::text::EditorSave;
using quillo::text::TextChange;
using quillo::text::TextEdit;
namespace journal = quillo::journal;
namespace text = quillo::text;
using quillo::sync::Uuid;

namespace {

const Uuid kFileId = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kRevision = *Uuid::parse("11111111-2222-4333-8444-555555555555");
// Differs from kRevision, which put_file stores in its records, so a test can tell where an edit
// took its revision from.
const Uuid kOtherRevision = *Uuid::parse("99999999-2222-4333-8444-555555555555");

class TextEditTest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    auto j = Journal::open(base_);
    // A fatal failure here makes googletest skip the test body, so j() is not reached with an
    // empty journal_.
    ASSERT_TRUE(j.ok()) << j.error().to_string();
    journal_.emplace(std::move(*j));
  }
  Journal& j() { return *journal_; }

  // Uses EXPECT because ASSERT cannot return a value; after a failure the test goes on with a
  // default edit.
  TextEdit edit(const std::string& path) {
    auto e = j().text_edit(path);
    EXPECT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_TRUE(e.ok() && e->has_value()) << path;
    return e.ok() && e->has_value() ? std::move(**e) : TextEdit{};
  }
  // The stored text without going through the parser. A path with no row gives the empty string,
  // which the move test uses to see that a row is gone.
  std::string raw(const std::string& path) {
    auto st = JournalInternal::connection(j()).prepare("SELECT value FROM text_edits WHERE path=?1");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind_text(1, path).ok());
    auto row = st->step();
    return row.ok() && *row ? st->column_text(0).value_or("") : "";
  }
  void put_file(const std::string& path, Uuid file_id, std::uint64_t device, std::uint64_t inode) {
    // The entry is filled by position and DiskEntry has inode before device, the reverse of this
    // function's parameters. Both are 64-bit integers, so a swap would compile unnoticed.
    journal::LocalFile f{file_id, kRevision, {path, false, "", 0, 0, inode, device}, false};
    auto st = JournalInternal::connection(j()).prepare("INSERT INTO files VALUES(?1,?2)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, path).ok());
    ASSERT_TRUE(st->bind_text(2, journal::to_json(f)).ok());
    ASSERT_TRUE(st->run().ok());
  }
  // The failed ASSERT below leaves this helper but not the calling test. Saves that should be
  // refused therefore call the journal directly.
  void save(const std::string& path, std::string_view b, std::string_view e, bool on_disk,
            const std::vector<TextChange>* changes = nullptr, std::optional<Uuid> rev = {}) {
    EditorSave s{changes, b, e, rev, on_disk};
    auto r = j().save_text_edit_at_revision(path, s);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  std::optional<Journal> journal_;
};

}  // namespace

// Compares the whole row, so a change in key order or in how an empty field is written fails. With
// no changes given, "changes" and "changes_base" are left out, while a missing revision is written
// as null. The ids are random and so are taken from the parsed edit.
TEST_F(TextEditTest, AFreshEditIsWrittenInFieldOrder) {
  save("a.md", "", "hi", true);
  TextEdit e = edit("a.md");
  std::string expected = R"({"id":")" + e.id.to_string() +
                         R"(","baseline":"","edited":"hi","revision":null,"save_id":")" +
                         e.save_id->to_string() + R"(","previous_hash":")" +
                         quillo::filesystem::hash("") +
                         R"(","identity":null,"previous_identity":null,"file_id":null,)"
                         R"("deleted":false,"recovery_path":null,"baseline_on_disk":true,"written":false})";
  EXPECT_EQ(raw("a.md"), expected);
  // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen: it is the UUID's version digit.
  EXPECT_EQ(e.id.to_string()[14], '4');
  EXPECT_EQ(e.save_id->to_string()[14], '4');
}

TEST_F(TextEditTest, ANewEditTakesTheFileRecord) {
  put_file("a.md", kFileId, 1, 2);
  put_file("b.md", kFileId, 1, 3);
  save("a.md", "x", "y", true);
  save("b.md", "x", "y", true, nullptr, kOtherRevision);
  TextEdit a = edit("a.md"), b = edit("b.md");
  EXPECT_EQ(a.revision, kRevision);
  EXPECT_EQ(a.file_id, kFileId);
  EXPECT_EQ(b.revision, kOtherRevision);  // a given revision wins
  EXPECT_EQ(b.file_id, kFileId);
}

// The second save is not from disk, so it must fit the pending edit. Baseline "one" equals the
// pending text and continues it; baseline "zzz" does not, but its text "one" is already pending,
// so the previous hash and the first changes stay. When both saves carry changes they are joined
// in order, and a save without changes drops the list. If only the second has them, they are kept
// with "one" as changes_base, since the edit's own baseline remains "base".
TEST_F(TextEditTest, MergeTable) {
  const std::vector<TextChange> c1 = {{0, 1, "a"}}, c2 = {{2, 3, "b"}};
  struct Case {
    std::string name;
    const std::vector<TextChange>* first_changes;
    std::string b, e;  // the second save (baseline_on_disk false)
    const std::vector<TextChange>* changes;
    std::string previous_hash_of;  // text whose hash is expected; "keep" for the first's
    std::optional<std::vector<TextChange>> expect_changes;
    // None means the field must be absent, not that it goes unchecked.
    std::optional<std::string> expect_base;
  };
  // The pending edit: baseline "base", edited "one".
  std::vector<Case> cases = {
      {"same text again", &c1, "zzz", "one", &c2, "keep", c1, std::nullopt},
      {"continues the edit", &c1, "one", "two", &c2, "one",
       std::vector<TextChange>{c1[0], c2[0]}, std::nullopt},
      {"no changes given", &c1, "one", "two", nullptr, "one", std::nullopt, std::nullopt},
      {"pending has no changes", nullptr, "one", "two", &c2, "one", c2, std::string("one")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A path of its own for each case, so no pending edit carries over into the next one.
    std::string path = "n" + std::to_string(i) + ".md";
    save(path, "base", "one", true, c.first_changes);
    TextEdit before = edit(path);
    save(path, c.b, c.e, false, c.changes);
    TextEdit after = edit(path);
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.baseline, "base");
    EXPECT_EQ(after.edited, c.e);
    // The save_id changes even when the same text is saved again; the id above stays for the life
    // of the merged edit.
    EXPECT_NE(after.save_id, before.save_id);
    EXPECT_TRUE(after.baseline_on_disk);  // kept from the first save
    EXPECT_FALSE(after.written);
    EXPECT_EQ(after.previous_hash, c.previous_hash_of == "keep"
                                       ? before.previous_hash
                                       : std::optional<std::string>(quillo::filesystem::hash(c.previous_hash_of)));
    EXPECT_EQ(after.changes, c.expect_changes);
    if (c.expect_base)
      EXPECT_EQ(after.changes_base, std::optional<text::SecureText>(*c.expect_base));
    else
      EXPECT_FALSE(after.changes_base.has_value());
  }
}

TEST_F(TextEditTest, ASaveThatContinuesNothingIsRefused) {
  save("a.md", "base", "one", true);
  std::string before = raw("a.md");
  // Neither condition for a merge holds: "other" is not the pending "one", and neither is the new
  // text "two".
  EditorSave s{nullptr, "other", "two", std::nullopt, false};
  auto r = j().save_text_edit_at_revision("a.md", s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "The note changed since this save started");
  EXPECT_EQ(raw("a.md"), before);
  // Autocommit is back on, so the refused save left no transaction open on the connection.
  EXPECT_TRUE(JournalInternal::connection(j()).autocommit());
  // From disk it is accepted.
  save("a.md", "other", "two", true);
  EXPECT_EQ(edit("a.md").edited, "two");
}

TEST_F(TextEditTest, ConfirmSetsWrittenOnlyForTheWrittenText) {
  save("a.md", "", "one", true);
  // A confirm for different text succeeds without effect, so its result does not tell whether the
  // edit was marked.
  ASSERT_TRUE(j().confirm_text_edit("a.md", "other").ok());
  EXPECT_FALSE(edit("a.md").written);
  ASSERT_TRUE(j().confirm_text_edit("a.md", "one").ok());
  EXPECT_TRUE(edit("a.md").written);
  std::string once = raw("a.md");
  ASSERT_TRUE(j().confirm_text_edit("a.md", "one").ok());
  EXPECT_EQ(raw("a.md"), once);
  ASSERT_TRUE(j().confirm_text_edit("none.md", "one").ok());
  // A further save puts new text in the row, so the earlier confirmation no longer counts.
  save("a.md", "one", "two", true);
  EXPECT_FALSE(edit("a.md").written);
}

TEST_F(TextEditTest, GuardedUpdateAndMove) {
  save("a.md", "", "one", true);
  TextEdit stale = edit("a.md");
  save("a.md", "one", "two", true);  // replaces the row with a new save_id
  std::string current = raw("a.md");
  stale.edited = text::SecureText("stale");
  // The stale save_id makes this a no-op that still reports success; the unchanged row is the
  // evidence. A move reports the same mismatch as false.
  ASSERT_TRUE(j().update_text_edit("a.md", stale).ok());
  EXPECT_EQ(raw("a.md"), current);
  auto moved_stale = j().move_text_edit("a.md", "b.md", stale);
  ASSERT_TRUE(moved_stale.ok());
  EXPECT_FALSE(*moved_stale);

  save("c.md", "", "c", true);
  // Read again so that the guard matches and the occupied target is the sole reason for the
  // refusal.
  TextEdit fresh = edit("a.md");
  auto occupied = j().move_text_edit("a.md", "c.md", fresh);
  ASSERT_TRUE(occupied.ok());
  EXPECT_FALSE(*occupied);
  EXPECT_FALSE(raw("a.md").empty());
  EXPECT_FALSE(raw("c.md").empty());

  // The refused move changed nothing, so the same copy still matches the row, which then arrives
  // at the new path byte for byte.
  auto moved = j().move_text_edit("a.md", "b.md", fresh);
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(*moved);
  EXPECT_EQ(raw("a.md"), "");
  EXPECT_EQ(raw("b.md"), current);
  auto paths = j().text_edit_paths();
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, (std::vector<std::string>{"b.md", "c.md"}));
}

TEST_F(TextEditTest, AnEditWithoutIdNeverMatchesAGuard) {
  ASSERT_TRUE(JournalInternal::connection(j()).exec(
      R"(INSERT INTO text_edits VALUES('a.md','{"baseline":"b","edited":"e","extra":1}'))").ok());
  // The row has no id, so each read makes up a new one. Even an edit read a moment ago cannot
  // match the row afterwards.
  TextEdit first = edit("a.md"), second = edit("a.md");
  EXPECT_NE(first.id, second.id);
  EXPECT_FALSE(first.written);
  EXPECT_FALSE(first.save_id.has_value());
  first.written = true;
  ASSERT_TRUE(j().update_text_edit("a.md", first).ok());
  // The unknown key "extra" is still there, which shows the row was not rewritten.
  EXPECT_EQ(raw("a.md"), R"({"baseline":"b","edited":"e","extra":1})");
  auto m = j().move_text_edit("a.md", "b.md", first);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(*m);
}

TEST_F(TextEditTest, ReaderStrictness) {
  struct Case {
    std::string json;
    std::string error;
  };
  std::vector<Case> cases = {
      {R"({"edited":"e"})", "missing field `baseline`"},
      {R"({"baseline":"b","edited":"e","edited":"f"})", "duplicate field `edited`"},
      {R"({"baseline":"b","edited":"e","identity":[1]})", "invalid length 1"},
      {R"({"baseline":"b","edited":"e","changes":[{"start":1,"end":2}]})", "missing field `text`"},
      {R"({"baseline":"b","edited":"e","changes":[3]})", "struct TextChange"},
      {R"("x")", "struct TextEdit"},
  };
  // The expected text need only occur somewhere in the message.
  for (const auto& c : cases) {
    auto r = text::parse_text_edit(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  // Changes are also accepted as arrays, here [1,2,"t"], but are written back as objects with
  // named keys, as the last check shows.
  auto ok = text::parse_text_edit(
      R"({"baseline":"b","edited":"e","identity":[7,42],"changes":[[1,2,"t"]],"changes_base":"cb"})");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->identity, (text::FileIdentity{7, 42}));
  ASSERT_TRUE(ok->changes.has_value());
  EXPECT_EQ((*ok->changes)[0].text, "t");
  auto round = text::to_json(*ok);
  ASSERT_TRUE(round.ok());
  auto again = text::parse_text_edit(*round);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *ok);
  EXPECT_NE(round->find(R"("changes":[{"start":1,"end":2,"text":"t"}],"changes_base":"cb","baseline_on_disk")"),
            std::string::npos);
}

TEST_F(TextEditTest, LocalFileOfAnEdit) {
  save("a.md", "", "x", true);
  TextEdit e = edit("a.md");
  auto none = j().text_edit_local_file("a.md", e);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  put_file("old.md", kFileId, 7, 42);
  // Set on the local copy alone: the lookup goes by the edit passed in, not by the stored row.
  e.file_id = kFileId;
  e.identity = text::FileIdentity{7, 42};
  auto one = j().text_edit_local_file("a.md", e);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->entry.path, "old.md");
  // The previous identity is enough by itself to find the record.
  e.identity.reset();
  e.previous_identity = text::FileIdentity{7, 42};
  EXPECT_TRUE(j().text_edit_local_file("a.md", e)->has_value());
  // Two records now share the file_id and the identity 7, 42, so the match is ambiguous and gives
  // none instead of a guess.
  put_file("twin.md", kFileId, 7, 42);
  auto two = j().text_edit_local_file("a.md", e);
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(two->has_value());
  // The record at the path itself wins when its file_id matches.
  put_file("a.md", kFileId, 1, 1);
  auto own = j().text_edit_local_file("a.md", e);
  ASSERT_TRUE(own.ok() && own->has_value());
  EXPECT_EQ((*own)->entry.path, "a.md");
}

TEST_F(TextEditTest, StoringTheIdentityUpdatesTheFileRecord) {
  put_file("a.md", kFileId, 1, 1);
  save("a.md", "", "x", true);
  // Reads the counter for file records, so the test can see that storing an identity advances it
  // by exactly one.
  auto files_clock = [&] {
    auto st = JournalInternal::connection(j()).prepare("SELECT value FROM change_clocks WHERE name='files'");
    EXPECT_TRUE(st.ok() && st->step().ok());
    return st->column_int64(0);
  };
  auto before = files_clock();
  ASSERT_TRUE(j().store_text_edit_identity("a.md", 7, 42, text::FileIdentity{1, 1}).ok());
  TextEdit e = edit("a.md");
  EXPECT_EQ(e.identity, (text::FileIdentity{7, 42}));
  EXPECT_EQ(e.previous_identity, (text::FileIdentity{1, 1}));
  auto f = j().file("a.md");
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ((*f)->entry.device, 7u);
  EXPECT_EQ((*f)->entry.inode, 42u);
  EXPECT_EQ(files_clock(), before + 1);
  // Passing no previous identity clears the stored one instead of keeping it.
  ASSERT_TRUE(j().store_text_edit_identity("a.md", 8, 43, std::nullopt).ok());
  EXPECT_FALSE(edit("a.md").previous_identity.has_value());
  // No pending edit: nothing happens.
  ASSERT_TRUE(j().store_text_edit_identity("none.md", 1, 2, std::nullopt).ok());
}

TEST_F(TextEditTest, ABrokenRowRollsTheMergeBack) {
  ASSERT_TRUE(JournalInternal::connection(j()).exec("INSERT INTO text_edits VALUES('a.md','{}')").ok());
  // Marked as from disk, which would replace a readable edit, yet the stored row is still parsed
  // first and its error stops the save.
  EditorSave s{nullptr, "", "x", std::nullopt, true};
  auto r = j().save_text_edit_at_revision("a.md", s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("missing field `baseline`"), std::string::npos);
  EXPECT_TRUE(JournalInternal::connection(j()).autocommit());
  EXPECT_EQ(raw("a.md"), "{}");
}
