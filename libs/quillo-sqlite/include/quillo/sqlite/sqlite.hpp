#pragma once
// A small RAII layer over SQLite: connections, prepared statements with numbered parameters, a
// per-connection statement cache and immediate transactions that roll back unless committed.

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillo/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillo::sqlite {

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Texts are copied by SQLite.
  Status bind_text(int index, std::string_view text);
  Status bind_int64(int index, std::int64_t value);
  Status bind_null(int index);
  Status bind_optional_text(int index, const std::optional<std::string>& text);
  // Bytes are copied by SQLite.
  Status bind_blob(int index, const void* data, std::size_t size);

  // Runs one step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();

  // Column readers for the current row, numbered from 0.
  bool column_is_null(int column) const;
  bool column_is_text(int column) const;
  // None when the value is NULL; any other value as SQLite converts it to text.
  std::optional<std::string> column_text(int column) const;
  std::int64_t column_int64(int column) const;
  // The value's bytes (a text's UTF-8, a blob's content; empty for NULL), valid until the next
  // step, reset or column read of this statement.
  std::string_view column_blob(int column) const;

  // Clears the last run and the bound values, ready for the next use.
  void reset();

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a (cached) statement when the scope ends, so that it holds no read snapshot open.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& s) : s_(s) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() { s_.reset(); }

 private:
  Statement& s_;
};

class Connection {
 public:
  // The SQLITE_OPEN_* flags.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Status set_busy_timeout(int milliseconds);

  // A fresh statement. SQL with more than one statement, or trailing text, is refused.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache (prepared on first use, least recently used
  // dropped beyond the capacity); reset and unbound, ready to bind. Valid until the next
  // cached() call.
  Result<Statement*> cached(std::string_view sql);
  // Prepares and runs one statement that takes no parameters.
  Status exec(std::string_view sql);
  // Runs a script of statements without parameters, one after another, stopping at the first
  // failure.
  Status exec_script(const std::string& sql);

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True when no transaction is open.
  bool autocommit() const;

  sqlite3* handle() const { return db_; }

  static constexpr std::size_t kCacheCapacity = 16;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  // Most recently used first.
  std::list<std::pair<std::string, Statement>> cache_;
};

// BEGIN IMMEDIATE (or BEGIN DEFERRED) on construction via begin(); rolls back in the destructor when the connection
// is still inside a transaction and commit() did not succeed (a rollback failure is ignored).
class Transaction {
 public:
  static Result<Transaction> begin(Connection& db);
  static Result<Transaction> begin_deferred(Connection& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // COMMIT; on failure the transaction is rolled back and the commit's error returned.
  Status commit();

 private:
  explicit Transaction(Connection* db) : db_(db) {}
  void rollback();
  Connection* db_;
};

}  // namespace quillo::sqlite
