// The journal: what a check leaves behind, bounds, and a disk that says no.
#include "journal/journal.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
using testing::sample_record;
using testing::TempFolder;

WallTime at_second(std::int64_t s) { return WallTime{std::chrono::seconds{s}}; }

TEST(Journal, KeepsTheDemoCheckWithItsPhotoAndResult) {
  TempFolder dir;
  const auto photo = file_bytes(testing::demo_photo());
  const auto result = fake_jpeg(200000, 1);
  const CheckRecord record = sample_record();
  {
    Journal journal(dir.path());
    EXPECT_EQ(journal.last_id(), 0);
    ASSERT_TRUE(journal.submit(record, testing::demo_photo(), result));
    journal.flush();
    ASSERT_EQ(journal.last_id(), 1);

    const auto stored = journal.get(1);
    ASSERT_TRUE(stored);
    CheckRecord expected = record;
    expected.photo_size = photo.size();
    expected.photo_sha256 = sha256_hex(photo);
    EXPECT_EQ(stored->record, expected);
    EXPECT_TRUE(stored->has_photo && stored->has_result);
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
    EXPECT_EQ(stats.last_record_bytes, photo.size() + result.size() + check_record_to_json(expected).dump().size());
  }
  // Reopened: the same check, nothing tidied away.
  Journal again(dir.path());
  EXPECT_EQ(again.last_id(), 1);
  EXPECT_TRUE(again.image_file(1, ImageKind::result));
  const auto check = check_journal_folder(dir.path());
  EXPECT_EQ(check.integrity, "ok");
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
    const auto only = journal.list({.outcome = c.outcome});
    ASSERT_EQ(only.total, 1) << to_string(c.outcome);
    EXPECT_EQ(only.checks[0].id, id);
    EXPECT_EQ(only.checks[0].outcome_detail, sample_record(c.outcome).outcome_detail);
  }
  EXPECT_EQ(journal.get(1)->record.outcome_detail, "无法读取或文件已损坏。");
  EXPECT_EQ(journal.list({.outcome = CheckOutcome::boxes}).checks[0].box_count, 3u);
}

