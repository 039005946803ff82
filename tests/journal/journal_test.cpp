// The journal: what a check leaves behind, bounds, and a disk that says no.
#include "journal/journal.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "common/check_record_json.h"
#include "journal/journal_support.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

using testing::check_journal_folder;
using testing::ErrorLines;
using testing::fake_jpeg;
using testing::file_bytes;
using testing::files_in;
using testing::folder_bytes;
using testing::sample_record;
using testing::TempFolder;

WallTime at_second(std::int64_t s) { return WallTime{std::chrono::seconds{s}}; }

// Runs one check through submit, flush and get, then reopens the folder to show that the files the
// journal wrote are not taken for strays and removed.
TEST(Journal, KeepsTheDemoCheckWithItsPhotoAndResult) {
  TempFolder dir;
  const auto photo = file_bytes(testing::demo_photo());
  const auto result = fake_jpeg(200000, 1);
  const CheckRecord record = sample_record();
  {
    Journal journal(dir.path());
    EXPECT_EQ(journal.last_id(), 0);
    ASSERT_TRUE(journal.submit(record, testing::demo_photo(), result));
    // The last_id check below expects 1 only after flush, so flush is what makes the submitted
    // check visible to last_id, get and image_file.
    journal.flush();
    ASSERT_EQ(journal.last_id(), 1);

    const auto stored = journal.get(1);
    ASSERT_TRUE(stored);
    // The sample record leaves photo_size empty and photo_sha256 blank; the stored record is
    // expected to carry the photo's measured size and its SHA-256 in hex instead.
    CheckRecord expected = record;
    expected.photo_size = photo.size();
    expected.photo_sha256 = sha256_hex(photo);
    EXPECT_EQ(stored->record, expected);
    EXPECT_TRUE(stored->has_photo && stored->has_result);
    // Counts both stored images: the demo photo's size plus the 200000 bytes of the fake result.
    EXPECT_EQ(stored->file_bytes, photo.size() + result.size());

    const auto photo_file = journal.image_file(1, ImageKind::photo);
    const auto result_file = journal.image_file(1, ImageKind::result);
    ASSERT_TRUE(photo_file && result_file);
    EXPECT_EQ(photo_file->extension(), ".jpg");
    EXPECT_EQ(file_bytes(*photo_file), photo);
    EXPECT_EQ(file_bytes(*result_file), result);
    EXPECT_FALSE(journal.get(2));
    EXPECT_FALSE(journal.image_file(2, ImageKind::photo));

    const JournalStats stats = journal.stats();
    EXPECT_EQ(stats.written, 1u);
    // The last record's size is its two images plus the length of the record's JSON text as
    // check_record_to_json dumps it.
    EXPECT_EQ(stats.last_record_bytes, photo.size() + result.size() + check_record_to_json(expected).dump().size());
  }
  // Reopened: the same check, nothing tidied away.
  Journal again(dir.path());
  EXPECT_EQ(again.last_id(), 1);
  EXPECT_TRUE(again.image_file(1, ImageKind::result));
  // Reads the folder through plain SQLite while `again` still has it open, and checks that every
  // named file exists and matches its size and digest.
  const auto check = check_journal_folder(dir.path());
  EXPECT_EQ(check.integrity, "ok");
  // Google Test evaluates the streamed message only on failure, so front() is read only when
  // problems is not empty.
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
}

