/*
 * Exercises a note's local history on a real file system: where snapshots go, how they are named,
 * listed, read back, moved and pruned, and which permission bits they get. Tests write snapshots
 * with fixed times through the fixture's helpers, then check the resulting files, listings and
 * error texts. The pruning tests also fill a sync journal and a history database, because a
 * snapshot past the newest 50 goes only when an uploaded archive record matches its bytes. Order
 * matters there: snapshots are written first, then archived under their vault-relative path, then
 * pruned. Time zone and umask belong to the whole process, so scoped objects change them.
 */
#include "quillo/note_store/local_history.hpp"
#include "../note_store/internal.hpp"

#include <stdlib.h>
#include <time.h>

#include "notes_fixture.hpp"
#include "quillo/test_support/modes.hpp"
#include "quillo/history/history.hpp"
#include "quillo/note_store/note_store.hpp"
#include "../../libs/quillo-sync-client/src/journal_internal.hpp"

using namespace notes_test;
using quillo::test_support::write_file;
namespace note_store = quillo::note_store;
using quillo::journal::JournalInternal;
using note_store::HistoryTime;

namespace {

// 2025-03-01T09:30:12.250000000Z
const HistoryTime kT0 = HistoryTime(std::chrono::seconds(1740821412) + std::chrono::milliseconds(250));

// Sets the process time zone for one scope. The C library reads TZ from the environment, so a test
// that expects local time texts needs this to give the same result on each machine.
class ScopedTz {
 public:
  // The old value is copied before setenv, since the pointer from getenv may not survive a change
  // to the environment. tzset then makes the C library read the new zone.
  explicit ScopedTz(const char* tz) {
    const char* old = ::getenv("TZ");
    if (old) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ differs from an empty one, so the empty optional leads to unsetenv and not to
  // setting an empty string.
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The pruning's answer for one snapshot, asked as a pruning asks it: of a check for `vault`,
// with the snapshot read by its name from its own folder.
bool can_prune(const fs::path& vault, const fs::path& snapshot) {
  // A parent folder that cannot be opened also answers false, so an expected false does not by
  // itself prove that the check looked at the archive records.
  auto folder = quillo::fs::Folder::open_path(snapshot.parent_path());
  if (!folder) return false;
  // A new check is built on each call, so a test can change the journal or the database between
  // two calls without an earlier check's state playing a part.
  quillo::history::PruneCheck check(vault);
  return check.can_prune(snapshot, *folder);
}

// Adds history helpers to the notes fixture. They report failures with EXPECT and return an empty
// value, so a test goes on after a failed helper and must check sizes before it indexes.
class HistoryTest : public NotesTest {
 protected:
  // Gives a path only and creates no file. A snapshot takes its text as an argument, so many tests
  // never write the note itself.
  fs::path note(const std::string& rel = "Projects/plan.md") { return vault_ / rel; }
  fs::path snap(const fs::path& n, const std::string& text, HistoryTime at,
                std::optional<fs::path> vault = std::nullopt) {
    // Leaving out `vault`, or passing nullopt, means the fixture's vault here. A test that needs a
    // snapshot without a vault has to call snapshot_note_version_at directly.
    auto p = note_store::snapshot_note_version_at(n, text, vault ? vault : std::optional(vault_), at);
    EXPECT_TRUE(p.ok()) << p.error().to_string();
    return p.ok() ? *p : fs::path();
  }
  // The history entries of note `n`, newest first (none when the listing fails the test).
  std::vector<note_store::HistorySnapshotEntry> entries_newest_first(const fs::path& n) {
    auto entries = note_store::note_history_entries(n, vault_);
    EXPECT_TRUE(entries.ok()) << entries.error().to_string();
    if (!entries) return {};
    note_store::sort_history_entries_newest_first(*entries);
    // `*entries` is not a plain local name, so without std::move the vector would be copied on
    // return.
    return std::move(*entries);
  }
};

}  // namespace

TEST_F(HistoryTest, HistoryFolders) {
  const fs::path v = "/v";
  // The vault must match by whole path components: "/vx/plan.md" shares the letters of "/v" but
  // lies outside it. For a note outside the vault, or with no vault, the store sits beside the
  // note, and a bare "plan.md" gets a "./" in front.
  struct {
    fs::path note;
    std::optional<fs::path> vault;
    fs::path expected;
  } cases[] = {
      {"/v/Projects/plan.md", v, "/v/.quillo-history/Projects/plan.md"},
      {"/v/plan.md", fs::path("/v/"), "/v/.quillo-history/plan.md"},
      {"/w/plan.md", v, "/w/.quillo-history/plan.md"},
      {"/vx/plan.md", v, "/vx/.quillo-history/plan.md"},
      {"/v/Projects/plan.md", std::nullopt, "/v/Projects/.quillo-history/plan.md"},
      {"plan.md", std::nullopt, "./.quillo-history/plan.md"},
      {"/v/Projects", v, "/v/.quillo-history/Projects"},
  };
  // The function works on the spelling of the paths: the "/v" and "/w" folders need not exist for
  // these cases.
  for (const auto& c : cases)
    EXPECT_EQ(note_store::history_dir_for_note(c.note, c.vault), c.expected) << c.note;
  // The store's name must be a complete path component in exact case, so neither other capitals
  // nor a name that merely ends in it counts.
  EXPECT_TRUE(note_store::is_quillo_history_path("/v/.quillo-history/a.md/x.md"));
  EXPECT_FALSE(note_store::is_quillo_history_path("/v/.Quillo-History/a.md"));
  EXPECT_FALSE(note_store::is_quillo_history_path("/v/x.quillo-history"));
}

TEST_F(HistoryTest, ASnapshotHoldsTheExactBytesUnderItsStamp) {
  const fs::path n = note();
  // The mix of CR LF, a bare LF and a non-ASCII letter would show up any newline translation or
  // re-encoding on the way to disk.
  const fs::path s = snap(n, "line one\r\né\n", kT0);
  // The stamp is UTC with nine fraction digits, so the 250 ms of kT0 become ".250000000". The
  // note's own file name serves as the folder name.
  EXPECT_EQ(s, vault_ / ".quillo-history/Projects/plan.md/20250301T093012.250000000Z.md");
  EXPECT_EQ(read_file(s), "line one\r\né\n");
  // Only the snapshot remains: no temporary file.
  EXPECT_EQ(count_files(s.parent_path()), 1u);
  for (const auto& e : fs::directory_iterator(s.parent_path()))
    EXPECT_EQ(e.path().extension(), ".md");

  // Empty text is a version like any other: it gets a file and is listed as "0 B", not skipped.
  const fs::path empty = snap(vault_ / "e.md", "", kT0);
  auto listed = note_store::list_note_history_versions_at(vault_ / "e.md", vault_, kT0);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].size, "0 B");
  EXPECT_EQ(fs::file_size(empty), 0u);
}

