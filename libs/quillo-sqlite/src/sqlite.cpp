/*
 * Wraps SQLite handles so that they are released by destructors and failures come back as Status
 * or Result values. A Connection prepares Statements, either handed to the caller or kept in its
 * own cache, and a statement is then bound, stepped and read column by column. Errors take their
 * text from the connection, so they are built right after the failing call. Transaction runs its
 * BEGIN, COMMIT and ROLLBACK through the same Connection, which must stay at the same address
 * while the transaction is open.
 */
#include "quillo/sqlite/sqlite.hpp"

#include <sqlite3.h>

namespace quillo::sqlite {

namespace {

// The connection's message describes its most recent failed call, so call this before using the
// connection again. Without a connection, only the general text for the code is available.
Error db_error(sqlite3* db, int rc) {
  if (db) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(rc));
}

}  // namespace

// ---- Statement

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

// The old statement is finalised before the new one is taken over. The self-check matters because
// otherwise the statement would be finalised and then kept.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return db_error(db_, rc);
}

// The length is passed explicitly, so a text with a NUL inside is stored whole.
Status Statement::bind_text(int index, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

Status Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Status Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A zero-length blob still binds a blob, not NULL.
  static const char empty = 0;
  // SQLite binds NULL when the data pointer is null, so an empty blob is given the address of a
  // real byte.
  return check(sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_error(db_, rc);
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return std::move(r).error();
    if (!*r) return {};
  }
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool Statement::column_is_text(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

std::optional<std::string> Statement::column_text(int column) const {
  // The type is read before the text, because SQLite leaves a column's type undefined after a
  // conversion.
  if (column_is_null(column)) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // The byte count comes after column_text, so it measures the UTF-8 form that call produced.
  int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string_view Statement::column_blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  // NULL and a zero-length blob both give an empty view; column_is_null tells them apart.
  if (!p || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values, so without this call a reused statement would run with
  // old parameters.
  sqlite3_clear_bindings(stmt_);
}

// ---- Connection

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. SQLite usually provides
    // a handle even when opening fails, and it still has to be closed.
    Error e = db_error(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The old statements and connection are released first, before their handles are overwritten.
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.clear();  // finalise statements before the connection
  // The v2 close tolerates statements that callers still hold: SQLite frees the connection once
  // the last of them is finalised.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return db_error(db_, rc);
  }
  // Ownership is taken before the checks below, so their early returns finalise the statement.
  Statement s(db_, stmt);
  // SQLite reports success with no statement for text that is blank or only a comment.
  if (!stmt) return Error("empty SQL statement");
  // The tail starts after the first statement. For "SELECT 1; SELECT 2" the scan meets the second
  // S and refuses, while "SELECT 1; " passes. A trailing comment is refused too.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p)
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';')
      return Error("more than one SQL statement");
  return s;
}

Result<Statement*> Connection::cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      // splice relinks the node at the front without moving the Statement, so its address stays
      // the same.
      cache_.splice(cache_.begin(), cache_, it);
      Statement& s = cache_.front().second;
      s.reset();
      return &s;
    }
  }
  auto st = prepare(sql);
  if (!st.ok()) return std::move(st).error();
  // The key is an owned copy, as the caller's text may be temporary. The new entry goes in before
  // the trim, so the trim drops the oldest entry and not the one being returned.
  cache_.emplace_front(std::string(sql), std::move(*st));
  while (cache_.size() > kCacheCapacity) cache_.pop_back();
  return &cache_.front().second;
}

Status Connection::exec(std::string_view sql) {
  auto st = prepare(sql);
  if (!st.ok()) return std::move(st).error();
  return st->run();
}

Status Connection::exec_script(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error e(message ? std::string(message) : std::string(sqlite3_errstr(rc)));
  // SQLite allocated the message, so it is freed here after being copied; freeing null does
  // nothing.
  sqlite3_free(message);
  return e;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---- Transaction

Result<Transaction> Transaction::begin(Connection& db) {
  QUILLO_TRY(db.exec("BEGIN IMMEDIATE"));
  // The object exists only once BEGIN has succeeded. A BEGIN refused inside an open transaction
  // therefore does not roll back the outer one.
  return Transaction(&db);
}

Result<Transaction> Transaction::begin_deferred(Connection& db) {
  QUILLO_TRY(db.exec("BEGIN DEFERRED"));
  return Transaction(&db);
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  // SQLite ends the transaction itself after some errors, and a ROLLBACK would then fail, hence
  // the autocommit check. Clearing the pointer makes later calls do nothing.
  if (db_ && !db_->autocommit()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

Status Transaction::commit() {
  if (!db_) return Error("the transaction has ended");
  Status s = db_->exec("COMMIT");
  // A failed COMMIT, for example on a busy database, can leave the transaction open. The status is
  // already held in s, so the rollback does not replace its error.
  if (!s.ok()) {
    rollback();
    return s;
  }
  db_ = nullptr;
  return {};
}

}  // namespace quillo::sqlite