TEST(Journal, ListsNewestFirstByDateAndPage) {
  TempFolder dir;
  Journal journal(dir.path(), {.copy_photo = false, .copy_result = false});
  const std::int64_t day = 86400, aug27 = 1756252800;
  for (int i = 0; i < 7; ++i) journal.submit(sample_record(CheckOutcome::boxes, at_second(aug27 + i * day / 2)));
  journal.flush();

  auto ids = [](const CheckPage& page) {
    std::vector<std::int64_t> out;
    for (const auto& c : page.checks) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(journal.list({.limit = 3})), (std::vector<std::int64_t>{7, 6, 5}));
  EXPECT_EQ(ids(journal.list({.page = 2, .limit = 3})), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(journal.list({.page = 9, .limit = 3}).checks.empty());
  EXPECT_EQ(journal.list({.page = 9, .limit = 3}).total, 7);
  // Checks 3 and 4 started on 28 August.
  const auto aug28 = journal.list({.from = at_second(aug27 + day), .to = at_second(aug27 + 2 * day)});
  EXPECT_EQ(ids(aug28), (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(aug28.total, 2);
  EXPECT_EQ(journal.list({.outcome = CheckOutcome::no_region}).total, 0);
}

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
  EXPECT_EQ(check.named, testing::image_files_in(dir.path()));  // the old files went with their rows
  EXPECT_EQ(check.named.size(), 6u);
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

TEST(Journal, StaysUnderItsSizeCap) {
  TempFolder dir;
  ErrorLines errors;
  const std::uint64_t cap = 1200000;  // the empty database and WAL take ~100 kB
  Journal journal(dir.path(), {.max_bytes = cap});
  for (unsigned i = 0; i < 12; ++i) {
    journal.submit(sample_record(), fake_jpeg(150000, i), fake_jpeg(100000, i));
    journal.flush();
  }
  EXPECT_LE(folder_bytes(dir.path()), cap);
  const auto page = journal.list({});
  EXPECT_GE(page.total, 2);
  EXPECT_LT(page.total, 12);
  EXPECT_EQ(page.checks.front().id, 12);  // the oldest went, the newest stayed
  EXPECT_TRUE(errors.lines().empty()) << errors.lines().front();

  // A check whose images alone exceed the cap is kept without them, and
  // takes nothing from the checks already kept.
  const auto files_before = files_in(dir / "images");
  journal.submit(sample_record(), fake_jpeg(cap, 99), {});
  journal.flush();
  const auto big = journal.get(13);
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->has_photo);
  EXPECT_EQ(big->record.photo_size, cap);  // still measured and digested
  ASSERT_EQ(errors.lines().size(), 1u);
  EXPECT_NE(errors.lines()[0].find("size cap"), std::string::npos) << errors.lines()[0];
  EXPECT_LE(folder_bytes(dir.path()), cap);
  EXPECT_EQ(journal.list({}).total, page.total + 1);
  EXPECT_EQ(files_in(dir / "images"), files_before);
}

TEST(Journal, RemovesFilesNoRowNamesWhenItOpens) {
  TempFolder dir;
  {
    Journal journal(dir.path());
    journal.submit(sample_record(), fake_jpeg(1000, 1), fake_jpeg(1000, 2));
  }
  const auto kept = files_in(dir / "images");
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
  const std::string orphan = "1756284000000000-00000000000000ff-photo.jpg";  // named by no row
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
         fs::create_directories(dir / "images" / "archive");
       },
       false, "(archive)"},
      {"a journal of the earlier version", make_old_journal, true, ""},
  };
  for (const Case& c : kCases) {
    TempFolder dir;
    c.make(dir.path());
    const auto before = files_in(dir / "images");
    const bool had_database = fs::exists(dir / "journal.sqlite3");
    const bool had_lock_file = fs::exists(dir / "journal.lock");
    try {
      Journal journal(dir.path());
      EXPECT_TRUE(c.opens) << c.name;
    } catch (const JournalError& e) {
      EXPECT_FALSE(c.opens) << c.name << ": " << e.what();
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
  EXPECT_NO_THROW(Journal{old.path()});
}

// A half-made images folder (a crash between making it and renaming it into
// place) is taken up again; nothing else is.
TEST(Journal, TakesUpItsOwnHalfMadeImagesFolder) {
  TempFolder dir;
  fs::create_directories(dir / ".kx71-journal-images.new");
  std::ofstream(dir / ".kx71-journal-images.new" / ".kx71-journal.tmp") << "half";
  { Journal journal(dir.path()); }
  EXPECT_FALSE(fs::exists(dir / ".kx71-journal-images.new"));
  EXPECT_EQ(files_in(dir / "images"), std::set<std::string>{".kx71-journal"});

  TempFolder other;
  fs::create_directories(other / ".kx71-journal-images.new");
  std::ofstream(other / ".kx71-journal-images.new" / "keep.txt") << "mine";
  EXPECT_THROW(Journal{other.path()}, JournalError);
  EXPECT_TRUE(fs::exists(other / ".kx71-journal-images.new" / "keep.txt"));
}

TEST(Journal, OneWriterAtATime) {
  TempFolder dir;
  std::optional<Journal> first(std::in_place, dir.path());
  try {
    Journal second(dir.path());
    ADD_FAILURE() << "a second writer opened the folder";
  } catch (const JournalError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(dir.path().string()), std::string::npos) << text;
    EXPECT_NE(text.find("process " + std::to_string(::getpid())), std::string::npos) << text;
  }
  first.reset();
  EXPECT_NO_THROW(Journal{dir.path()});  // released with the first
}