// Equal stamps must not overwrite each other. The second and third snapshot get "-1" and "-2"
// before the extension.
TEST_F(HistoryTest, SnapshotsInOneNanosecondGetCollisionNames) {
  const fs::path n = note();
  const fs::path a = snap(n, "first", kT0);
  const fs::path b = snap(n, "second", kT0);
  const fs::path c = snap(n, "third", kT0);
  EXPECT_EQ(a.filename(), "20250301T093012.250000000Z.md");
  EXPECT_EQ(b.filename(), "20250301T093012.250000000Z-1.md");
  EXPECT_EQ(c.filename(), "20250301T093012.250000000Z-2.md");
  EXPECT_EQ(read_file(a), "first");
  EXPECT_EQ(read_file(b), "second");

  const auto entries = entries_newest_first(n);
  ASSERT_EQ(entries.size(), 3u);
  // With equal times the order shown fits descending file names: '.' sorts after '-', so "…Z.md"
  // comes before "…Z-2.md". The first snapshot written is thus listed first, and the suffix does
  // not mean newer here.
  EXPECT_EQ(entries[0].file_name, "20250301T093012.250000000Z.md");
  EXPECT_EQ(entries[1].file_name, "20250301T093012.250000000Z-2.md");
  for (const auto& e : entries) {
    // The collision suffix is not part of the id. All three entries share one id and one time, so
    // only the file name tells them apart.
    EXPECT_EQ(e.id, "20250301T093012.250000000Z");
    EXPECT_EQ(e.time, kT0);
  }
}

