// A journal killed (SIGKILL on Linux, TerminateProcess on Windows) at random
// moments while it writes, many times over: after every kill the database
// opens, passes integrity_check, and no row names a missing or altered file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <thread>

#include "journal/journal.h"
#include "journal/journal_support.h"
#include "journal/writer_process.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

using testing::check_journal_folder;
using testing::files_in;
using testing::WriterProcess;

TEST(JournalKill, SurvivesSigkillAtRandomMoments) {
  testing::TempFolder dir;
  const fs::path folder = dir / "journal";
  std::mt19937 gen(20250827);
  constexpr int kRuns = 120;
  int corrupt = 0, with_temporary = 0, with_orphans = 0;
  std::int64_t last_id = 0;
  int runs_that_added = 0;
  for (int run = 0; run < kRuns; ++run) {
    WriterProcess writer(folder, 6, static_cast<std::uint32_t>(gen()));
    // Every other kill lands at any moment from the very start (opening,
    // tidying) to well into the writing; the others once the journal is open,
    // so that on a loaded machine (or under a sanitizer), where the start
    // alone can take half a second, kills still land while records are
    // written.
    if (run % 2 == 1) writer.wait_until_open(std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::microseconds(gen() % (run % 2 == 1 ? 300000 : 500000)));
    ASSERT_TRUE(writer.kill()) << "run " << run << ": the writer ended by itself";
    if (!fs::exists(folder / "journal.sqlite3")) continue;  // killed before it made anything

    const auto check = check_journal_folder(folder);
    const bool bad = check.integrity != "ok" || !check.problems.empty();
    corrupt += bad;
    EXPECT_FALSE(bad) << "run " << run << ": " << check.integrity
                      << (check.problems.empty() ? "" : " / " + check.problems.front());
    const auto present = files_in(folder / "images");
    for (const auto& name : present) with_temporary += name.ends_with(".tmp");
    for (const auto& name : present) {
      with_orphans += !name.ends_with(".tmp") && name != ".kx71-journal" && check.named.count(name) == 0;
    }
    runs_that_added += check.last_id != last_id;
    last_id = check.last_id;
  }
  std::printf("kill test: %d runs, %d corrupt journals; runs that added checks: %d; "
              "temporary files left: %d; files of uncommitted or deleted rows left: %d\n",
              kRuns, corrupt, runs_that_added, with_temporary, with_orphans);
  EXPECT_EQ(corrupt, 0);
  EXPECT_GT(runs_that_added, kRuns / 4) << "the kills did not land while records were written";

  // Opening tidies the leftovers away and the journal goes on.
  Journal journal(folder, {.keep = 6});
  const auto check = check_journal_folder(folder);
  EXPECT_EQ(check.named, testing::image_files_in(folder));
  journal.submit(testing::sample_record(), testing::fake_jpeg(1000, 1), {});
  journal.flush();
  EXPECT_EQ(journal.stats().written, 1u);
}

// Killed after it created its database and before its tables were committed:
// the folder holds an empty database and nothing else, and opens as new.
TEST(JournalKill, ADatabaseKilledBeforeItsTablesOpensAsNew) {
  testing::TempFolder dir;
  const fs::path folder = dir / "journal";
  fs::create_directories(folder);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "journal.sqlite3").string().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const auto before = check_journal_folder(folder);
  EXPECT_EQ(before.integrity, "ok");
  EXPECT_TRUE(before.problems.empty()) << before.problems.front();
  Journal journal(folder);
  journal.submit(testing::sample_record(), testing::fake_jpeg(1000, 1), {});
  journal.flush();
  EXPECT_EQ(journal.stats().written, 1u);
  EXPECT_EQ(check_journal_folder(folder).rows, 1);
}

// A second process is refused while the first writes, told who holds the
// folder, and let in as soon as the holder is killed.
TEST(JournalKill, ASecondWriterIsRefusedUntilTheFirstDies) {
  testing::TempFolder dir;
  const fs::path folder = dir / "journal";
  WriterProcess writer(folder, 6, 1);
  ASSERT_TRUE(writer.wait_until_open(std::chrono::seconds(30)));  // the writer holds the folder
  try {
    Journal second(folder);
    ADD_FAILURE() << "a second writer opened the folder";
  } catch (const JournalError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("journal folder " + folder.string() + " is being written by process " + std::to_string(writer.pid())),
              std::string::npos)
        << text;
  }
  writer.kill();
  Journal journal(folder);
  const auto check = check_journal_folder(folder);
  EXPECT_EQ(check.integrity, "ok");
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
}

}  // namespace
}  // namespace kx71