TEST(Journal, EachOutcomeIsKeptAsItWas) {
  TempFolder dir;
  Journal journal(dir.path());
  struct Case {
    CheckOutcome outcome;
    JournalImage photo;
    JournalImage result;
    bool has_photo;
    bool has_result;
  };
  // JournalImage takes a path (read from disk), bytes, or nothing. The read-failure case names a
  // file that does not exist.
  const Case kCases[] = {
      // The photograph could not be read: no copy, no size, no digest.
      {CheckOutcome::read_failure, dir / "missing.jpg", {}, false, false},
      {CheckOutcome::no_region, fake_jpeg(5000, 2), {}, true, false},
      // The no-defect picture is the result image of that check.
      {CheckOutcome::no_defects, fake_jpeg(5000, 3), fake_jpeg(4000, 4), true, true},
      {CheckOutcome::below_threshold, fake_jpeg(5000, 8), fake_jpeg(4000, 9), true, true},
      {CheckOutcome::none_boxed, fake_jpeg(5000, 10), fake_jpeg(4000, 11), true, true},
      {CheckOutcome::error, fake_jpeg(5000, 5), {}, true, false},
      {CheckOutcome::boxes, fake_jpeg(5000, 6), fake_jpeg(4000, 7), true, true},
  };
  // The start time goes up by one second per case, so ids 1 to 7 follow the order of kCases.
  std::int64_t second = 1756284000;
  for (const Case& c : kCases) ASSERT_TRUE(journal.submit(sample_record(c.outcome, at_second(second++)), c.photo, c.result));
  journal.flush();

  std::int64_t id = 0;
  for (const Case& c : kCases) {
    ++id;
    const auto stored = journal.get(id);
    ASSERT_TRUE(stored) << to_string(c.outcome);
    EXPECT_EQ(stored->record.outcome, c.outcome);
    EXPECT_EQ(stored->has_photo, c.has_photo) << to_string(c.outcome);
    EXPECT_EQ(stored->has_result, c.has_result) << to_string(c.outcome);
    EXPECT_EQ(stored->record.photo_size.has_value(), c.has_photo) << to_string(c.outcome);
    // Each outcome appears once in kCases, so filtering by it must find exactly this check.
    const auto only = journal.list({.outcome = c.outcome});
    ASSERT_EQ(only.total, 1) << to_string(c.outcome);
    EXPECT_EQ(only.checks[0].id, id);
    // The detail does not depend on the start time, so a fresh sample record with the default time
    // gives the expected text.
    EXPECT_EQ(only.checks[0].outcome_detail, sample_record(c.outcome).outcome_detail);
  }
  // Id 1 is the read-failure case.
  EXPECT_EQ(journal.get(1)->record.outcome_detail, "无法读取或文件已损坏。");
  // The box count comes from the three boxes in sample_record.
  EXPECT_EQ(journal.list({.outcome = CheckOutcome::boxes}).checks[0].box_count, 3u);
}