TEST_F(HistoryTest, EntriesSkipOtherFilesAndFallBackToTheModificationTime) {
  const fs::path n = note();
  const fs::path dir = note_store::history_dir_for_note(n, vault_);
  quillo::test_support::write_file(dir / "notes.md", "x");
  // This name holds no stamp, so the entry's time has to come from the file: 1000000000 s and 5 ns
  // after the epoch is 2001-09-09T01:46:40.000000005Z, the id expected below.
  quillo::test_support::set_mtime(dir / "notes.md", 1000000000, 5);
  // A stamp without a fraction is accepted, and its id is filled up to nine digits, so id and file
  // name differ here.
  quillo::test_support::write_file(dir / "20250301T093012Z.md", "whole seconds");
  quillo::test_support::write_file(dir / "upper.MD", "skipped");
  quillo::test_support::write_file(dir / "abc.tmp", "skipped");
  // A folder whose name ends in ".md" must be skipped too. Of the five items in the directory only
  // two are entries.
  fs::create_directories(dir / "folder.md");

  const auto entries = entries_newest_first(n);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "20250301T093012.000000000Z");
  EXPECT_EQ(entries[1].file_name, "notes.md");
  EXPECT_EQ(entries[1].id, "20010909T014640.000000005Z");
  EXPECT_EQ(entries[1].size, 1u);

  // A note that never had a snapshot has no history folder. Listing and pruning treat that as
  // success with nothing to do, not as an error.
  auto none = note_store::note_history_entries(vault_ / "never.md", vault_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(note_store::prune_note_history(vault_ / "never.md", vault_).ok());
}

