/*
 * Opens real journal databases in a temporary folder and checks what opening builds and what the
 * schema then does by itself. Much of the checking is raw SQL on the journal's own connection, so
 * triggers, indexes and foreign keys are seen as SQLite holds them. The change clocks in
 * change_clocks are the state many tests follow: a write goes in, a trigger moves a clock, and the
 * test compares the number. Tests about reopening close the first journal at the end of an inner
 * block, change the file or its rows, and open the folder again.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "quillo/journal/journal.hpp"
#include "../src/journal_internal.hpp"
#include "quillo/test_support/home_fixture.hpp"
#include "quillo/test_support/outcome.hpp"

using quillo::journal::Journal;
using quillo::journal::JournalInternal;
using quillo::test_support::HomeFixture;
using quillo::test_support::outcome_is;
namespace journal = quillo::journal;

namespace {

// The vault id is upper case in braces and the device id has a urn:uuid: prefix, so reading this
// also tests those spellings. There is no conflict_resolution, which leaves that field to its
// default.
const char* kConfig =
    R"({"server_url":"https://s","vault_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}",)"
    R"("device_id":"urn:uuid:11111111-2222-4333-8444-555555555555","device_name":"d",)"
    R"("paused":false,"exclusions":["x"],"root_device":1,"root_inode":2})";

class JournalTest : public HomeFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because folder_ is built from base_.
    HomeFixture::SetUp();
    folder_ = base_ / "state";
    std::filesystem::create_directories(folder_);
  }

  Journal open() {
    auto j = Journal::open(folder_);
    EXPECT_TRUE(j.ok()) << j.error().to_string();
    return std::move(*j);
  }

  // A failed ASSERT leaves only this helper, so the calling test carries on after the failure is
  // reported.
  static void exec(Journal& j, const std::string& sql) {
    auto s = JournalInternal::connection(j).exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.error().to_string();
  }

  static std::int64_t scalar(Journal& j, const std::string& sql) {
    auto st = JournalInternal::connection(j).prepare(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok()) return -1;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return st->column_int64(0);
  }

  // Turns each row into one string with its columns joined by a bar, so a whole result can be
  // compared with a list of literals. A row of 'a' and SQL NULL becomes "a|NULL".
  static std::vector<std::string> strings(Journal& j, const std::string& sql) {
    auto st = JournalInternal::connection(j).prepare(sql);
    EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().to_string());
    std::vector<std::string> out;
    if (!st.ok()) return out;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row.ok()) << sql;
      // The loop ends both when the rows run out and when a step fails, so an error cannot make it
      // spin.
      if (!row.ok() || !*row) break;
      std::string line;
      for (int c = 0; c < sqlite3_column_count(st->handle()); ++c) {
        if (c) line += '|';
        line += st->column_text(c).value_or("NULL");
      }
      out.push_back(line);
    }
    return out;
  }

  static std::int64_t clock(Journal& j, const std::string& name) {
    // A fresh database already has a row at 0 for each clock, so an unknown name finds no row and
    // fails inside scalar.
    return scalar(j, "SELECT value FROM change_clocks WHERE name='" + name + "'");
  }

  std::filesystem::path folder_;
};

}  // namespace

TEST_F(JournalTest, FreshSchemaMatchesTheLayout) {
  auto j = open();
  for (const char* sub : {"objects", "staging", "recovery"})
    EXPECT_TRUE(std::filesystem::is_directory(folder_ / sub)) << sub;
  struct stat st;
  ASSERT_EQ(::stat((folder_ / "journal.sqlite3").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Columns as name:type:notnull:pk, in order.
  const std::map<std::string, std::string> tables = {
      {"text_edits", "path:TEXT:0:1 value:TEXT:1:0"},
      {"text_migrations", "revision_id:TEXT:0:1 base_revision:TEXT:1:0"},
      {"uploaded_objects", "id:TEXT:0:1 hash:BLOB:1:0 size:INTEGER:1:0"},
      {"mobile_trash", "id:TEXT:0:1 value:TEXT:1:0"},
      {"mobile_deletions", "path:TEXT:0:1 revision:TEXT:0:0"},
      {"meta", "key:TEXT:0:1 value:TEXT:1:0"},
      {"control_objects", "id:TEXT:0:1 value:TEXT:1:0"},
      {"rosters", "version:INTEGER:0:1 value:TEXT:1:0"},
      {"log_checkpoints", "sequence:INTEGER:0:1 hash:TEXT:1:0"},
      {"verified_metadata", "id:TEXT:0:1 file_id:TEXT:1:0 sequence:INTEGER:1:0 hash:TEXT:1:0"},
      {"revisions",
       "id:TEXT:0:1 file_id:TEXT:1:0 value:TEXT:1:0 manifest:TEXT:1:0 uploaded:INTEGER:1:0 "
       "sequence:INTEGER:0:0"},
      {"note_images", "revision_id:TEXT:0:1 targets:TEXT:1:0"},
      {"text_projections", "revision_id:TEXT:0:1 hash:TEXT:1:0"},
      {"parents", "revision_id:TEXT:1:1 parent_id:TEXT:1:2"},
      {"replacements", "old_id:TEXT:0:1 new_id:TEXT:1:0"},
      {"files", "path:TEXT:0:1 value:TEXT:1:0"},
      {"applying", "path:TEXT:0:1 value:TEXT:1:0"},
      {"change_clocks", "name:TEXT:0:1 value:INTEGER:1:0"},
      {"head_changes", "file_id:TEXT:0:1 clock:INTEGER:1:0"},
      {"object_refs", "id:TEXT:1:1 value:TEXT:1:2"},
  };
  // SQLite sorts these names by bytes, as std::map does with its keys, so the two lists can be
  // compared directly. A table SQLite adds for itself, such as sqlite_sequence, would make the
  // comparison fail too.
  auto names = strings(j, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  std::vector<std::string> expected;
  for (const auto& [name, _] : tables) expected.push_back(name);
  EXPECT_EQ(names, expected);
  for (const auto& [name, columns] : tables) {
    std::string got;
    // The word notnull is an SQL keyword and has to be quoted as a column name. The pk column is
    // the 1-based place within the primary key, so the 1 and 2 in parents describe a two-column
    // key.
    for (const auto& row : strings(j, "SELECT name,type,\"notnull\",pk FROM pragma_table_info('" +
                                          name + "')")) {
      std::string r = row;
      // A row such as "path|TEXT|0|1" becomes "path:TEXT:0:1", the spelling used in the table
      // above.
      for (auto& c : r)
        if (c == '|') c = ':';
      got += (got.empty() ? "" : " ") + r;
    }
    EXPECT_EQ(got, columns) << name;
  }
  // There is no wildcard after ROWID, so the stored statement has to end with this clause.
  EXPECT_EQ(scalar(j, "SELECT count(*) FROM sqlite_master WHERE name='object_refs' AND "
                      "sql LIKE '%WITHOUT ROWID'"),
            1);
  // Origin u picks the index behind a UNIQUE constraint. The primary key takes the first automatic
  // index, which is why this one ends in 2.
  EXPECT_EQ(strings(j, "SELECT name FROM pragma_index_list('verified_metadata') WHERE \"unique\"=1 "
                       "AND origin='u'"),
            std::vector<std::string>{"sqlite_autoindex_verified_metadata_2"});

  // Index name -> table and key columns (expressions show as -2 / NULL in index_xinfo).
  const std::map<std::string, std::string> indexes = {
      {"metadata_file", "verified_metadata:file_id"},
      {"revision_file", "revisions:file_id"},
      {"revision_pending", "revisions:uploaded"},
      {"revision_unconfirmed", "revisions:uploaded,sequence"},
      {"revision_directory_path", "revisions:<expr>,id"},
      {"parent_id", "parents:parent_id"},
      {"files_file_id", "files:<expr>,path"},
      {"files_revision_id", "files:<expr>"},
      {"files_conflict", "files:path"},
      {"head_changes_clock", "head_changes:clock"},
  };
  // The automatic indexes behind primary keys and UNIQUE constraints are left out. They are
  // covered by the checks above.
  auto index_rows = strings(j,
                            "SELECT name,tbl_name FROM sqlite_master WHERE type='index' AND "
                            "name NOT LIKE 'sqlite_autoindex_%' ORDER BY name");
  // Index names are unique in a database, so equal counts together with finding each name in the
  // map prove that the two sets are the same.
  ASSERT_EQ(index_rows.size(), indexes.size());
  for (const auto& row : index_rows) {
    auto name = row.substr(0, row.find('|'));
    std::string keys = row.substr(row.find('|') + 1) + ":";
    bool first = true;
    // Besides the key columns, index_xinfo lists the extra columns SQLite stores to find the row,
    // and key=1 leaves those out. An expression has no name, so revision_directory_path comes out
    // as "revisions:<expr>,id".
    for (const auto& k : strings(j, "SELECT coalesce(name,'<expr>') FROM pragma_index_xinfo('" +
                                        name + "') WHERE key=1 ORDER BY seqno")) {
      keys += (first ? "" : ",") + k;
      first = false;
    }
    // The name is checked first because at() throws for a key that is not in the map.
    ASSERT_TRUE(indexes.count(name)) << name;
    EXPECT_EQ(keys, indexes.at(name)) << name;
  }
  auto sql_of = [&](const std::string& name) {
    return strings(j, "SELECT sql FROM sqlite_master WHERE name='" + name + "'").at(0);
  };
  EXPECT_NE(sql_of("revision_pending").find("WHERE uploaded=0"), std::string::npos);
  EXPECT_NE(sql_of("revision_unconfirmed").find("WHERE uploaded=1 AND sequence IS NULL"),
            std::string::npos);
  EXPECT_NE(sql_of("revision_directory_path")
                .find("json_extract(manifest,'$.path'), id) WHERE uploaded!=2 AND "
                      "json_extract(manifest,'$.kind')='directory'"),
            std::string::npos);
  EXPECT_NE(sql_of("files_file_id").find("json_extract(value,'$.file_id'), path"),
            std::string::npos);
  EXPECT_NE(sql_of("files_revision_id").find("json_extract(value,'$.revision_id')"),
            std::string::npos);
  EXPECT_NE(sql_of("files_conflict").find("WHERE json_extract(value,'$.conflict')=1"),
            std::string::npos);

  // Foreign keys: table, from, to, on delete.
  EXPECT_EQ(strings(j, "SELECT \"table\",\"from\",\"to\",on_delete FROM pragma_foreign_key_list('note_images')"),
            std::vector<std::string>{"revisions|revision_id|id|CASCADE"});
  EXPECT_EQ(strings(j, "SELECT \"table\",\"from\",\"to\",on_delete FROM pragma_foreign_key_list('text_projections')"),
            std::vector<std::string>{"revisions|revision_id|id|CASCADE"});
  // Only revision_id refers to revisions. The parent_id column has no foreign key, so a revision
  // may name a parent that has no row here, and NO ACTION keeps a revision from being deleted
  // while its parent rows exist.
  EXPECT_EQ(strings(j, "SELECT \"table\",\"from\",\"to\",on_delete FROM pragma_foreign_key_list('parents')"),
            std::vector<std::string>{"revisions|revision_id|id|NO ACTION"});

  // Ordering by rowid lists the triggers as they were created, so this fixes their order as well
  // as their names.
  EXPECT_EQ(strings(j, "SELECT name||'|'||tbl_name FROM sqlite_master WHERE type='trigger' ORDER BY rowid"),
            (std::vector<std::string>{
                "heads_revision_insert|revisions", "heads_revision_update|revisions",
                "heads_revision_delete|revisions", "heads_parent_insert|parents",
                "heads_parent_update|parents", "heads_parent_delete|parents",
                "clock_files_insert|files", "clock_files_update|files",
                "clock_files_delete|files", "clock_applying_insert|applying",
                "clock_applying_update|applying", "clock_applying_delete|applying",
                "clock_text_edits_insert|text_edits", "clock_text_edits_update|text_edits",
                "clock_text_edits_delete|text_edits", "clock_snapshot_insert|meta",
                "clock_snapshot_update|meta", "clock_snapshot_delete|meta",
                "object_refs_revision_insert|revisions"}));

  EXPECT_EQ(strings(j, "SELECT name,value FROM change_clocks ORDER BY name"),
            (std::vector<std::string>{"accepted_snapshot|0", "applying|0", "files|0", "heads|0",
                                      "text_edits|0"}));
  EXPECT_EQ(scalar(j, "SELECT count(*) FROM object_refs"), 0);
  // With no revisions the fill has nothing to add, but its flag is set all the same, so later
  // openings skip it.
  EXPECT_EQ(strings(j, "SELECT key,value FROM meta"),
            std::vector<std::string>{"object_refs_filled|true"});
  EXPECT_EQ(strings(j, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The value 2 is FULL.
  EXPECT_EQ(scalar(j, "PRAGMA synchronous"), 2);
  // This setting belongs to the connection, unlike the WAL mode, which is kept in the database
  // file. SQLite normally leaves it off, so each open has to turn it on for the constraints to
  // work.
  EXPECT_EQ(scalar(j, "PRAGMA foreign_keys"), 1);
}

TEST_F(JournalTest, ReopeningChangesNothingAndRestoresTheMode) {
  {
    auto j = open();
    // The insert fires two kinds of trigger: one moves the heads clock to 1 and the other adds a
    // reference for o1.
    exec(j, "INSERT INTO revisions VALUES('r1','f1','{\"objects\":[{\"id\":\"o1\"}]}','{}',0,NULL)");
    exec(j, "DELETE FROM object_refs");  // a fill would bring the row back
  }
  ASSERT_EQ(::chmod((folder_ / "journal.sqlite3").c_str(), 0644), 0);
  // This lambda is called at once and is itself a reopening. Its journal is closed on return,
  // before the next one opens.
  auto schema_before = [&] {
    auto j = open();
    return strings(j, "SELECT type,name,sql FROM sqlite_master ORDER BY name");
  }();
  auto j = open();
  EXPECT_EQ(strings(j, "SELECT type,name,sql FROM sqlite_master ORDER BY name"), schema_before);
  // The clock still stands at the 1 from the single insert, so reopening neither resets it nor
  // touches revisions.
  EXPECT_EQ(clock(j, "heads"), 1);
  EXPECT_EQ(scalar(j, "SELECT count(*) FROM object_refs"), 0);
  struct stat st;
  ASSERT_EQ(::stat((folder_ / "journal.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link in the database's place is not opened, and what it names keeps its mode: the mode is set
// on the database file itself, never by name.
TEST_F(JournalTest, ALinkInTheDatabasesPlaceIsRefusedAndItsTargetKeepsItsMode) {
  const std::filesystem::path target = folder_.parent_path() / "elsewhere.sqlite3";
  {
    std::filesystem::create_directories(folder_);
    // The target is created by SQLite, so the refusal below comes from the link and not from
    // contents that cannot be read.
    auto db = quillo::sqlite::Connection::open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
  }
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  std::filesystem::create_symlink(target, folder_ / "journal.sqlite3");
  EXPECT_FALSE(quillo::journal::Journal::open(folder_).ok());
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Here lstat looks at the link itself and shows that opening did not replace it with a real
  // file.
  ASSERT_EQ(::lstat((folder_ / "journal.sqlite3").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(JournalTest, ObjectRefsAreFilledOnceFromExistingRevisions) {
  {
    auto j = open();
    // A database from before the object references existed.
    exec(j, "DROP TRIGGER object_refs_revision_insert");
    // The trigger went first because it writes to this table, and the inserts below would fail if
    // it were still there.
    exec(j, "DROP TABLE object_refs");
    // This removes the object_refs_filled flag, so the next open takes the fill as not yet done.
    exec(j, "DELETE FROM meta");
    exec(j, R"(INSERT INTO revisions VALUES('r1','f1','{"objects":[{"id":"a","n":1},{"id":"b"},{"n":2}]}','{}',0,NULL))");
    exec(j, R"(INSERT INTO revisions VALUES('r2','f2','{"objects":[{"id":"a","n":1}]}','{}',0,NULL))");
  }
  {
    auto j = open();
    // Four elements give two rows: the one without an id is skipped, and the two equal "a"
    // elements fall together because the key is id and value. The same id with another value would
    // be a second row.
    EXPECT_EQ(strings(j, "SELECT id,value FROM object_refs ORDER BY id"),
              (std::vector<std::string>{R"(a|{"id":"a","n":1})", R"(b|{"id":"b"})"}));
    EXPECT_EQ(strings(j, "SELECT value FROM meta WHERE key='object_refs_filled'"),
              std::vector<std::string>{"true"});
    // The trigger keeps the table current from now on; an element without an id adds nothing.
    exec(j, R"(INSERT INTO revisions VALUES('r3','f3','{"objects":[{"id":"c"},{"id":"d"},{"id":"e"},{"x":1}]}','{}',0,NULL))");
    // The 2 filled rows and the 3 new ids make 5.
    EXPECT_EQ(scalar(j, "SELECT count(*) FROM object_refs"), 5);
    // A flag of false asks for the fill again, just as a missing flag does.
    exec(j, "UPDATE meta SET value='false' WHERE key='object_refs_filled'");
  }
  auto j = open();
  EXPECT_EQ(scalar(j, "SELECT count(*) FROM object_refs"), 5);  // filled again, no duplicates
  auto flag = j.get<bool>("object_refs_filled");
  ASSERT_TRUE(flag.ok());
  EXPECT_EQ(*flag, std::optional<bool>(true));
}

// The text 1 is valid JSON but a number. It is not read as true or false, and the open fails
// instead of guessing whether to fill.
TEST_F(JournalTest, ABadFillFlagFailsTheOpen) {
  { auto j = open(); exec(j, "UPDATE meta SET value='1' WHERE key='object_refs_filled'"); }
  auto j = Journal::open(folder_);
  ASSERT_FALSE(j.ok());
  EXPECT_NE(j.error().to_string().find("expected a boolean"), std::string::npos)
      << j.error().to_string();
}

TEST_F(JournalTest, ClockTriggersCountRows) {
  auto j = open();
  for (std::string table : {"files", "applying", "text_edits"}) {
    SCOPED_TRACE(table);
    // The triggers run once for each row and not once for each statement, so this single insert of
    // three rows moves the clock by 3. Each clock has the same name as its table.
    exec(j, "INSERT INTO " + table + " VALUES('a','1'),('b','1'),('c','1')");
    EXPECT_EQ(clock(j, table), 3);
    exec(j, "UPDATE " + table + " SET value='2'");
    EXPECT_EQ(clock(j, table), 6);
    // A statement that matches no row leaves the clock where it was.
    exec(j, "UPDATE " + table + " SET value='3' WHERE path='none'");
    EXPECT_EQ(clock(j, table), 6);
    exec(j, "DELETE FROM " + table + " WHERE path='a'");
    EXPECT_EQ(clock(j, table), 7);
  }
  EXPECT_EQ(clock(j, "heads"), 0);
  // The triggers on meta look at the key, and accepted_snapshot is the one that has a clock.
  ASSERT_TRUE(j.set_text("accepted_snapshot", "1").ok());
  EXPECT_EQ(clock(j, "accepted_snapshot"), 1);
  // Overwriting an existing key moves the clock by one, not by two as a counted delete and insert
  // would.
  ASSERT_TRUE(j.set_text("accepted_snapshot", "2").ok());
  EXPECT_EQ(clock(j, "accepted_snapshot"), 2);
  // Writing and deleting other keys in the same table must leave the clock at 2.
  ASSERT_TRUE(j.set("other", true).ok());
  ASSERT_TRUE(j.set("object_refs_filled", true).ok());
  exec(j, "DELETE FROM meta WHERE key='other'");
  EXPECT_EQ(clock(j, "accepted_snapshot"), 2);
  exec(j, "DELETE FROM meta WHERE key='accepted_snapshot'");
  EXPECT_EQ(clock(j, "accepted_snapshot"), 3);
}

TEST_F(JournalTest, HeadTriggersMarkFiles) {
  auto j = open();
  exec(j, "INSERT INTO revisions VALUES('p','fp','{}','{}',0,NULL)");
  exec(j, "INSERT INTO revisions VALUES('r','fr','{}','{}',0,NULL)");
  EXPECT_EQ(clock(j, "heads"), 2);
  // A new link concerns both ends: the heads clock goes to 3, and the child's file fr and the
  // parent's file fp are both marked with 3. Each file has one row, so the marks 1 and 2 from the
  // inserts are overwritten.
  exec(j, "INSERT INTO parents VALUES('r','p')");
  EXPECT_EQ(clock(j, "heads"), 3);
  EXPECT_EQ(strings(j, "SELECT file_id,clock FROM head_changes ORDER BY file_id"),
            (std::vector<std::string>{"fp|3", "fr|3"}));
  exec(j, "INSERT INTO revisions VALUES('q','fq','{}','{}',0,NULL)");
  EXPECT_EQ(clock(j, "heads"), 4);
  // Changing r also marks the file of its parent p, so fr and fp move to 5 while fq, which has no
  // link to r, stays at 4.
  exec(j, "UPDATE revisions SET uploaded=1 WHERE id='r'");
  EXPECT_EQ(clock(j, "heads"), 5);
  EXPECT_EQ(strings(j, "SELECT file_id,clock FROM head_changes ORDER BY file_id"),
            (std::vector<std::string>{"fp|5", "fq|4", "fr|5"}));
  // Each change in turn: the heads clock after it, and the file it marks at that clock (if any).
  struct Step {
    const char* sql;
    std::int64_t heads;
    const char* marks;
  } steps[] = {
      // Writing back the same values is no change.
      {"UPDATE revisions SET uploaded=1, file_id='fr', sequence=NULL WHERE id='r'", 5, nullptr},
      // From NULL to a value counts.
      {"UPDATE revisions SET sequence=7 WHERE id='q'", 6, nullptr},
      // A parent without a revision row contributes nothing, but the clock still moves.
      {"INSERT INTO parents VALUES('q','ghost')", 7, "fq"},
      {"UPDATE parents SET parent_id='p' WHERE revision_id='q'", 8, "fp"},
      {"DELETE FROM parents WHERE revision_id='q'", 9, nullptr},
      {"DELETE FROM revisions WHERE id='q'", 10, "fq"},
  };
  // The steps build on one database and must keep their order, taking the clock from 5 to 10. The
  // parent row of q is deleted before q itself, since the foreign key would refuse the other
  // order. Where marks is null, only the clock is checked.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    exec(j, step.sql);
    EXPECT_EQ(clock(j, "heads"), step.heads);
    if (step.marks) {
      EXPECT_EQ(scalar(j, std::string("SELECT clock FROM head_changes WHERE file_id='") + step.marks + "'"),
                step.heads);
    }
  }
}

TEST_F(JournalTest, ForeignKeys) {
  auto j = open();
  exec(j, "INSERT INTO revisions VALUES('r','f','{}','{}',0,NULL)");
  exec(j, "INSERT INTO revisions VALUES('c','f','{}','{}',0,NULL)");
  exec(j, "INSERT INTO note_images VALUES('r','[]')");
  exec(j, "INSERT INTO text_projections VALUES('r','h')");
  // Nothing in parents belongs to r, so the delete goes through and takes the rows in note_images
  // and text_projections with it.
  exec(j, "DELETE FROM revisions WHERE id='r'");
  EXPECT_EQ(scalar(j, "SELECT count(*) FROM note_images"), 0);
  EXPECT_EQ(scalar(j, "SELECT count(*) FROM text_projections"), 0);
  // The parent x is not a stored revision, and the insert is still accepted.
  exec(j, "INSERT INTO parents VALUES('c','x')");
  // This bypasses the exec helper, which would report the expected refusal as a test failure.
  auto refused = JournalInternal::connection(j).exec("DELETE FROM revisions WHERE id='c'");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_EQ(scalar(j, "SELECT count(*) FROM revisions WHERE id='c'"), 1);
}

TEST_F(JournalTest, MetaValues) {
  auto j = open();
  // A key that was never set reads as success with no value, so callers can tell it from a value
  // that cannot be parsed.
  auto none = j.get<bool>("missing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Values are read as JSON, where whitespace after the value is allowed, while a bare word such
  // as yes is an error.
  ASSERT_TRUE(j.set_text("spaced", "true ").ok());
  auto spaced = j.get<bool>("spaced");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(*spaced, std::optional<bool>(true));
  ASSERT_TRUE(j.set_text("word", "yes").ok());
  EXPECT_FALSE(j.get<bool>("word").ok());
  ASSERT_TRUE(j.set("flag", false).ok());
  EXPECT_EQ(strings(j, "SELECT value FROM meta WHERE key='flag'"), std::vector<std::string>{"false"});
}

TEST_F(JournalTest, DeviceIdentifierFromTheConfiguration) {
  auto j = open();
  // Without a configuration the device id is absent, not an error.
  auto none = j.device_id();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(j.set_text("configuration", kConfig).ok());
  auto id = j.device_id();
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  // Ids are printed in plain lower case whatever spelling was stored. The vault id in the history
  // database name below follows the same rule.
  EXPECT_EQ((*id)->to_string(), "11111111-2222-4333-8444-555555555555");
  auto config = j.get<journal::Configuration>("configuration");
  ASSERT_TRUE(config.ok());
  // The stored text does not mention this field, so the value is the default.
  EXPECT_EQ((*config)->conflict_resolution, journal::ConflictResolution::AutomaticallyMerge);
  EXPECT_EQ(journal::history_database_name((*config)->vault_id),
            "history-67e55044-10b1-426f-9247-bb680e5fe0c8.sqlite3");

  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  std::string base = kConfig;
  // Dropping the closing brace lets each case add its own fields and close the object again.
  base.pop_back();
  // The cases cover fields that may be null or left unread, a variant given as a string or as an
  // object with one key, and refusals for missing, repeated, unknown and wrongly typed input. The
  // number 4294967296 is one more than a 32-bit unsigned integer can hold.
  std::vector<Case> cases = {
      {R"({"vault_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_name":"d","paused":false,"exclusions":[],"root_device":1,"root_inode":2})",
       "missing field `server_url`"},
      {base + R"(,"conflict_resolution":"create_conflict_file","root_volume_uuid":null,"note_limit":5})", ""},
      {base + R"(,"conflict_resolution":{"create_conflict_file":null}})", ""},
      {base + R"(,"conflict_resolution":"merge"})", "unknown variant `merge`"},
      {base + R"(,"conflict_resolution":1})", "variant identifier"},
      {base + R"(,"paused":true})", "duplicate field `paused`"},
      {base + R"(,"note_limit":4294967296})", "u32"},
      {"[\"s\"]", "struct Configuration"},
      {"7", "struct Configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Storing text does not check it, so a bad configuration shows up only when it is read. The
    // device id lookup rejects faults in other fields too, not just in device_id.
    ASSERT_TRUE(j.set_text("configuration", c.json).ok());
    EXPECT_TRUE(outcome_is(j.device_id(), c.error));
  }
}

TEST_F(JournalTest, FileRecords) {
  auto j = open();
  auto none = j.file("a.md");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The numbers 2, 3, 4 and 5 all differ, so two fields swapped on writing would show in the JSON
  // below.
  journal::LocalFile f{*quillo::sync::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                       *quillo::sync::Uuid::parse("11111111-2222-4333-8444-555555555555"),
                       {"a.md", false, "ab", 2, 3, 4, 5},
                       true};
  auto json = journal::to_json(f);
  EXPECT_EQ(json,
            R"({"file_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","revision_id":"11111111-2222-4333-8444-555555555555",)"
            R"("entry":{"path":"a.md","directory":false,"hash":"ab","size":2,"modified":3,"inode":4,"device":5},"conflict":true})");
  // The row is written with plain SQL, so j.file is tested against the JSON text itself.
  auto st = JournalInternal::connection(j).prepare("INSERT INTO files VALUES(?1,?2)");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->bind_text(1, "a.md").ok());
  ASSERT_TRUE(st->bind_text(2, json).ok());
  ASSERT_TRUE(st->run().ok());
  auto got = j.file("a.md");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // Reading the text back must give an equal record, which ties to_json and the reader to the same
  // field names.
  EXPECT_EQ(**got, f);
  // This record has everything but the conflict field. A missing field is an error and is not
  // taken as false.
  exec(j, R"(INSERT INTO files VALUES('b.md','{"file_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","revision_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","entry":{"path":"b.md","directory":false,"hash":"","size":0,"modified":0,"inode":1,"device":1}}'))");
  auto bad = j.file("b.md");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("missing field `conflict`"), std::string::npos);
}

TEST_F(JournalTest, OpenFailsWhenTheFolderCannotHoldIt) {
  // A file where the folders should be.
  std::filesystem::remove_all(folder_);
  // SetUp has already made the folder, so it had to be removed before a file could take its name.
  // Subfolders cannot be created beneath a file.
  write_file(folder_, "x");
  EXPECT_FALSE(Journal::open(folder_).ok());
}

TEST_F(JournalTest, ACorruptDatabaseFailsWithSqlitesError) {
  // A file this long without the SQLite header is refused when it is first read, and the message
  // must reach the caller with nothing added.
  write_file(folder_ / "journal.sqlite3", std::string(4096, 'x'));
  auto j = Journal::open(folder_);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().to_string(), "file is not a database");
}
