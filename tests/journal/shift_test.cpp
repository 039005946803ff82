// The shift's figures: what Journal::shift counts over a period, against
// plain SQL over the same rows, the connection changes it keeps, and a
// journal of the first version opening with its defect area filled in.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/check_record_json.h"
#include "journal/journal.h"
#include "journal/journal_support.h"

namespace kx71 {
namespace {

using namespace std::chrono_literals;
using testing::sample_record;
using testing::TempFolder;

const WallTime kFrom = WallTime{std::chrono::seconds{1756281600}};  // a whole hour

// Builds a record from sample_record whose run time is exactly `took`, since the end is the start
// plus `took`, and whose defect_pixels are the given value. For example, a start of kFrom with
// took of 3000ms gives a check of 3 seconds.
CheckRecord record_at(WallTime started, CheckOutcome outcome, std::chrono::milliseconds took,
                      std::int64_t defect_pixels) {
  CheckRecord r = sample_record(outcome, started);
  r.ended_at = started + took;
  r.defect_pixels = defect_pixels;
  return r;
}

// One number from the journal's database, asked straight of SQLite.
std::int64_t sql_count(const std::filesystem::path& folder, const std::string& sql) {
  sqlite3* db = nullptr;
  // The database is opened read-only, so the cross-check cannot change the rows that
  // Journal::shift is being compared against.
  sqlite3_open_v2((folder / "journal.sqlite3").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  // -1 is kept when the statement fails to prepare or gives no row. A SUM over no rows still gives
  // a row holding NULL, which sqlite3_column_int64 reads as 0.
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    value = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return value;
}

// sqlite3_exec runs every semicolon-separated statement in `sql` in turn. The error text is copied
// before sqlite3_free, and the connection is closed before ASSERT_EQ, because ASSERT_EQ returns
// early from this function on failure.
void run_sql(const std::filesystem::path& folder, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((folder / "journal.sqlite3").string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The period is half-open, from kFrom up to but not including kFrom + 2h, so the rows at -1s and
// at 2h fall outside it. With 30-minute intervals, the rows at 0s, 10min and 29min59s go to
// interval 0, the rows at 30min and 45min to interval 1, none to interval 2, and the row at 2h-1s
// to interval 3. That makes 3 + 2 + 0 + 1 = 6 checks.
TEST(Shift, CountsEachIntervalAsSqlOverTheRowsDoes) {
  TempFolder dir;
  struct Case {
    std::chrono::seconds after;  // from kFrom
    CheckOutcome outcome;
    std::chrono::milliseconds took;
    std::int64_t defect_pixels;
  };
  const Case cases[] = {
      {-1s, CheckOutcome::boxes, 9000ms, 7},          // just before the period: not counted
      {0s, CheckOutcome::boxes, 3000ms, 100},         // its first instant: counted
      {10min, CheckOutcome::no_defects, 1000ms, 0},
      {29min + 59s, CheckOutcome::below_threshold, 2000ms, 950},
      {30min, CheckOutcome::error, 500ms, 0},         // the second interval
      {45min, CheckOutcome::boxes, 6000ms, 300},
      {2h - 1s, CheckOutcome::none_boxed, 4000ms, 3350},  // the last interval
      {2h, CheckOutcome::boxes, 9000ms, 11},          // the period's end: not counted
  };
  {
    Journal journal(dir.path());
    for (const Case& c : cases) journal.submit(record_at(kFrom + c.after, c.outcome, c.took, c.defect_pixels));
    // The rows must be written before shift and the direct SQL read them.
    journal.flush();

    const ShiftFigures f = journal.shift(kFrom, kFrom + 2h, 30min);
    ASSERT_EQ(f.intervals.size(), 4u);
    EXPECT_EQ(f.checks, 6);
    const std::int64_t per_interval[] = {3, 2, 0, 1};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(f.intervals[i].checks, per_interval[i]) << "interval " << i;
      // Each interval starts a whole multiple of the interval length after `from`. Interval 2
      // starts at kFrom + 60min.
      EXPECT_EQ(f.intervals[i].start, kFrom + 30min * i) << "interval " << i;
    }
    EXPECT_EQ(f.outcomes[static_cast<int>(CheckOutcome::boxes)], 2);
    EXPECT_EQ(f.outcomes[static_cast<int>(CheckOutcome::error)], 1);
    EXPECT_EQ(f.intervals[0].outcomes[static_cast<int>(CheckOutcome::below_threshold)], 1);
    EXPECT_EQ(f.checks_with_boxes, 2);
    EXPECT_EQ(f.boxes, 6);  // the sample's three boxes, twice
    EXPECT_EQ(f.defect_pixels, 100 + 950 + 300 + 3350);
    EXPECT_EQ(f.intervals[1].defect_pixels, 300);
    // Times 0.5 1 2 3 4 6: the median between 2 and 3.
    EXPECT_NEAR(f.median_seconds, 2.5, 1e-3);
    // The 9-second rows lie outside the period, so the slowest counted check is the 6-second one
    // at 45min.
    EXPECT_NEAR(f.slowest_seconds, 6.0, 1e-3);
    // Interval 0 holds runs of 3, 1 and 2 seconds, so its median is 2. Interval 1 holds 0.5 and 6,
    // so its slowest is 6. Interval 2 is empty and reports a median of 0.
    EXPECT_NEAR(f.intervals[0].median_seconds, 2.0, 1e-3);
    EXPECT_NEAR(f.intervals[1].slowest_seconds, 6.0, 1e-3);
    EXPECT_EQ(f.intervals[2].median_seconds, 0.0);

    // The same figures from plain SQL over the database.
    const std::string period = " FROM checks WHERE started_at >= '" + utc_text(kFrom) + "' AND started_at < '" +
                               utc_text(kFrom + 2h) + "'";
    EXPECT_EQ(f.checks, sql_count(dir.path(), "SELECT COUNT(*)" + period));
    EXPECT_EQ(f.boxes, sql_count(dir.path(), "SELECT SUM(box_count)" + period));
    EXPECT_EQ(f.defect_pixels, sql_count(dir.path(), "SELECT SUM(json_extract(record, '$.defect_pixels'))" + period));
    // Only the first row is read, so this yields the highest id among the in-period boxes rows.
    // That is the row at 45min, the 6-second check that shift reports as slowest.
    EXPECT_EQ(f.slowest_id, sql_count(dir.path(), "SELECT id" + period + " AND outcome = 'boxes' ORDER BY id DESC"));
  }
}

// Shows the accepted ranges: 30-second intervals are refused, and so are 1001 one-minute
// intervals, while 60 one-minute intervals are accepted. A period of 1h1s split into 30min
// intervals gives two whole intervals plus a one-second part, 3 in all.
TEST(Shift, RefusesIntervalsTooShortOrTooMany) {
  TempFolder dir;
  Journal journal(dir.path());
  EXPECT_THROW(journal.shift(kFrom, kFrom + 1h, 30s), std::invalid_argument);
  EXPECT_THROW(journal.shift(kFrom, kFrom + 1001min, 1min), std::invalid_argument);
  EXPECT_EQ(journal.shift(kFrom, kFrom + 1h, 1min).intervals.size(), 60u);
  EXPECT_EQ(journal.shift(kFrom, kFrom + 1h + 1s, 30min).intervals.size(), 3u);  // the part interval too
}

TEST(Shift, KeepsConnectionChangesBoundedAndSaysTheStateAtTheStart) {
  TempFolder dir;
  // Five changes are recorded with a limit of 4, so the oldest one, robot at -3h, is dropped.
  Journal journal(dir.path(), JournalOptions{.slot_changes_keep = 4});
  journal.record_slot_change({.at = kFrom - 3h, .slot = "robot", .connected = true, .address = "10.0.0.9:1"});
  journal.record_slot_change({.at = kFrom - 2h, .slot = "master", .connected = true, .address = "10.0.0.2:5"});
  journal.record_slot_change({.at = kFrom - 1h, .slot = "master", .connected = false, .address = ""});
  journal.record_slot_change({.at = kFrom + 5min, .slot = "master", .connected = true, .address = "10.0.0.2:6"});
  journal.record_slot_change({.at = kFrom + 7min, .slot = "robot", .connected = false, .address = ""});
  journal.flush();
  // Four kept: the robot's first change went, so its state at the start is not known.
  EXPECT_EQ(sql_count(dir.path(), "SELECT COUNT(*) FROM slot_changes"), 4);
  // The state at `from` comes from the last kept change of each slot before kFrom. For master that
  // is -2h connected followed by -1h disconnected, so master is disconnected. Robot has no kept
  // change before kFrom, so it is left out rather than guessed. The changes inside the period are
  // listed in time order.
  const ShiftFigures f = journal.shift(kFrom, kFrom + 1h, 5min);
  ASSERT_EQ(f.slot_state_at_from.size(), 1u);
  EXPECT_EQ(f.slot_state_at_from[0].slot, "master");
  EXPECT_FALSE(f.slot_state_at_from[0].connected);
  ASSERT_EQ(f.slot_changes.size(), 2u);
  EXPECT_EQ(f.slot_changes[0].address, "10.0.0.2:6");
  EXPECT_EQ(f.slot_changes[0].at, kFrom + 5min);
  EXPECT_EQ(f.slot_changes[1].slot, "robot");
}

TEST(Shift, AJournalOfTheFirstVersionOpensWithItsDefectArea) {
  TempFolder dir;
  {
    // This journal goes out of scope before the script runs, so the file is no longer open when
    // its schema is cut back.
    Journal journal(dir.path());
    journal.submit(record_at(kFrom + 1min, CheckOutcome::boxes, 1000ms, 4321));
    journal.submit(record_at(kFrom + 2min, CheckOutcome::no_defects, 1000ms, 0));
  }
  // What the first version wrote: no defect column, no connection table.
  run_sql(dir.path(),
          "DROP INDEX checks_defect_model; ALTER TABLE checks DROP COLUMN defect_model_sha256;"
          "ALTER TABLE checks DROP COLUMN defect_pixels; DROP TABLE slot_changes; PRAGMA user_version=1;");
  ASSERT_EQ(sql_count(dir.path(), "PRAGMA user_version"), 1);
  Journal journal(dir.path());
  // Opening the file raises user_version from 1 to 3. The dropped defect_pixels column comes back
  // holding 4321 for row 1, and defect_model_sha256 comes back empty on both rows.
  EXPECT_EQ(sql_count(dir.path(), "PRAGMA user_version"), 3);
  EXPECT_EQ(sql_count(dir.path(), "SELECT defect_pixels FROM checks WHERE id = 1"), 4321);
  EXPECT_EQ(sql_count(dir.path(), "SELECT count(*) FROM checks WHERE defect_model_sha256 = ''"), 2);
  EXPECT_EQ(journal.shift(kFrom, kFrom + 1h, 1h).defect_pixels, 4321);
  // Both rows written before the downgrade survive the reopening.
  EXPECT_EQ(journal.list({}).total, 2);
}

TEST(Shift, AJournalOfALaterVersionIsRefused) {
  TempFolder dir;
  { Journal journal(dir.path()); }
  // A user_version above the one this journal writes (3 in the test above) makes the constructor
  // throw JournalError instead of opening the file.
  run_sql(dir.path(), "PRAGMA user_version=99;");
  EXPECT_THROW(Journal{dir.path()}, JournalError);
}

}  // namespace
}  // namespace kx71