TEST_F(HistoryTest, SizeTexts) {
  // The unit is chosen before rounding: 1048575 bytes are one short of a megabyte, so they stay in
  // KB, and 1023.999 rounds to "1024.0 KB". Below 1024 the text is the plain byte count.
  struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},
               {1536, "1.5 KB"},     {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
               {5u << 20, "5.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(note_store::history_size_text(c.bytes), c.text) << c.bytes;
}

TEST_F(HistoryTest, DisplayAndRelativeTimes) {
  // In POSIX TZ strings the sign is what must be added to local time to reach UTC, so "-2" lies
  // east. 09:30 UTC therefore shows as 11:30 AM.
  ScopedTz tz("XST-2");  // two hours east of UTC
  EXPECT_EQ(note_store::history_display_time(kT0), "Sat, Mar 1, 2025 11:30 AM");
  EXPECT_EQ(note_store::history_display_time(kT0 + std::chrono::hours(3)), "Sat, Mar 1, 2025 2:30 PM");
  // The values sit on both sides of each limit. Units are cut, not rounded: 3599 s is 59 minutes
  // and 86399 s is 23 hours. "yesterday" means 24 to under 48 elapsed hours, whatever the calendar
  // day, and from 172800 s the full date is used. A version from the future, as with a clock set
  // back, reads "just now".
  struct {
    long seconds;
    std::string text;
  } cases[] = {{-5, "just now"},
               {0, "just now"},
               {59, "just now"},
               {60, "a minute ago"},
               {119, "a minute ago"},
               {120, "2 minutes ago"},
               {3599, "59 minutes ago"},
               {3600, "an hour ago"},
               {7200, "2 hours ago"},
               {86399, "23 hours ago"},
               {86400, "yesterday"},
               {172799, "yesterday"},
               {172800, "Sat, Mar 1, 2025 11:30 AM"}};
  for (const auto& c : cases)
    EXPECT_EQ(note_store::history_relative_time(kT0, kT0 + std::chrono::seconds(c.seconds)), c.text)
        << c.seconds;
}

TEST_F(HistoryTest, ListingIsNewestFirstWithTexts) {
  ScopedTz tz("UTC0");
  const fs::path n = note();
  snap(n, std::string(1536, 'a'), kT0);
  snap(n, "new", kT0 + std::chrono::minutes(5));
  // Without a stamp in its name this file is dated by its modification time, the real present.
  // That is later than the fixed times, so it takes index 0 and the two snapshots are checked at 1
  // and 2.
  quillo::test_support::write_file(note_store::history_dir_for_note(n, vault_) / "zz.md", "");
  ::unsetenv("TZ_UNUSED");
  auto listed = note_store::list_note_history_versions_at(n, vault_, kT0 + std::chrono::minutes(10));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(fs::path((*listed)[1].path).filename(), "20250301T093512.250000000Z.md");
  // The time of asking is fixed at kT0 plus 10 minutes, and this snapshot was made at plus 5, so
  // the difference is 5 minutes.
  EXPECT_EQ((*listed)[1].relative_time, "5 minutes ago");
  EXPECT_EQ((*listed)[1].size, "3 B");
  EXPECT_EQ((*listed)[2].display_time, "Sat, Mar 1, 2025 9:30 AM");
  EXPECT_EQ((*listed)[2].relative_time, "10 minutes ago");
  EXPECT_EQ((*listed)[2].size, "1.5 KB");
}

TEST_F(HistoryTest, FiftyOneSnapshotsArePrunedOnlyWithPermission) {
  const fs::path n = note();
  const fs::path dir = note_store::history_dir_for_note(n, vault_);
  // Starts from an empty history and writes 51 versions one second apart, one more than is kept.
  // Returns the path of "v0", the only one past the limit.
  auto make = [&](std::optional<fs::path> vault) {
    // Without this a second run would meet the same stamps and add "-1" names to the old files,
    // and the counts would be wrong.
    fs::remove_all(note_store::history_dir_for_note(n, vault));
    fs::path oldest;
    for (int i = 0; i < 51; ++i) {
      // Calls the library directly, because `snap` would replace an absent vault with the
      // fixture's one.
      auto p = note_store::snapshot_note_version_at(n, "v" + std::to_string(i), vault,
                                               kT0 + std::chrono::seconds(i));
      EXPECT_TRUE(p.ok());
      if (i == 0) oldest = *p;
    }
    return oldest;
  };
  // Without a vault nothing is removed; with one, nothing without the app's archive.
  make(std::nullopt);
  // Without a vault the history lies beside the note, in a different folder from `dir`, so the two
  // runs do not mix.
  EXPECT_EQ(count_files(note_store::history_dir_for_note(n, std::nullopt)), 51u);
  make(vault_);
  EXPECT_EQ(count_files(dir), 51u);

  // The oldest is archived: the next prune removes it, and only it.
  journal();
  const fs::path oldest = make(vault_);
  // Archive records are keyed by the path relative to the vault with forward slashes.
  const std::string rel = fs::relative(oldest, vault_).generic_string();
  // The hash has to be of the snapshot's own bytes, "v0" for index 0. The last argument is the
  // uploaded flag.
  archive(rel, manifest_json(quillo::filesystem::hash("v0")), 1);
  ASSERT_TRUE(note_store::prune_note_history(n, vault_).ok());
  EXPECT_EQ(count_files(dir), 50u);
  EXPECT_FALSE(fs::exists(oldest));

  // Uploaded 0 keeps it.
  {
    auto db = history_db();
    ASSERT_TRUE(db.exec("UPDATE archives SET uploaded=0").ok());
  }
  // Writing the same text at the same time gives the same path and hash as the existing archive
  // record, so the uploaded flag is all that differs from the run before.
  const fs::path again = make(vault_);
  ASSERT_TRUE(note_store::prune_note_history(n, vault_).ok());
  EXPECT_TRUE(fs::exists(again));
  EXPECT_EQ(count_files(dir), 51u);
}

// One pruning asks about every snapshot past the kept ones: each archived one goes, one whose
// archive holds other bytes stays.
TEST_F(HistoryTest, APruningRemovesEveryArchivedSnapshotPastTheKept) {
  const fs::path n = note();
  const fs::path dir = note_store::history_dir_for_note(n, vault_);
  std::vector<fs::path> made;
  for (int i = 0; i < 54; ++i) {
    // Nothing is archived yet: none goes.
    auto p = note_store::snapshot_note_version_at(n, "v" + std::to_string(i), vault_, kT0 + std::chrono::seconds(i));
    ASSERT_TRUE(p.ok());
    made.push_back(*p);
  }
  // 54 versions with 50 kept leave four candidates, v0 to v3.
  ASSERT_EQ(count_files(dir), 54u);
  journal();
  for (int i = 0; i < 3; ++i)
    archive(fs::relative(made[i], vault_).generic_string(), manifest_json(quillo::filesystem::hash("v" + std::to_string(i))), 1);
  // The record for v3 has the right path but the hash of other bytes, so it must not count as an
  // archive of this snapshot.
  archive(fs::relative(made[3], vault_).generic_string(), manifest_json(quillo::filesystem::hash("not v3")), 1);
  ASSERT_TRUE(note_store::prune_note_history(n, vault_).ok());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(made[i])) << i;
  EXPECT_TRUE(fs::exists(made[3]));
  // 54 less the three that were archived. v3 stays although it is past the limit, so a history can
  // hold more than 50 files.
  EXPECT_EQ(count_files(dir), 51u);
}

