// The journal's SQLite handles, owned: the connection, prepared statements
// and transactions, each closed, finalized or rolled back by its destructor.
// Errors are JournalError with SQLite's message; a write the disk had no
// room for is DiskFull, so the writer can make room and try again. Private
// to src/journal.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "journal/journal.h"

namespace kx71::journal_db {

struct DatabaseClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseClose>;

// A write the disk had no room for: the writer makes room and tries again.
class DiskFull : public JournalError {
 public:
  using JournalError::JournalError;
};

// Opened with `flags` (SQLITE_OPEN_*), a 5 s busy timeout and extended
// result codes. Throws JournalError naming `path`.
Database open_database(const std::filesystem::path& path, int flags);

void exec(sqlite3* db, const char* sql);

[[noreturn]] void throw_sqlite(sqlite3* db, const std::string& what);

// A prepared statement; binds are 1-based as in SQLite.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw_sqlite(db, "journal database");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
  Statement& bind(int i, const std::string& v) {
    return check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  Statement& bind(int i, const std::optional<std::string>& v) {
    return v ? bind(i, *v) : check(sqlite3_bind_null(stmt_, i));
  }

  // True while a row is there; false when done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite(db_, "journal database");
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::optional<std::string> text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    if (!p) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }

 private:
  Statement& check(int rc) {
    if (rc != SQLITE_OK) throw_sqlite(db_, "journal database");
    return *this;
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The first column of the first row of a query run to its end (so that no
// statement is left open inside a transaction).
std::optional<std::int64_t> query_integer(sqlite3* db, const char* sql);
std::optional<std::string> query_text(sqlite3* db, const char* sql);

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    exec(db_, "COMMIT");
    db_ = nullptr;
  }

 private:
  sqlite3* db_;
};

}  // namespace kx71::journal_db
