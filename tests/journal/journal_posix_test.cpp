// The journal on a disk that says no (a full tmpfs, a read-only mount) and
// with its writer held up by a FIFO: Linux-only means.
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

#include "journal/journal_support.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

using testing::check_journal_folder;
using testing::ErrorLines;
using testing::fake_jpeg;
using testing::files_in;
using testing::folder_bytes;
using testing::sample_record;
using testing::TempFolder;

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