// The save's own snapshot prunes too, from the listing the save took to find the newest one.
TEST_F(HistoryTest, ASavePrunesWhatItsSnapshotPushesPastTheKept) {
  const fs::path n = note();
  const fs::path dir = note_store::history_dir_for_note(n, vault_);
  fs::path oldest;
  for (int i = 0; i < 51; ++i) {
    auto p = note_store::snapshot_note_version_at(n, "v" + std::to_string(i), vault_, kT0 + std::chrono::seconds(i));
    ASSERT_TRUE(p.ok());
    if (i == 0) oldest = *p;
  }
  journal();
  archive(fs::relative(oldest, vault_).generic_string(), manifest_json(quillo::filesystem::hash("v0")), 1);
  // The file on disk must hold exactly the text given as expected in the next call, or the save
  // would not count the note as unchanged.
  quillo::test_support::write_file(n, "current");
  ASSERT_TRUE(note_store::save_note_if_unchanged(n, "current", "next", vault_).ok());
  EXPECT_FALSE(fs::exists(oldest));
  // The save's snapshot makes 52 files, so v0 and v1 are past the limit. Only v0 is archived,
  // which leaves 51.
  EXPECT_EQ(count_files(dir), 51u);
  // "current" has 7 bytes. The save stamps with the real clock, later than the fixed times, so its
  // snapshot comes first.
  EXPECT_EQ(entries_newest_first(n).front().size, 7u);  // the save's snapshot of "current"
}

// Meets the conditions for pruning one at a time and expects false until the last one holds. Later
// parts break one condition again and expect false once more.
TEST_F(HistoryTest, PrunePermission) {
  const fs::path n = note();
  const fs::path s = snap(n, "archived", kT0);
  const std::string rel = fs::relative(s, vault_).generic_string();
  const std::string good = manifest_json(quillo::filesystem::hash("archived"));

  // Never set up for sync: false, and the state folder exists with mode 0700.
  EXPECT_FALSE(can_prune(vault_, s));
  EXPECT_EQ(fs::status(state()).permissions() & fs::perms::all, fs::perms::owner_all);

  {
    auto j = journal(false);
    EXPECT_FALSE(can_prune(vault_, s));  // no configuration row
    ASSERT_TRUE(j.set_text("configuration", config_json(false)).ok());
    EXPECT_FALSE(can_prune(vault_, s));  // lacks device_name
    ASSERT_TRUE(j.set_text("configuration", config_json()).ok());
  }
  EXPECT_FALSE(can_prune(vault_, s));  // no history database

  // The record is right in path and hash but not uploaded, so the flag alone holds the answer at
  // false until the update below.
  archive(rel, good, 0);
  EXPECT_FALSE(can_prune(vault_, s));
  {
    auto db = history_db();
    ASSERT_TRUE(db.exec("UPDATE archives SET uploaded=1").ok());
  }
  EXPECT_TRUE(can_prune(vault_, s));
  // The snapshot and the vault must belong together: another vault's folder or a path outside the
  // vault gets no permission, even with the same relative path.
  EXPECT_FALSE(can_prune(outside_, s));
  EXPECT_FALSE(can_prune(vault_, outside_ / rel));

  // Each manifest differs from the good one in a single respect: a key that is not expected, a
  // hash one byte short of 32, or the hash of other text. Reading is strict, so an unknown key is
  // enough for a no.
  struct {
    const char* name;
    std::string manifest;
  } bad[] = {
      {"unknown key", manifest_json(quillo::filesystem::hash("archived"), 32, R"(,"extra":1)")},
      {"31 hash bytes", manifest_json(quillo::filesystem::hash("archived"), 31)},
      {"other content", manifest_json(quillo::filesystem::hash("other"))},
  };
  for (const auto& b : bad) {
    auto db = history_db();
    // No WHERE clause is needed, as this test has archived a single snapshot.
    auto st = db.prepare("UPDATE archives SET manifest=?1");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, b.manifest).ok());
    ASSERT_TRUE(st->run().ok());
    EXPECT_FALSE(can_prune(vault_, s)) << b.name;
  }
  {
    auto db = history_db();
    auto st = db.prepare("UPDATE archives SET manifest=?1");
    ASSERT_TRUE(st.ok() && st->bind_text(1, good).ok() && st->run().ok());
  }
  // With the good manifest back the answer is true again, which shows that the refusals in the
  // loop came from the manifests and not from some lasting change.
  EXPECT_TRUE(can_prune(vault_, s));
  // The file's present bytes are hashed at each check, so a snapshot changed after its upload is
  // kept, whatever the record says.
  quillo::test_support::write_file(s, "edited after archiving");
  EXPECT_FALSE(can_prune(vault_, s));

  // Only the regular file under the snapshot's name is hashed: a link there to a copy of the
  // archived text, or a FIFO (no writer will come), is never pruned, and the FIFO holds nothing up.
  quillo::test_support::write_file(vault_ / "copy.md", "archived");
  fs::remove(s);
  fs::create_symlink(vault_ / "copy.md", s);
  EXPECT_FALSE(can_prune(vault_, s));
  fs::remove(s);
  ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0);
  EXPECT_FALSE(can_prune(vault_, s));
}

