/*
 * Exercises the SQLite layer against a real database file in a temporary folder. The fixture opens
 * connections to one shared file and creates the table, so a test can use two connections that
 * compete for the lock. The tests check results through plain queries and through SQLite's own
 * list of open statements, not only through returned statuses.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "quillo/sqlite/sqlite.hpp"
#include "quillo/test_support/temp.hpp"

namespace sqlite = quillo::sqlite;

namespace {

class SqliteTest : public ::testing::Test {
 protected:
  quillo::test_support::TempDir base_{"qsql"};
  sqlite::Connection open() {
    // Every call uses the same file, and IF NOT EXISTS lets a second connection open it after the
    // first has created the table.
    auto db = sqlite::Connection::open(base_ / "t.sqlite3",
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY, v TEXT NOT NULL)").ok());
    return std::move(*db);
  }
  static std::int64_t count(sqlite::Connection& db) {
    auto st = db.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(st.ok() && st->step().ok());
    return st->column_int64(0);
  }
  // Walks SQLite's list of statements that are not yet finalised, so it counts statements held by
  // callers as well as cached ones.
  static int live_statements(sqlite::Connection& db) {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s;
         s = sqlite3_next_stmt(db.handle(), s))
      ++n;
    return n;
  }
};

}  // namespace

TEST_F(SqliteTest, BoundParametersAreNeverSql) {
  auto db = open();
  auto ins = db.prepare("INSERT INTO t(k,v) VALUES(?1,?2)");
  ASSERT_TRUE(ins.ok());
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(ins->bind_text(1, hostile).ok());
  // The explicit length keeps all three bytes; built from the bare literal, the string would end
  // at the NUL.
  ASSERT_TRUE(ins->bind_text(2, std::string("a\0b", 3)).ok());
  ASSERT_TRUE(ins->run().ok());
  auto sel = db.prepare("SELECT v FROM t WHERE k=?1");
  ASSERT_TRUE(sel->bind_text(1, hostile).ok());
  auto row = sel->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(sel->column_text(0), std::string("a\0b", 3));
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2").ok());
  EXPECT_FALSE(db.prepare("SELEC 1").ok());
}

TEST_F(SqliteTest, TransactionsRollBackUnlessCommitted) {
  auto db = open();
  {
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    EXPECT_FALSE(db.autocommit());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES('a','1')").ok());
    // The duplicate key undoes only this INSERT and leaves the transaction open. The first row is
    // removed when tx goes out of scope, so the count below is 0.
    EXPECT_FALSE(db.exec("INSERT INTO t VALUES('a','2')").ok());  // a failing step
  }
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(count(db), 0);
  {
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES('b','1')").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(count(db), 1);
}

TEST_F(SqliteTest, ImmediateTransactionWaitsThenReportsBusy) {
  auto a = open();
  auto b = open();
  // With no waiting time the second BEGIN IMMEDIATE fails at once while the first connection holds
  // the write lock.
  ASSERT_TRUE(b.set_busy_timeout(0).ok());
  auto tx = sqlite::Transaction::begin(a);
  ASSERT_TRUE(tx.ok());
  auto other = sqlite::Transaction::begin(b);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().to_string(), "database is locked");
}

TEST_F(SqliteTest, StatementCacheKeepsSixteen) {
  auto db = open();
  for (int i = 0; i < 20; ++i) {
    auto st = db.cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->step().ok());
    EXPECT_EQ((*st)->column_int64(0), i);
  }
  // Twenty different texts were prepared and the four oldest, 0 to 3, were dropped and finalised.
  EXPECT_EQ(live_statements(db), 16);
  // A hit comes back reset and unbound.
  auto st = db.cached("SELECT ?1");
  ASSERT_TRUE((*st)->bind_int64(1, 5).ok());
  ASSERT_TRUE((*st)->step().ok());
  auto again = db.cached("SELECT ?1");
  // The same pointer shows that this was a cache hit and not a second prepare.
  ASSERT_EQ(*again, *st);
  ASSERT_TRUE((*again)->step().ok());
  // The earlier value 5 is gone, and SQLite reads an unbound parameter as NULL.
  EXPECT_TRUE((*again)->column_is_null(0));
}