TEST(Journal, RefusesAFolderThatHoldsSomethingElse) {
  TempFolder dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir / "journal.sqlite3").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE photos(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_THROW(Journal{dir.path()}, JournalError);
  fs::remove(dir / "journal.sqlite3");
  std::ofstream(dir / "journal.sqlite3") << "not a database at all, but long enough to have a header of sorts";
  EXPECT_THROW(Journal{dir.path()}, JournalError);
  EXPECT_THROW((Journal{dir / "x", {.keep = 0}}), std::invalid_argument);
}

// A tmpfs of its own (needs root; skipped otherwise), unmounted on the way out.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, const std::string& options) : path_(where) {
    fs::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

// Checks bigger than the disk's room: the disk fills after a few, and from
// then on the oldest checks make room for each new one, with one line.
void fill_the_disk(const fs::path& folder, JournalOptions options, const std::string& name) {
  ErrorLines errors;
  {
    Journal journal(folder, std::move(options));
    for (unsigned i = 0; i < 12; ++i) {
      ASSERT_TRUE(journal.submit(sample_record(), fake_jpeg(250000, i), fake_jpeg(100000, i))) << name;
      journal.flush();
    }
    const JournalStats stats = journal.stats();
    EXPECT_EQ(stats.written, 12u) << name;
    EXPECT_EQ(stats.failed, 0u) << name;
    const auto page = journal.list({});
    EXPECT_GE(page.total, 2) << name;
    EXPECT_LT(page.total, 12) << name;
    EXPECT_EQ(page.checks.front().id, 12) << name;
    EXPECT_TRUE(journal.get(12)->has_photo) << name;
  }
  const auto lines = errors.lines();
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  ASSERT_EQ(lines.size(), 1u) << name << ":\n" << all;
  EXPECT_NE(lines[0].find("disk of " + folder.string() + " is full"), std::string::npos) << name << ": " << lines[0];
  const auto check = check_journal_folder(folder);
  EXPECT_EQ(check.integrity, "ok") << name;
  EXPECT_TRUE(check.problems.empty()) << name << ": " << check.problems.front();
  // Nothing half-written was left behind.
  EXPECT_EQ(check.named, testing::image_files_in(folder)) << name;
}

TEST(Journal, AFullDiskMakesRoomWithOneLine) {
  TempFolder dir;
  const std::uint64_t disk = 1536 * 1024;
  fill_the_disk(dir / "journal",
                {.free_space = [&] { return disk - std::min(disk, folder_bytes(dir / "journal")); }}, "told");
  EXPECT_LE(folder_bytes(dir / "journal"), disk);
}