TEST_F(HistoryTest, ALockedJournalAnswersFalseQuickly) {
  const fs::path s = snap(note(), "archived", kT0);
  // `j` stays open through the whole test, since its connection holds the lock. The true answer
  // before the lock shows that an open journal alone does not stop the check.
  auto j = journal();
  archive(fs::relative(s, vault_).generic_string(),
          manifest_json(quillo::filesystem::hash("archived")), 1);
  EXPECT_TRUE(can_prune(vault_, s));
  // An exclusive lock blocks even readers of a rollback journal; WAL readers are never blocked.
  ASSERT_TRUE(JournalInternal::connection(j).exec("PRAGMA journal_mode=DELETE").ok());
  ASSERT_TRUE(JournalInternal::connection(j).exec("PRAGMA locking_mode=EXCLUSIVE").ok());
  // BEGIN EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first access.
  // The update after it writes the same values back, so the data stays as it was.
  ASSERT_TRUE(JournalInternal::connection(j).exec("BEGIN EXCLUSIVE").ok());
  ASSERT_TRUE(JournalInternal::connection(j).exec("UPDATE meta SET value=value").ok());
  EXPECT_FALSE(can_prune(vault_, s));
  ASSERT_TRUE(JournalInternal::connection(j).exec("ROLLBACK").ok());
}

TEST_F(HistoryTest, ReadingAVersion) {
  const fs::path n = note();
  const fs::path s = snap(n, "old text", kT0);
  auto text = note_store::read_note_history_version(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "old text");
  // Two ways lead to the same file: a full path, or the note plus a bare file name that is looked
  // up in the note's history folder.
  auto named = note_store::read_note_history_version_named(n, s.filename().string(), vault_);
  ASSERT_TRUE(named.ok()) << named.error().to_string();
  EXPECT_EQ(*named, "old text");

  quillo::test_support::write_file(vault_ / "plain.md", "x");
  // This is a readable markdown file, so only its place outside a history folder can be the reason
  // for the refusal. The next case is the reverse: the right place, the wrong extension.
  auto outside = note_store::read_note_history_version(vault_ / "plain.md");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "History snapshot is outside Quillo's local history store.");
  quillo::test_support::write_file(s.parent_path() / "x.txt", "x");
  auto not_md = note_store::read_note_history_version(s.parent_path() / "x.txt");
  ASSERT_FALSE(not_md.ok());
  EXPECT_EQ(not_md.error().message(), "History snapshot is not a markdown snapshot.");
}

// The path of a version must lead to a real snapshot inside the history store: links that
// lead out are refused however the path is spelled.
TEST_F(HistoryTest, ReadingStaysInsideTheHistoryStore) {
  const fs::path n = note();
  const fs::path dir = note_store::history_dir_for_note(n, vault_);
  fs::create_directories(dir);
  quillo::test_support::write_file(outside_ / "secret.md", "secret");
  // One link has a perfectly formed snapshot name and the other does not, so neither form of name
  // may get around the check of where the link leads.
  fs::create_symlink(outside_ / "secret.md", dir / "20250301T093012.250000000Z.md");
  fs::create_symlink(outside_ / "secret.md", dir / "link.md");

  const std::string outside_msg = "History snapshot is outside Quillo's local history store.";
  // The last path climbs from the note's history folder through "Projects", the store and the
  // vault to the folder above. It spells out the store's name on the way, so a search of the text
  // alone would accept it.
  for (const fs::path& p : {dir / "20250301T093012.250000000Z.md", dir / "link.md",
                            dir / ".." / ".." / ".." / ".." / "outside" / ".quillo-history.md"}) {
    for (std::optional<fs::path> vault : {std::optional<fs::path>(), std::optional(vault_)}) {
      auto r = note_store::read_note_history_version(p, vault);
      EXPECT_FALSE(r.ok()) << p;
      // The exact message is required only where the path leads to something. For one that leads
      // nowhere, failing is enough.
      if (!r.ok() && fs::exists(p)) {
        EXPECT_EQ(r.error().message(), outside_msg) << p;
      }
    }
  }

  // A store that is itself a link out of the vault.
  const fs::path other = vault_ / "b.md";
  fs::create_directories(outside_ / "store" / "b.md");
  // The file really exists behind the link with a valid name, so the refusal below cannot be a
  // plain "not found".
  quillo::test_support::write_file(outside_ / "store" / "b.md" / "20250301T093012.250000000Z.md", "out");
  // The real store has to move away first, as the link takes its name.
  fs::rename(vault_ / ".quillo-history", home_.dir() / "moved-store");
  fs::create_symlink(outside_ / "store", vault_ / ".quillo-history");
  auto r = note_store::read_note_history_version_named(other, "20250301T093012.250000000Z.md", vault_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), outside_msg);

  // The store is still the link out of the vault at this point, yet the message is about the name:
  // the name is checked first. A backslash is refused too, although it is an ordinary character in
  // POSIX file names.
  for (const char* bad : {"", ".", "..", "../plan.md", "a/b.md", "a\\b.md", "/etc/passwd"}) {
    auto b = note_store::read_note_history_version_named(n, bad, vault_);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error().message(), "History snapshot name must be a plain file name.") << bad;
  }
}

