/*
 * Provides the journal's SQLite helpers: opening a connection, running SQL and reading one value,
 * with every failure turned into JournalError, or DiskFull when the disk is out of room.
 * query_integer and query_text prepare a Statement, step it once and take column 0, and the
 * statement is finalized when it goes out of scope.
 */
#include "journal/journal_database.h"

#include <system_error>

namespace kx71::journal_db {
namespace {

bool is_disk_full(sqlite3* db) {
  // Extended codes keep the primary code in their low 8 bits, so every SQLITE_FULL variant
  // matches; the system errno also catches "no space" reported another way.
  return (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_FULL ||
         sqlite3_system_errno(db) == static_cast<int>(std::errc::no_space_on_device);
}

}  // namespace

[[noreturn]] void throw_sqlite(sqlite3* db, const std::string& what) {
  const std::string text = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  if (db && is_disk_full(db)) throw DiskFull(text);
  throw JournalError(text);
}

Database open_database(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  // SQLite takes UTF-8 names on every platform (Windows' native form is UTF-16).
  const std::u8string name = path.u8string();
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is checked, so a handle SQLite hands back even on failure is still closed.
  Database db(raw);
  if (rc != SQLITE_OK) throw_sqlite(db.get(), "cannot open journal database " + path.string());
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = std::string("journal database: ") + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    if (is_disk_full(db)) throw DiskFull(text);
    throw JournalError(text);
  }
}

std::optional<std::int64_t> query_integer(sqlite3* db, const char* sql) {
  Statement s(db, sql);
  if (!s.step()) return std::nullopt;
  return s.integer(0);
}
std::optional<std::string> query_text(sqlite3* db, const char* sql) {
  Statement s(db, sql);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

}  // namespace kx71::journal_db