TEST(Journal, ListsNewestFirstByDateAndPage) {
  TempFolder dir;
  // With both copies off, submit is given only the record and no images are stored.
  Journal journal(dir.path(), {.copy_photo = false, .copy_result = false});
  const std::int64_t day = 86400, aug27 = 1756252800;
  // Seven checks start twelve hours apart: check n starts at aug27 + (n-1)*43200.
  for (int i = 0; i < 7; ++i) journal.submit(sample_record(CheckOutcome::boxes, at_second(aug27 + i * day / 2)));
  journal.flush();

  auto ids = [](const CheckPage& page) {
    std::vector<std::int64_t> out;
    for (const auto& c : page.checks) out.push_back(c.id);
    return out;
  };
  // Pages count from zero and run newest first: page 0 holds 7,6,5, page 1 holds 4,3,2, and page 2
  // holds only 1.
  EXPECT_EQ(ids(journal.list({.limit = 3})), (std::vector<std::int64_t>{7, 6, 5}));
  EXPECT_EQ(ids(journal.list({.page = 2, .limit = 3})), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(journal.list({.page = 9, .limit = 3}).checks.empty());
  // An empty page past the end still reports the full total of matching checks.
  EXPECT_EQ(journal.list({.page = 9, .limit = 3}).total, 7);
  // Checks 3 and 4 started on 28 August.
  const auto aug28 = journal.list({.from = at_second(aug27 + day), .to = at_second(aug27 + 2 * day)});
  // The offsets of checks 3, 4 and 5 are 86400, 129600 and 172800. Check 3 sits on `from` and is
  // kept, check 5 sits on `to` and is left out, so `from` is inclusive and `to` exclusive.
  EXPECT_EQ(ids(aug28), (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(aug28.total, 2);
  EXPECT_EQ(journal.list({.outcome = CheckOutcome::no_region}).total, 0);
}

// With keep = 3, five checks leave ids 3 to 5, each with a photo and a result, so 6 files in all.
TEST(Journal, KeepsTheNewestChecksWithTheirFilesOnly) {
  TempFolder dir;
  Journal journal(dir.path(), {.keep = 3});
  for (unsigned i = 0; i < 5; ++i) journal.submit(sample_record(), fake_jpeg(3000, i), fake_jpeg(2000, i));
  journal.flush();
  EXPECT_EQ(journal.list({}).total, 3);
  EXPECT_FALSE(journal.get(2));
  EXPECT_TRUE(journal.get(3));
  const auto check = check_journal_folder(dir.path());
  EXPECT_TRUE(check.problems.empty());
  // Equality with the image folder (the mark aside) shows that no file of the pruned checks 1 and
  // 2 remains.
  EXPECT_EQ(check.named, testing::image_files_in(dir.path()));  // the old files went with their rows
  EXPECT_EQ(check.named.size(), 6u);
}

TEST(Journal, StaysUnderItsSizeCap) {
  TempFolder dir;
  ErrorLines errors;
  const std::uint64_t cap = 1200000;  // the empty database and WAL take ~100 kB
  Journal journal(dir.path(), {.max_bytes = cap});
  // Each check brings 250000 bytes of images, 3000000 over twelve checks against a 1200000 cap, so
  // older checks must go. Flushing each time writes the checks one by one.
  for (unsigned i = 0; i < 12; ++i) {
    journal.submit(sample_record(), fake_jpeg(150000, i), fake_jpeg(100000, i));
    journal.flush();
  }
  EXPECT_LE(folder_bytes(dir.path()), cap);
  const auto page = journal.list({});
  EXPECT_GE(page.total, 2);
  // Four checks' images (1000000 bytes) fit beside the roughly 100 kB database, so the total lands
  // between 2 and 11.
  EXPECT_LT(page.total, 12);
  EXPECT_EQ(page.checks.front().id, 12);  // the oldest went, the newest stayed
  // Pruning old checks to stay under the cap writes nothing to the error stream.
  EXPECT_TRUE(errors.lines().empty()) << errors.lines().front();

  // A check whose images alone exceed the cap is kept without them, and
  // takes nothing from the checks already kept.
  const auto files_before = files_in(dir / "images");
  // A photo of exactly `cap` bytes cannot fit even in an empty folder.
  journal.submit(sample_record(), fake_jpeg(cap, 99), {});
  journal.flush();
  const auto big = journal.get(13);
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->has_photo);
  // The photo is not kept, but its size is still measured.
  EXPECT_EQ(big->record.photo_size, cap);  // still measured and digested
  // This case is reported with exactly one error line, and that line names the size cap.
  ASSERT_EQ(errors.lines().size(), 1u);
  EXPECT_NE(errors.lines()[0].find("size cap"), std::string::npos) << errors.lines()[0];
  EXPECT_LE(folder_bytes(dir.path()), cap);
  EXPECT_EQ(journal.list({}).total, page.total + 1);
  // The image folder is unchanged, so no kept check lost its files to make room.
  EXPECT_EQ(files_in(dir / "images"), files_before);
}

TEST(Journal, RemovesFilesNoRowNamesWhenItOpens) {
  TempFolder dir;
  {
    Journal journal(dir.path());
    // There is no flush here; the three files asserted below show that destroying the journal
    // writes the pending check.
    journal.submit(sample_record(), fake_jpeg(1000, 1), fake_jpeg(1000, 2));
  }
  const auto kept = files_in(dir / "images");
  // Two strays that no row names, one a leftover .tmp and one shaped like a result file. Both must
  // be gone after the next open.
  for (const char* stray : {"1-0000000000000000-photo.jpg.tmp", "1-00000000000000a1-result.jpg"}) {
    std::ofstream(dir / "images" / stray) << "x";
  }
  Journal journal(dir.path());
  EXPECT_EQ(files_in(dir / "images"), kept);
  EXPECT_EQ(kept.size(), 3u);  // two images and the folder's mark
}

// A cell's own photo folder named as a journal (`--journal e:` makes
// e:/images the journal's), or a journal's folder someone put a file in: the
// journal refuses to open and touches nothing. A journal of the earlier
// version (database, images/ of journal-named files, no mark) is adopted.
TEST(Journal, OpensOnlyAFolderOfItsOwnAndRemovesNothingElse) {
  // Shaped like the journal's own file names, so only the absence of a row makes it stray.
  const std::string orphan = "1756284000000000-00000000000000ff-photo.jpg";  // named by no row
  // Builds a real journal, removes its mark file and adds an orphan, which gives the layout of the
  // earlier version.
  auto make_old_journal = [&](const fs::path& dir) {
    { Journal journal(dir); journal.submit(sample_record(), fake_jpeg(1000, 1), {}); }
    fs::remove(dir / "images" / ".kx71-journal");
    std::ofstream(dir / "images" / orphan) << "x";
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool opens;
    const char* says;  // in the refusal
  };
  const Case kCases[] = {
      {"the cell's photo folder",
       [](const fs::path& dir) {
         fs::create_directories(dir / "images");
         // The refusal lists the foreign files in sorted order, as the expected text shows.
         for (const char* f : {"waitCheck.jpg", "20250827_165832.jpg", "notes.txt"}) std::ofstream(dir / "images" / f) << f;
       },
       false, "holds 3 files the journal did not write (20250827_165832.jpg, notes.txt, waitCheck.jpg)"},
      {"an empty folder no journal made",
       [](const fs::path& dir) { fs::create_directories(dir / "images"); }, false, "was not made by a journal"},
      {"journal-named files without a journal",
       [&](const fs::path& dir) {
         fs::create_directories(dir / "images");
         std::ofstream(dir / "images" / orphan) << "x";
       },
       false, "was not made by a journal"},
      {"a journal with a file put in",
       [](const fs::path& dir) {
         { Journal journal(dir); }
         std::ofstream(dir / "images" / "waitCheck.jpg") << "photo";
       },
       false, "holds 1 file the journal did not write (waitCheck.jpg)"},
      {"a folder inside the journal's",
       [](const fs::path& dir) {
         { Journal journal(dir); }
         // A subfolder also counts as something the journal did not write, and the refusal names
         // it.
         fs::create_directories(dir / "images" / "archive");
       },
       false, "(archive)"},
      {"a journal of the earlier version", make_old_journal, true, ""},
  };
  for (const Case& c : kCases) {
    TempFolder dir;
    c.make(dir.path());
    // These snapshots show that a refused open changes no image and creates no database or lock
    // file.
    const auto before = files_in(dir / "images");
    const bool had_database = fs::exists(dir / "journal.sqlite3");
    const bool had_lock_file = fs::exists(dir / "journal.lock");
    try {
      Journal journal(dir.path());
      EXPECT_TRUE(c.opens) << c.name;
    } catch (const JournalError& e) {
      EXPECT_FALSE(c.opens) << c.name << ": " << e.what();
      // Every refusal names the images folder by its full path.
      EXPECT_NE(std::string(e.what()).find((dir / "images").string()), std::string::npos) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
      EXPECT_EQ(files_in(dir / "images"), before) << c.name;
      EXPECT_EQ(fs::exists(dir / "journal.sqlite3"), had_database) << c.name;
      EXPECT_EQ(fs::exists(dir / "journal.lock"), had_lock_file) << c.name;
    }
  }
  // Adopted: marked, its orphan removed, its check kept; it opens again.
  TempFolder old;
  make_old_journal(old.path());
  { Journal journal(old.path()); EXPECT_TRUE(journal.image_file(1, ImageKind::photo)); }
  EXPECT_TRUE(fs::exists(old / "images" / ".kx71-journal"));
  EXPECT_FALSE(fs::exists(old / "images" / orphan));
  // Once marked, the adopted folder opens again without a refusal.
  EXPECT_NO_THROW(Journal{old.path()});
}

// A half-made images folder (a crash between making it and renaming it into
// place) is taken up again; nothing else is.
TEST(Journal, TakesUpItsOwnHalfMadeImagesFolder) {
  TempFolder dir;
  // A half-made folder that holds only the mark's temporary file counts as the journal's own.
  fs::create_directories(dir / ".kx71-journal-images.new");
  std::ofstream(dir / ".kx71-journal-images.new" / ".kx71-journal.tmp") << "half";
  { Journal journal(dir.path()); }
  EXPECT_FALSE(fs::exists(dir / ".kx71-journal-images.new"));
  // After opening, the half-made folder is gone and images holds the mark alone.
  EXPECT_EQ(files_in(dir / "images"), std::set<std::string>{".kx71-journal"});

  TempFolder other;
  fs::create_directories(other / ".kx71-journal-images.new");
  // A foreign file makes the half-made folder not the journal's, so opening refuses and the file
  // stays.
  std::ofstream(other / ".kx71-journal-images.new" / "keep.txt") << "mine";
  EXPECT_THROW(Journal{other.path()}, JournalError);
  EXPECT_TRUE(fs::exists(other / ".kx71-journal-images.new" / "keep.txt"));
}

// A folder whose name the ANSI code page cannot spell (on Windows, SQLite
// must be given the name in UTF-8, not in the narrow native form).
TEST(Journal, KeepsChecksInAFolderWithANonAsciiName) {
  TempFolder dir;
  // Built from a u8 literal so that the name is given as UTF-8.
  const fs::path folder = dir.path() / fs::path(u8"检测记录 Ü");
  {
    Journal journal(folder);
    journal.submit(sample_record(), fake_jpeg(1000, 1), {});
    journal.flush();
    EXPECT_EQ(journal.stats().written, 1u);
  }
  Journal reopened(folder);
  ASSERT_TRUE(reopened.get(1));
  EXPECT_TRUE(reopened.get(1)->has_photo);
}

TEST(Journal, OneWriterAtATime) {
  TempFolder dir;
  // Held in an optional so that the first journal can be closed partway through the test by
  // reset().
  std::optional<Journal> first(std::in_place, dir.path());
  try {
    Journal second(dir.path());
    ADD_FAILURE() << "a second writer opened the folder";
  } catch (const JournalError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(dir.path().string()), std::string::npos) << text;
    // The holder is this same test process, so the message must carry its own pid.
    EXPECT_NE(text.find("process " + std::to_string(::getpid())), std::string::npos) << text;
  }
  first.reset();
  // The folder opens again once the first journal is destroyed.
  EXPECT_NO_THROW(Journal{dir.path()});  // released with the first
}

TEST(Journal, RefusesAFolderThatHoldsSomethingElse) {
  TempFolder dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir / "journal.sqlite3").string().c_str(), &db);
  // A database whose only table is not `checks` is refused.
  sqlite3_exec(db, "CREATE TABLE photos(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_THROW(Journal{dir.path()}, JournalError);
  fs::remove(dir / "journal.sqlite3");
  // A file that is not an SQLite database is refused as well.
  std::ofstream(dir / "journal.sqlite3") << "not a database at all, but long enough to have a header of sorts";
  EXPECT_THROW(Journal{dir.path()}, JournalError);
  // A keep of 0 is rejected as an invalid argument.
  EXPECT_THROW((Journal{dir / "x", {.keep = 0}}), std::invalid_argument);
}

}  // namespace
}  // namespace kx71