TEST_F(HistoryTest, MovingCarriesTheHistoryAlong) {
  const fs::path a = vault_ / "a.md", b = vault_ / "Sub" / "b.md";
  const fs::path s = snap(a, "a text", kT0);
  // Neither note exists as a file here; only the history moves. The target's folder "Sub" is not
  // yet in the store and has to be made on the way.
  note_store::rename_history_for_item(a, b, vault_);
  EXPECT_FALSE(fs::exists(s));
  EXPECT_EQ(read_file(note_store::history_dir_for_note(b, vault_) / s.filename()), "a text");

  // A target that has its own history: both stay where they are.
  const fs::path c = vault_ / "c.md";
  const fs::path sc = snap(c, "c text", kT0);
  // Both histories hold a snapshot with the same stamp, so merging them would clash. The call
  // changes nothing instead, and both texts can still be read.
  note_store::rename_history_for_item(b, c, vault_);
  EXPECT_TRUE(fs::exists(note_store::history_dir_for_note(b, vault_) / s.filename()));
  EXPECT_EQ(read_file(sc), "c text");
  EXPECT_EQ(count_files(note_store::history_dir_for_note(c, vault_)), 1u);

  // A folder carries the histories of its notes.
  note_store::rename_history_for_item(vault_ / "Sub", vault_ / "Moved", vault_);
  EXPECT_TRUE(fs::exists(note_store::history_dir_for_note(vault_ / "Moved" / "b.md", vault_) / s.filename()));
}

TEST_F(HistoryTest, SnapshotRefusals) {
  auto refused = note_store::snapshot_note_history(vault_ / ".quillo-history" / "a.md" / "x.md", "t", vault_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Refusing to snapshot note history into note history.");

  // A history store that links out of the vault is never written.
  fs::create_symlink(outside_, vault_ / ".quillo-history");
  auto out = note_store::snapshot_note_history(vault_ / "a.md", "t", vault_);
  EXPECT_FALSE(out.ok());
  EXPECT_TRUE(fs::is_empty(outside_));

  // Nor one that links elsewhere inside the vault: snapshots land only in the store's own
  // folders, where listing and reading look, never among the notes.
  fs::remove(vault_ / ".quillo-history");
  fs::create_directories(vault_ / "Notes");
  fs::create_directory_symlink(vault_ / "Notes", vault_ / ".quillo-history");
  auto in = note_store::snapshot_note_history(vault_ / "a.md", "t", vault_);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().message(),
            "Refusing to write outside the vault: " + (vault_ / ".quillo-history" / "a.md").string());
  EXPECT_TRUE(fs::is_empty(vault_ / "Notes"));
}