TEST(Journal, AFullTmpfsMakesRoomWithOneLine) {
  TempFolder dir;
  SmallDisk disk(dir / "disk", "size=1536k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  fill_the_disk(dir / "disk" / "asked", {}, "asked");
  fs::remove_all(dir / "disk" / "asked");
  // A disk that claims room it has not: the failed writes alone find it full.
  fill_the_disk(dir / "disk" / "found", {.free_space = [] { return ~std::uint64_t{0}; }}, "found by writing");
}

// A folder bound read-only onto itself (needs root), unbound on the way out.
class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(const fs::path& folder) : path_(folder) {
    bound_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    read_only_ = bound_ && ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyBind() {
    if (bound_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  bool read_only() const { return read_only_; }

 private:
  fs::path path_;
  bool bound_ = false;
  bool read_only_ = false;
};

TEST(Journal, ReadOnlyFolder) {
  TempFolder dir;
  fs::create_directories(dir / "ro");
  if (::geteuid() != 0) {
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(Journal{dir / "ro"}, JournalError);
    fs::permissions(dir / "ro", fs::perms::owner_all);
    return;
  }
  // Root writes into any folder whatever its mode; a read-only mount stops it.
  {
    ReadOnlyBind ro(dir / "ro");
    if (!ro.read_only()) GTEST_SKIP() << "cannot bind-mount read-only here";
    EXPECT_THROW(Journal{dir / "ro"}, JournalError);
  }
  // The images folder turns read-only under a running journal.
  ErrorLines errors;
  Journal journal(dir / "journal");
  journal.submit(sample_record(), fake_jpeg(1000, 1), {});
  journal.flush();
  ReadOnlyBind ro(dir / "journal" / "images");
  ASSERT_TRUE(ro.read_only());
  EXPECT_TRUE(journal.submit(sample_record(), fake_jpeg(1000, 2), {}));
  journal.flush();
  EXPECT_EQ(journal.stats().failed, 1u);
  ASSERT_EQ(errors.lines().size(), 1u);
  EXPECT_NE(errors.lines()[0].find("not recorded"), std::string::npos) << errors.lines()[0];
  EXPECT_TRUE(journal.get(1));  // what it holds stays readable
  EXPECT_FALSE(journal.get(2));
}

TEST(Journal, AFullQueueDropsWithOneLineAndNeverWaits) {
  TempFolder dir;
  ErrorLines errors;
  // The writer stays stuck opening a pipe nobody writes to, until we do.
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Journal journal(dir.path(), {.queue_limit = 1});
  ASSERT_TRUE(journal.submit(sample_record(), pipe, {}));
  // Wait until the writer has taken that one off the queue.
  for (int i = 0; i < 500 && journal.submit(sample_record(), {}, {}) == false; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(journal.submit(sample_record(), {}, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  const auto lines = errors.lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines.back().find("queue full"), std::string::npos) << lines.back();
  { const int fd = ::open(pipe.c_str(), O_WRONLY); ::close(fd); }  // let the writer go
  journal.flush();
  EXPECT_EQ(journal.stats().written, 2u);
}

// Images handed over in memory count against queue_max_bytes until written:
// past it a record is queued without them, so a burst of huge photographs
// cannot take the process's memory.
TEST(Journal, TheQueueHoldsBoundedBytes) {
  TempFolder dir;
  ErrorLines errors;
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Lets the writer go, also when an assertion leaves early (the journal
  // would otherwise wait for it for ever).
  struct OpenPipe {
    fs::path path;
    bool done = false;
    void operator()() {
      if (std::exchange(done, true)) return;
      const int fd = ::open(path.c_str(), O_WRONLY);
      ::close(fd);
    }
    ~OpenPipe() { (*this)(); }
  };
  Journal journal(dir / "journal", {.queue_max_bytes = 1000000});
  OpenPipe release{pipe};
  ASSERT_TRUE(journal.submit(sample_record(), pipe, {}));         // holds the writer
  ASSERT_TRUE(journal.submit(sample_record(), fake_jpeg(600000, 1), {}));
  ASSERT_TRUE(journal.submit(sample_record(), fake_jpeg(600000, 2), fake_jpeg(1000, 2)));  // past the bound
  ASSERT_TRUE(journal.submit(sample_record(), fake_jpeg(300000, 3), {}));  // fits beside the first
  ASSERT_TRUE(journal.submit(sample_record(), {}, {}));
  ASSERT_EQ(errors.lines().size(), 1u) << "the record past the bound was queued with its images";
  EXPECT_NE(errors.lines()[0].find("images of check"), std::string::npos) << errors.lines()[0];
  EXPECT_NE(errors.lines()[0].find("queue"), std::string::npos) << errors.lines()[0];
  release();
  journal.flush();
  EXPECT_EQ(journal.stats().written, 5u);
  EXPECT_TRUE(journal.get(2)->has_photo);
  const auto dropped = journal.get(3);
  EXPECT_FALSE(dropped->has_photo || dropped->has_result);
  EXPECT_EQ(dropped->record.photo_size, 600000u);  // still measured
  EXPECT_TRUE(journal.get(4)->has_photo);
  // Written records give their bytes back.
  ASSERT_TRUE(journal.submit(sample_record(), fake_jpeg(900000, 5), {}));
  journal.flush();
  EXPECT_TRUE(journal.get(6)->has_photo);
  EXPECT_EQ(errors.lines().size(), 1u);
}

}  // namespace
}  // namespace kx71