TEST_F(HistoryTest, TheHistoryDatabaseIsNamedFromTheParsedVaultId) {
  const fs::path s = snap(note(), "archived", kT0);
  archive(fs::relative(s, vault_).generic_string(),
          manifest_json(quillo::filesystem::hash("archived")), 1);
  auto j = journal();
  std::string braced = config_json();
  // 36 is the length of a hyphenated UUID without braces. The new text spells the id with braces
  // and capitals, while the database was made before under the fixture's spelling. The check finds
  // it only if the name comes from the parsed id and not from the raw text.
  braced.replace(braced.find(kVaultId), 36, "{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  ASSERT_TRUE(j.set_text("configuration", braced).ok());
  EXPECT_TRUE(can_prune(vault_, s));
}

// A copy of a note is never more readable than the note: snapshots take the note's bits, folders
// the store makes are the owner's alone, whatever the umask.
TEST_F(HistoryTest, SnapshotsTakeTheNotesBitsAndTheStoresFoldersAreTheOwners) {
  using quillo::test_support::mode_of;
  struct Case {
    mode_t umask, note_mode;
  };
  // Umask 077 would cut 0644 down to 0600, and 0277 would cut 0600 to 0400, so the bits must be
  // set explicitly after creation. Umask 0 shows the other side: a 0600 note must not get a wider
  // copy.
  const Case cases[] = {{022, 0600}, {022, 0640}, {0, 0600}, {077, 0644}, {0277, 0600}};
  int n = 0;
  for (const Case& c : cases) {
    // The trace prints both numbers in decimal, so umask 022 appears as 18 and mode 0644 as 420.
    SCOPED_TRACE("umask " + std::to_string(c.umask) + ", note " + std::to_string(c.note_mode));
    quillo::test_support::ScopedUmask mask(c.umask);
    // A new folder for each case makes the store create its subfolders under that case's umask.
    // The vault's ".quillo-history" itself is made only in the first case.
    const std::string folder = "Private" + std::to_string(n++);
    fs::create_directories(vault_ / folder);
    // Under umask 0277 the new folder has no write bit for its owner, so the note could not be
    // created in it without this.
    fs::permissions(vault_ / folder, fs::perms::owner_all);
    const fs::path p = vault_ / folder / "n.md";
    write_file(p, "one");
    // Set explicitly, because the mode the file was created with also went through the umask.
    fs::permissions(p, static_cast<fs::perms>(c.note_mode));

    // The save's snapshot of the text it replaces.
    ASSERT_TRUE(note_store::save_note_if_unchanged(p, "one", "two", vault_).ok());
    auto saved = entries_newest_first(p);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(read_file(saved[0].path), "one");
    EXPECT_EQ(mode_of(saved[0].path), c.note_mode);
    // The delete tool's snapshot.
    auto kept = note_store::snapshot_note_history(p, "two", vault_);
    ASSERT_TRUE(kept.ok()) << kept.error().to_string();
    EXPECT_EQ(mode_of(*kept), c.note_mode);
    for (const fs::path& dir : {vault_ / ".quillo-history", vault_ / ".quillo-history" / folder,
                                vault_ / ".quillo-history" / folder / "n.md"})
      EXPECT_EQ(mode_of(dir), 0700u) << dir;

    // Beside a note saved without a vault.
    const fs::path loose = outside_ / folder / "n.md";
    fs::create_directories(loose.parent_path());
    fs::permissions(loose.parent_path(), fs::perms::owner_all);
    write_file(loose, "one");
    fs::permissions(loose, static_cast<fs::perms>(c.note_mode));
    ASSERT_TRUE(note_store::save_note_if_unchanged(loose, "one", "two", std::nullopt).ok());
    auto beside = note_store::note_history_entries(loose, std::nullopt);
    ASSERT_TRUE(beside.ok());
    ASSERT_EQ(beside->size(), 1u);
    EXPECT_EQ(mode_of((*beside)[0].path), c.note_mode);
    EXPECT_EQ(mode_of(outside_ / folder / ".quillo-history"), 0700u);
    EXPECT_EQ(mode_of(outside_ / folder / ".quillo-history" / "n.md"), 0700u);

    // A move into a new folder makes the folders its history needs the owner's too.
    note_store::rename_history_for_item(p, vault_ / ("Moved" + folder) / "Deep" / "n.md", vault_);
    EXPECT_EQ(mode_of(vault_ / ".quillo-history" / ("Moved" + folder)), 0700u);
    EXPECT_EQ(mode_of(vault_ / ".quillo-history" / ("Moved" + folder) / "Deep"), 0700u);
  }
}

// A note that is not a regular file where it is named gives a private copy.
TEST_F(HistoryTest, ASnapshotOfANoteThatIsNotThereIsPrivate) {
  // With umask 0 nothing is masked away, so the 0600 below has to come from the snapshot code
  // itself.
  quillo::test_support::ScopedUmask mask(0);
  auto kept = note_store::snapshot_note_history(vault_ / "gone.md", "text", vault_);
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_EQ(quillo::test_support::mode_of(*kept), 0600u);
  // The pipe really has mode 0666 under this umask. A copy with 0600 shows that bits are taken
  // only from a regular file, and that the call does not wait on the pipe.
  ASSERT_EQ(::mkfifo((vault_ / "pipe.md").c_str(), 0666), 0);
  kept = note_store::snapshot_note_history(vault_ / "pipe.md", "text", vault_);
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_EQ(quillo::test_support::mode_of(*kept), 0600u);
}
