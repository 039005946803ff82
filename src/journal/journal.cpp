#include "journal/journal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/console.h"
#include "common/check_record_json.h"
#include "journal/journal_database.h"
#include "journal/journal_images.h"
#include "platform/durable_file.h"
#include "common/sha256.h"
#include "platform/file_lock.h"

namespace kx71 {
namespace fs = std::filesystem;
using journal_db::Database;
using journal_db::DiskFull;
using journal_db::exec;
using journal_db::open_database;
using journal_db::query_integer;
using journal_db::query_text;
using journal_db::Statement;
using journal_db::Transaction;
using journal_images::create_images_folder;
using journal_images::FilesGuard;
using journal_images::image_extension;
using journal_images::ImagesFolder;
using journal_images::inspect_images_folder;
using journal_images::is_journal_file_name;
using journal_images::is_plain_name;
using journal_images::mark_images_folder;
using journal_images::remove_files_not_named;

namespace {

constexpr std::uint64_t kLargestImage = 256ull << 20;  // a photograph is never near this
constexpr std::size_t kLargestPage = 500;
// The write-ahead log is folded into the database every 64 pages and cut back
// to that size, so the database files never take more than their main file
// plus this reserve (log and shared-memory index), which the size cap counts.
constexpr int kWalPages = 64;
constexpr const char* kLockFile = "journal.lock";
// Room kept on the disk for the database: deleting a check is itself a write,
// so on a disk filled to the last byte the oldest checks could not go. This
// file is given up to let them go, and made again. Counted under the size cap.
constexpr const char* kRoomFile = "journal.room";
constexpr std::uint64_t kRoomBytes = 128 << 10;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS checks(
  id INTEGER PRIMARY KEY AUTOINCREMENT,  -- never reused: an old link never shows another check
  started_at TEXT NOT NULL,              -- UTC text, sorts as time
  ended_at TEXT NOT NULL,
  origin TEXT NOT NULL,
  origin_address TEXT NOT NULL,
  outcome TEXT NOT NULL,
  outcome_detail TEXT NOT NULL,
  box_count INTEGER NOT NULL,
  photo_file TEXT,                       -- name inside images/, NULL when not kept
  result_file TEXT,
  file_bytes INTEGER NOT NULL,           -- both images
  record TEXT NOT NULL                   -- the whole record as JSON
);
CREATE INDEX IF NOT EXISTS checks_started ON checks(started_at);
CREATE INDEX IF NOT EXISTS checks_outcome ON checks(outcome, id);
)sql";

// Each step takes the database from one version to the next: step i gives
// version i + 2 (version 1 is kSchema). A journal of an older version opens
// by running the steps it lacks, so old journals keep opening. Append only:
// a step, once released, is never changed.
constexpr const char* kMigrations[] = {
    // 2: defect area as a column, for the shift's figures (SQL without
    // parsing every record), filled from the records already there; the
    // cell's connection changes, kept beside the checks.
    R"sql(
ALTER TABLE checks ADD COLUMN defect_pixels INTEGER;
UPDATE checks SET defect_pixels = json_extract(record, '$.defect_pixels') WHERE json_valid(record);
CREATE TABLE IF NOT EXISTS slot_changes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,                      -- UTC text, as started_at
  slot TEXT NOT NULL,                    -- "master" or "robot"
  connected INTEGER NOT NULL,
  address TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS slot_changes_at ON slot_changes(at);
)sql",
    // 3: the defect model's SHA-256, so the history can be filtered by
    // model. Rows already stored keep the default: an old check reads with
    // empty fingerprints.
    R"sql(
ALTER TABLE checks ADD COLUMN defect_model_sha256 TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS checks_defect_model ON checks(defect_model_sha256, id);
)sql",
};
constexpr int kSchemaVersion = 1 + static_cast<int>(std::size(kMigrations));
constexpr std::size_t kSlotQueueLimit = 64;
constexpr std::size_t kMostShiftIntervals = 1000;

// The interval of a check, as SQL over whole seconds since 1970: integer
// arithmetic, so a check on an interval's first second is never put in the
// one before by a rounding of julianday's days.
constexpr const char* kIntervalOf =
    "(CAST(strftime('%s', started_at) AS INTEGER) - CAST(strftime('%s', ?1) AS INTEGER)) / ?3";

// A read transaction on the reader's connection for as long as this lives:
// every statement in it sees the same rows.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN"); }
  ~ReadTransaction() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
};

void write_file_or_disk_full(const fs::path& temporary, const fs::path& final_path,
                             std::span<const unsigned char> bytes) {
  try {
    platform::write_file_durably(temporary, final_path, bytes);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_space_on_device) throw DiskFull(e.what());
    throw;
  }
}

// The bytes an image keeps in memory until the writer is done with it.
std::uint64_t bytes_in_memory(const JournalImage& image) {
  const auto* bytes = std::get_if<std::vector<unsigned char>>(&image);
  return bytes ? bytes->size() : 0;
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

struct Job {
  CheckRecord record;
  JournalImage photo;
  JournalImage result;
  std::uint64_t bytes_held = 0;  // image bytes in memory, counted in held_bytes
};

// An image ready to be written.
struct PendingImage {
  ImageKind kind;
  std::vector<unsigned char> bytes;
};

}  // namespace

const char* image_media_type(std::span<const unsigned char> h) {
  auto starts = [&](std::initializer_list<unsigned char> magic, std::size_t at = 0) {
    if (h.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts({'B', 'M'})) return "image/bmp";
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A})) return "image/tiff";
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "image/webp";
  return "application/octet-stream";
}

struct Journal::Impl {
  // First member, so released last: after the writer stopped and the
  // database closed.
  std::optional<platform::FileLock> folder_lock;

  // ---- Constant after construction ----
  fs::path folder;
  fs::path images;
  fs::path db_path;
  JournalOptions options;

  // ---- Writer thread only (and the constructor before it starts) ----
  Database writer_db;
  std::uint64_t total_file_bytes = 0;
  std::uint64_t database_reserve = 0;  // log and index, see kWalPages
  std::mt19937_64 names{std::random_device{}()};
  bool disk_full_said = false;   // since a record last fitted on the disk without help
  bool disk_short = false;       // the record being written met a full disk

  // ---- Guarded by read_mutex: the readers' connection ----
  mutable std::mutex read_mutex;  // guards reader_db
  Database reader_db;

  // ---- Guarded by queue_mutex ----
  mutable std::mutex queue_mutex;  // guards the members below, up to `stats`
  std::condition_variable work_ready;  // queue not empty, or stopping
  std::condition_variable work_done;   // done_count advanced
  std::deque<Job> queue;
  std::deque<SlotChange> slot_queue;  // written before the next record
  bool stopping = false;
  std::uint64_t queued_count = 0;  // jobs ever queued
  std::uint64_t done_count = 0;    // jobs ever finished (written or failed)
  std::uint64_t held_bytes = 0;    // image bytes of queued jobs and of the one being written
  JournalStats stats;

  std::atomic<std::int64_t> last_id{0};
  std::thread writer;

  Impl(fs::path dir, JournalOptions opts) : folder(std::move(dir)), options(std::move(opts)) {
    if (options.keep == 0) throw std::invalid_argument("journal must keep at least one check");
    images = folder / "images";
    db_path = folder / "journal.sqlite3";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw JournalError("cannot create journal folder " + folder.string() + ": " + ec.message());
    const bool lock_file_was_there = fs::exists(folder / kLockFile, ec);
    lock_folder();
    // Everything is looked at before anything is made: a refused folder is
    // left as it was found, without the lock file this open just made in it.
    ImagesFolder found = ImagesFolder::absent;
    try {
      found = inspect_images_folder(images);
      if (found == ImagesFolder::unmarked && !fs::exists(db_path, ec)) {
        throw JournalError(images.string() + " was not made by a journal (no journal.sqlite3 beside it): nothing "
                           "in it was touched; give the journal a folder of its own");
      }
    } catch (const JournalError&) {
      if (!lock_file_was_there) fs::remove(folder / kLockFile, ec);
      throw;
    }
    writer_db = open_database(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    set_up_schema(/*may_create=*/found != ImagesFolder::unmarked);
    if (found == ImagesFolder::absent) create_images_folder(folder, images);
    if (found == ImagesFolder::unmarked) mark_images_folder(images);
    keep_room();
    reader_db = open_database(db_path, SQLITE_OPEN_READONLY);
    total_file_bytes = static_cast<std::uint64_t>(
        query_integer(writer_db.get(), "SELECT COALESCE(SUM(file_bytes), 0) FROM checks").value_or(0));
    last_id = query_integer(writer_db.get(), "SELECT COALESCE(MAX(id), 0) FROM checks").value_or(0);
    remove_unnamed_files();
    writer = std::thread([this] { writer_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(queue_mutex);
      stopping = true;
    }
    work_ready.notify_all();
    if (writer.joinable()) writer.join();
  }

  void lock_folder() {
    const fs::path path = folder / kLockFile;
    std::string holder;
    try {
      folder_lock = platform::FileLock::try_acquire(
          path, "process " + std::to_string(platform::current_process_id()) + "\n", &holder);
    } catch (const std::system_error& e) {
      throw JournalError(e.what());
    }
    if (folder_lock) return;
    // The holder's note, as one short line of plain text.
    std::string note;
    for (char c : holder) {
      if (c == '\n' || note.size() >= 64) break;
      if (c >= ' ' && c <= '~') note += c;
    }
    throw JournalError("journal folder " + folder.string() + " is being written by " +
                       (note.empty() ? std::string("another process") : note) +
                       ": one process writes a journal at a time");
  }

  // Files of the journal's making that no row names (see
  // remove_files_not_named).
  void remove_unnamed_files() {
    std::set<std::string> named;
    Statement s(writer_db.get(), "SELECT photo_file, result_file FROM checks");
    while (s.step()) {
      for (int col = 0; col < 2; ++col) {
        if (auto name = s.text(col)) named.insert(std::move(*name));
      }
    }
    remove_files_not_named(images, named);
  }

  // Makes the room file when it is missing; quietly leaves it missing when the
  // disk has no room for it (it is made again after the next deletion).
  void keep_room() noexcept {
    const fs::path room = folder / kRoomFile;
    std::error_code ec;
    if (fs::exists(room, ec)) return;
    const fs::path temporary = folder / (std::string(kRoomFile) + ".tmp");
    fs::remove(temporary, ec);
    try {
      const std::vector<unsigned char> zeros(kRoomBytes);
      platform::write_file_durably(temporary, room, zeros);
    } catch (...) {
    }
  }

  void give_up_room() noexcept {
    std::error_code ec;
    fs::remove(folder / kRoomFile, ec);
  }

  void set_up_schema(bool may_create) {
    sqlite3* db = writer_db.get();
    if (query_text(db, "PRAGMA journal_mode=WAL").value_or("") != "wal") {
      throw JournalError("journal database " + db_path.string() + " cannot use WAL mode");
    }
    // FULL: a committed row survives a power cut, not only a killed process.
    exec(db, "PRAGMA synchronous=FULL");
    const std::int64_t page = query_integer(db, "PRAGMA page_size").value_or(4096);
    exec(db, ("PRAGMA wal_autocheckpoint=" + std::to_string(kWalPages)).c_str());
    exec(db, ("PRAGMA journal_size_limit=" + std::to_string(kWalPages * page)).c_str());
    database_reserve = static_cast<std::uint64_t>((kWalPages + 16) * page + 32768);
    const std::int64_t found = query_integer(db, "PRAGMA user_version").value_or(0);
    if (found == 0) {
      if (!may_create || query_integer(db, "SELECT COUNT(*) FROM sqlite_master").value_or(0) != 0) {
        throw JournalError(db_path.string() + " is not a check journal");
      }
      Transaction t(db);
      exec(db, kSchema);
      exec(db, "PRAGMA user_version=1");
      t.commit();
    } else if (found > kSchemaVersion) {
      throw JournalError(db_path.string() + " is a journal of another version (" + std::to_string(found) + ")");
    }
    migrate(std::max<std::int64_t>(found, 1));
  }

  // Each step and its version number in one transaction: a crash leaves the
  // database at one version or the next.
  void migrate(std::int64_t version) {
    sqlite3* db = writer_db.get();
    for (; version < kSchemaVersion; ++version) {
      Transaction t(db);
      exec(db, kMigrations[version - 1]);
      exec(db, ("PRAGMA user_version=" + std::to_string(version + 1)).c_str());
      t.commit();
    }
  }

  // ---- Writer ----

  void writer_loop() {
    for (;;) {
      std::optional<Job> next;
      std::deque<SlotChange> changes;
      {
        std::unique_lock lock(queue_mutex);
        work_ready.wait(lock, [&] { return stopping || !queue.empty() || !slot_queue.empty(); });
        changes.swap(slot_queue);
        if (queue.empty() && changes.empty()) return;
        if (!queue.empty()) {
          next = std::move(queue.front());
          queue.pop_front();
        }
      }
      if (!changes.empty()) {
        write_slot_changes(changes);
        {
          std::lock_guard lock(queue_mutex);
          done_count += changes.size();
        }
        work_done.notify_all();
      }
      if (!next) continue;
      Job& job = *next;
      const std::uint64_t job_bytes = job.bytes_held;
      const auto t0 = std::chrono::steady_clock::now();
      std::uint64_t bytes = 0;
      bool ok = false;
      try {
        bytes = write(job);
        ok = true;
      } catch (const std::exception& e) {
        say_error("journal: check of " + utc_text(job.record.started_at) + " not recorded: " + e.what());
      } catch (...) {
        say_error("journal: check of " + utc_text(job.record.started_at) + " not recorded");
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      {
        std::lock_guard lock(queue_mutex);
        if (ok) {
          ++stats.written;
          stats.last_write_seconds = seconds;
          stats.total_write_seconds += seconds;
          stats.last_record_bytes = bytes;
        } else {
          ++stats.failed;
        }
        held_bytes -= std::min(held_bytes, job_bytes);
        ++done_count;
      }
      work_done.notify_all();
    }
  }

  // Connection changes are worth less than checks: one that cannot be
  // written costs a line, and the oldest beyond the bound go.
  void write_slot_changes(const std::deque<SlotChange>& changes) noexcept {
    try {
      Transaction t(writer_db.get());
      for (const SlotChange& c : changes) {
        Statement insert(writer_db.get(), "INSERT INTO slot_changes(at, slot, connected, address) VALUES(?1, ?2, ?3, ?4)");
        insert.bind(1, utc_text(c.at)).bind(2, c.slot).bind(3, std::int64_t{c.connected}).bind(4, c.address).step();
      }
      Statement trim(writer_db.get(),
                     "DELETE FROM slot_changes WHERE id <= (SELECT id FROM slot_changes ORDER BY id DESC LIMIT 1 OFFSET ?1)");
      trim.bind(1, static_cast<std::int64_t>(options.slot_changes_keep)).step();
      t.commit();
    } catch (const std::exception& e) {
      say_error(std::string("journal: connection change not recorded: ") + e.what());
    }
  }

  // Reads the job's images, fills in the photograph's size and digest.
  std::vector<PendingImage> load_images(Job& job) {
    std::vector<PendingImage> out;
    auto load = [](JournalImage& source) -> std::optional<std::vector<unsigned char>> {
      if (auto* bytes = std::get_if<std::vector<unsigned char>>(&source)) return std::move(*bytes);
      if (const auto* path = std::get_if<fs::path>(&source)) {
        try {
          return platform::read_whole_file(*path, kLargestImage);
        } catch (const std::exception&) {
          return std::nullopt;  // an unreadable photograph is the record's own story
        }
      }
      return std::nullopt;
    };
    CheckRecord& r = job.record;
    const bool need_photo = options.copy_photo || !r.photo_size || r.photo_sha256.empty();
    if (need_photo) {
      if (auto photo = load(job.photo)) {
        if (!r.photo_size) r.photo_size = photo->size();
        if (r.photo_sha256.empty()) r.photo_sha256 = sha256_hex(*photo);
        if (options.copy_photo) out.push_back({ImageKind::photo, std::move(*photo)});
      }
    }
    if (options.copy_result) {
      if (auto result = load(job.result)) out.push_back({ImageKind::result, std::move(*result)});
    }
    return out;
  }

  std::uint64_t database_bytes() const {
    const std::uint64_t log = size_or_zero(fs::path(db_path.string() + "-wal")) +
                              size_or_zero(fs::path(db_path.string() + "-shm"));
    return size_or_zero(db_path) + std::max(log, database_reserve) + kRoomBytes;
  }

  // Whether `need` more bytes would fit under the cap in a journal emptied of
  // its checks. The database never shrinks when rows go, so its present size
  // is what an empty journal takes too.
  bool fits_when_empty(std::uint64_t need) const { return database_bytes() + need <= options.max_bytes; }

  // Deletes the oldest checks until `need` more bytes fit under the cap.
  // Returns false when they do not fit even in an empty journal.
  bool make_room(std::uint64_t need) {
    if (!fits_when_empty(need)) return false;
    while (total_file_bytes + database_bytes() + need > options.max_bytes) {
      if (!delete_oldest()) return false;
    }
    return true;
  }

  bool delete_oldest() {
    const auto oldest = query_integer(writer_db.get(), "SELECT id FROM checks ORDER BY id LIMIT 1");
    if (!oldest) return false;
    delete_checks({*oldest});
    return true;
  }

  std::optional<std::uint64_t> free_space() const {
    if (options.free_space) return options.free_space();
    std::error_code ec;
    const fs::space_info info = fs::space(folder, ec);
    if (ec) return std::nullopt;
    return info.available;
  }

  void say_disk_full() {
    disk_short = true;
    if (disk_full_said) return;
    disk_full_said = true;
    say_error("journal: the disk of " + folder.string() + " is full: the oldest checks make room for new ones");
  }

  // The disk is a second cap, one the journal does not set: when it has less
  // room than a record needs (with the database's reserve), the oldest checks
  // go as for the size cap. Asking first spares a write that would fail
  // halfway; a full disk found by a write is handled in write() all the same.
  void make_disk_room(std::uint64_t need) {
    for (;;) {
      const auto room = free_space();
      if (!room || *room >= need + database_reserve) return;
      say_disk_full();
      if (!delete_oldest()) return;
    }
  }

  void keep_newest() {
    std::vector<std::int64_t> ids;
    Statement s(writer_db.get(), "SELECT id FROM checks ORDER BY id DESC LIMIT -1 OFFSET ?1");
    s.bind(1, static_cast<std::int64_t>(options.keep));
    while (s.step()) ids.push_back(s.integer(0));
    if (!ids.empty()) delete_checks(ids);
  }

  // Rows first, then their files: a crash in between leaves only files that
  // no row names, which the next open removes.
  void delete_checks(const std::vector<std::int64_t>& ids) {
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    Transaction t(writer_db.get());
    for (std::int64_t id : ids) {
      Statement s(writer_db.get(), "SELECT photo_file, result_file, file_bytes FROM checks WHERE id=?1");
      s.bind(1, id);
      if (!s.step()) continue;
      for (int col = 0; col < 2; ++col) {
        if (auto name = s.text(col); name && is_journal_file_name(*name)) files.push_back(images / *name);
      }
      bytes += static_cast<std::uint64_t>(s.integer(2));
      Statement d(writer_db.get(), "DELETE FROM checks WHERE id=?1");
      d.bind(1, id).step();
    }
    t.commit();
    total_file_bytes -= std::min(total_file_bytes, bytes);
    for (const fs::path& p : files) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }

  std::string new_file_name(const CheckRecord& r, ImageKind kind, std::span<const unsigned char> bytes) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(r.started_at.time_since_epoch()).count();
    char token[64];
    std::snprintf(token, sizeof token, "%lld-%016llx", static_cast<long long>(micros),
                  static_cast<unsigned long long>(names()));
    return std::string(token) + (kind == ImageKind::photo ? "-photo" : "-result") + image_extension(bytes);
  }

  // Returns the bytes the record takes (images + row).
  std::uint64_t write(Job& job) {
    std::vector<PendingImage> pending = load_images(job);
    const CheckRecord& r = job.record;
    const std::string record_json = check_record_to_json(r).dump();
    std::uint64_t image_bytes = 0;
    for (const PendingImage& p : pending) image_bytes += p.bytes.size();
    // Images that cannot fit even in an empty journal must not empty it first.
    if (!fits_when_empty(image_bytes + record_json.size())) {
      if (!pending.empty()) {
        say_error("journal: images of check " + utc_text(r.started_at) + " not kept: larger than the journal's size cap");
      }
      pending.clear();
      image_bytes = 0;
    }
    if (!make_room(image_bytes + record_json.size())) {
      throw JournalError("the record alone is larger than the journal's size cap");
    }

    disk_short = false;
    make_disk_room(image_bytes + record_json.size());
    for (;;) {
      try {
        store(r, pending, image_bytes, record_json);
        break;
      } catch (const DiskFull&) {
        say_disk_full();
        give_up_room();
        const bool deleted = delete_oldest();
        keep_room();
        if (deleted) continue;
        if (pending.empty()) throw;
        say_error("journal: images of check " + utc_text(r.started_at) + " not kept: the disk is full");
        pending.clear();
        image_bytes = 0;
      }
    }
    if (!disk_short) disk_full_said = false;

    try {
      keep_newest();
    } catch (const std::exception& e) {
      say_error(std::string("journal: old checks not removed: ") + e.what());
    }
    return image_bytes + record_json.size();
  }

  // Writes the images, then the row naming them; on failure removes the
  // images again and throws (DiskFull when the disk had no room).
  void store(const CheckRecord& r, const std::vector<PendingImage>& pending, std::uint64_t image_bytes,
             const std::string& record_json) {
    FilesGuard guard;
    std::optional<std::string> photo_file, result_file;
    for (const PendingImage& p : pending) {
      const std::string name = new_file_name(r, p.kind, p.bytes);
      const fs::path final_path = images / name;
      guard.add(final_path);
      write_file_or_disk_full(images / (name + ".tmp"), final_path, p.bytes);
      (p.kind == ImageKind::photo ? photo_file : result_file) = name;
    }

    Statement insert(writer_db.get(),
                     "INSERT INTO checks(started_at, ended_at, origin, origin_address, outcome, outcome_detail,"
                     " box_count, photo_file, result_file, file_bytes, record, defect_pixels, defect_model_sha256)"
                     " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    insert.bind(1, utc_text(r.started_at))
        .bind(2, utc_text(r.ended_at))
        .bind(3, std::string(to_string(r.origin)))
        .bind(4, r.origin_address)
        .bind(5, std::string(to_string(r.outcome)))
        .bind(6, r.outcome_detail)
        .bind(7, static_cast<std::int64_t>(r.boxes.size()))
        .bind(8, photo_file)
        .bind(9, result_file)
        .bind(10, static_cast<std::int64_t>(image_bytes))
        .bind(11, record_json)
        .bind(12, r.defect_pixels)
        .bind(13, r.models.defect_model.sha256);
    insert.step();
    guard.release();
    total_file_bytes += image_bytes;
    last_id = sqlite3_last_insert_rowid(writer_db.get());
  }

  // ---- Readers ----

  static CheckSummary summary_from(const Statement& s) {
    return CheckSummary{
        .id = s.integer(0),
        .started_at = parse_utc_text(s.text(1).value_or("")).value_or(WallTime{}),
        .ended_at = parse_utc_text(s.text(2).value_or("")).value_or(WallTime{}),
        .origin = check_origin_from_string(s.text(3).value_or("")).value_or(CheckOrigin::master),
        .origin_address = s.text(4).value_or(""),
        .outcome = check_outcome_from_string(s.text(5).value_or("")).value_or(CheckOutcome::error),
        .outcome_detail = s.text(6).value_or(""),
        .box_count = static_cast<std::size_t>(s.integer(7)),
        .has_photo = s.text(8).has_value(),
        .has_result = s.text(9).has_value(),
        .defect_model_sha256 = s.text(10).value_or(""),
    };
  }
};

Journal::Journal(fs::path folder, JournalOptions options)
    : impl_(std::make_unique<Impl>(std::move(folder), options)) {}

Journal::~Journal() = default;

bool Journal::submit(CheckRecord record, JournalImage photo, JournalImage result) noexcept {
  try {
    std::string refused;
    std::string images_left;  // why the images in memory were not queued
    JournalImage left_photo, left_result;  // freed after the lock
    const WallTime started_at = record.started_at;
    {
      std::lock_guard lock(impl_->queue_mutex);
      ++impl_->stats.submitted;
      const std::uint64_t bytes = bytes_in_memory(photo) + bytes_in_memory(result);
      if (impl_->stopping) {
        refused = "journal closing";
      } else if (impl_->queue.size() >= impl_->options.queue_limit) {
        refused = "journal queue full";
      } else {
        Job job{std::move(record), std::move(photo), std::move(result), bytes};
        if (bytes > 0 && impl_->held_bytes + bytes > impl_->options.queue_max_bytes) {
          images_left = std::to_string(bytes) + " bytes do not fit in the journal's queue (" +
                        std::to_string(impl_->held_bytes) + " of " + std::to_string(impl_->options.queue_max_bytes) +
                        " bytes taken)";
          // Still measured, though no longer digested.
          if (const auto* p = std::get_if<std::vector<unsigned char>>(&job.photo); p && !job.record.photo_size) {
            job.record.photo_size = p->size();
          }
          if (bytes_in_memory(job.photo) > 0) left_photo = std::exchange(job.photo, std::monostate{});
          if (bytes_in_memory(job.result) > 0) left_result = std::exchange(job.result, std::monostate{});
          job.bytes_held = 0;
        }
        impl_->held_bytes += job.bytes_held;
        impl_->queue.push_back(std::move(job));
        ++impl_->queued_count;
      }
      if (!refused.empty()) ++impl_->stats.dropped;
    }
    if (refused.empty()) {
      impl_->work_ready.notify_one();
      if (!images_left.empty()) {
        say_error("journal: images of check " + utc_text(started_at) + " not kept: " + images_left);
      }
      return true;
    }
    say_error("journal: check of " + utc_text(record.started_at) + " not recorded: " + refused);
  } catch (...) {
    // Out of memory while queuing: the check goes on unrecorded.
  }
  return false;
}

void Journal::record_slot_change(SlotChange change) noexcept {
  try {
    bool queued = false;
    {
      std::lock_guard lock(impl_->queue_mutex);
      if (!impl_->stopping && impl_->slot_queue.size() < kSlotQueueLimit) {
        impl_->slot_queue.push_back(std::move(change));
        ++impl_->queued_count;
        queued = true;
      }
    }
    if (queued) {
      impl_->work_ready.notify_one();
    } else {
      say_error("journal: connection change of the " + change.slot + " not recorded: journal queue full");
    }
  } catch (...) {
    // Out of memory while queuing: the change goes unrecorded.
  }
}

void Journal::flush() {
  std::unique_lock lock(impl_->queue_mutex);
  const std::uint64_t target = impl_->queued_count;
  impl_->work_done.wait(lock, [&] { return impl_->done_count >= target; });
}

std::int64_t Journal::last_id() const noexcept { return impl_->last_id.load(); }

JournalStats Journal::stats() const {
  std::lock_guard lock(impl_->queue_mutex);
  return impl_->stats;
}

const fs::path& Journal::folder() const { return impl_->folder; }

CheckPage Journal::list(const CheckFilter& filter) const {
  const std::size_t limit = std::clamp<std::size_t>(filter.limit, 1, kLargestPage);
  const std::optional<std::string> outcome =
      filter.outcome ? std::optional<std::string>(to_string(*filter.outcome)) : std::nullopt;
  const std::optional<std::string> from = filter.from ? std::optional(utc_text(*filter.from)) : std::nullopt;
  const std::optional<std::string> to = filter.to ? std::optional(utc_text(*filter.to)) : std::nullopt;
  // A model is matched by a prefix of its hash: the page and the console
  // show a short one.
  const std::optional<std::string> model =
      filter.defect_model ? std::optional<std::string>(*filter.defect_model + "%") : std::nullopt;
  constexpr const char* kWhere =
      " WHERE (?1 IS NULL OR outcome = ?1) AND (?2 IS NULL OR started_at >= ?2) AND (?3 IS NULL OR started_at < ?3)"
      " AND (?6 IS NULL OR defect_model_sha256 LIKE ?6)";

  std::lock_guard lock(impl_->read_mutex);
  sqlite3* db = impl_->reader_db.get();
  // One read transaction, so the count and the page see the same rows.
  const ReadTransaction read(db);
  CheckPage page;
  {
    Statement count(db, (std::string("SELECT COUNT(*) FROM checks") + kWhere).c_str());
    count.bind(1, outcome).bind(2, from).bind(3, to).bind(6, model);
    count.step();
    page.total = count.integer(0);
  }
  Statement rows(db, (std::string("SELECT id, started_at, ended_at, origin, origin_address, outcome, outcome_detail,"
                                  " box_count, photo_file, result_file, defect_model_sha256 FROM checks") +
                      kWhere + " ORDER BY id DESC LIMIT ?4 OFFSET ?5")
                         .c_str());
  const std::uint64_t offset = static_cast<std::uint64_t>(filter.page) * limit;
  rows.bind(1, outcome)
      .bind(2, from)
      .bind(3, to)
      .bind(4, static_cast<std::int64_t>(limit))
      .bind(5, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)))
      .bind(6, model);
  while (rows.step()) page.checks.push_back(Impl::summary_from(rows));
  return page;
}

std::optional<StoredCheck> Journal::get(std::int64_t id) const {
  std::lock_guard lock(impl_->read_mutex);
  Statement s(impl_->reader_db.get(), "SELECT record, photo_file, result_file, file_bytes FROM checks WHERE id=?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  StoredCheck stored{
      .id = id,
      .record = {},
      .has_photo = s.text(1).has_value(),
      .has_result = s.text(2).has_value(),
      .file_bytes = static_cast<std::uint64_t>(s.integer(3)),
  };
  try {
    stored.record = check_record_from_json(nlohmann::json::parse(s.text(0).value_or("")));
  } catch (const std::exception& e) {
    throw JournalError("check " + std::to_string(id) + " cannot be read: " + e.what());
  }
  return stored;
}

std::optional<fs::path> Journal::image_file(std::int64_t id, ImageKind kind) const {
  std::lock_guard lock(impl_->read_mutex);
  Statement s(impl_->reader_db.get(), kind == ImageKind::photo ? "SELECT photo_file FROM checks WHERE id=?1"
                                                                 : "SELECT result_file FROM checks WHERE id=?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  const std::optional<std::string> name = s.text(0);
  if (!name || !is_plain_name(*name)) return std::nullopt;
  return impl_->images / *name;
}

namespace {

double median_of(std::vector<double>& sorted) {
  if (sorted.empty()) return 0.0;
  const std::size_t half = sorted.size() / 2;
  return sorted.size() % 2 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
}

SlotChange slot_change_from(const Statement& s) {
  return SlotChange{.at = parse_utc_text(s.text(0).value_or("")).value_or(WallTime{}),
                    .slot = s.text(1).value_or(""),
                    .connected = s.integer(2) != 0,
                    .address = s.text(3).value_or("")};
}

}  // namespace

ShiftFigures Journal::shift(WallTime from, WallTime to, std::chrono::seconds interval) const {
  if (interval < std::chrono::minutes(1)) throw std::invalid_argument("shift intervals are at least a minute");
  if (to < from) to = from;
  const auto count = static_cast<std::size_t>((to - from + interval - std::chrono::microseconds(1)) / interval);
  if (count > kMostShiftIntervals) throw std::invalid_argument("too many shift intervals");
  ShiftFigures f{.from = from, .to = to, .interval = interval};
  for (std::size_t i = 0; i < count; ++i) f.intervals.push_back(ShiftInterval{.start = from + interval * i});
  const std::string from_text = utc_text(from);
  const std::string to_text = utc_text(to);

  std::lock_guard lock(impl_->read_mutex);
  sqlite3* db = impl_->reader_db.get();
  // One read transaction: every figure counts the same rows.
  const ReadTransaction read(db);

  // Sums by interval and outcome; the index on started_at finds the period.
  {
    Statement s(db,
                (std::string("SELECT ") + kIntervalOf +
                 " AS slot_index, outcome, COUNT(*), SUM(box_count),"
                 " SUM(COALESCE(defect_pixels, json_extract(record, '$.defect_pixels'), 0))"
                 " FROM checks WHERE started_at >= ?1 AND started_at < ?2 GROUP BY slot_index, outcome")
                    .c_str());
    s.bind(1, from_text).bind(2, to_text).bind(3, static_cast<std::int64_t>(interval.count()));
    while (s.step()) {
      const std::int64_t i = std::clamp<std::int64_t>(s.integer(0), 0, static_cast<std::int64_t>(count) - 1);
      ShiftInterval& slot = f.intervals[static_cast<std::size_t>(i)];
      const auto outcome = check_outcome_from_string(s.text(1).value_or("")).value_or(CheckOutcome::error);
      const std::int64_t checks = s.integer(2);
      slot.checks += checks;
      slot.outcomes[static_cast<int>(outcome)] += checks;
      slot.boxes += s.integer(3);
      slot.defect_pixels += s.integer(4);
      f.checks += checks;
      f.outcomes[static_cast<int>(outcome)] += checks;
      f.boxes += s.integer(3);
      f.defect_pixels += s.integer(4);
      if (outcome == CheckOutcome::boxes) f.checks_with_boxes += checks;
    }
  }
  // Check times, slowest last, for medians.
  {
    Statement s(db,
                (std::string("SELECT ") + kIntervalOf +
                 ", (julianday(ended_at) - julianday(started_at)) * 86400.0 AS took, id"
                 " FROM checks WHERE started_at >= ?1 AND started_at < ?2 ORDER BY took")
                    .c_str());
    s.bind(1, from_text).bind(2, to_text).bind(3, static_cast<std::int64_t>(interval.count()));
    std::vector<double> all;
    std::vector<std::vector<double>> by_interval(count);
    while (s.step()) {
      const std::int64_t i = std::clamp<std::int64_t>(s.integer(0), 0, static_cast<std::int64_t>(count) - 1);
      const double took = std::max(0.0, s.real(1));
      all.push_back(took);
      by_interval[static_cast<std::size_t>(i)].push_back(took);
      f.slowest_id = s.integer(2);
    }
    f.median_seconds = median_of(all);
    f.slowest_seconds = all.empty() ? 0.0 : all.back();
    for (std::size_t i = 0; i < count; ++i) {
      f.intervals[i].median_seconds = median_of(by_interval[i]);
      f.intervals[i].slowest_seconds = by_interval[i].empty() ? 0.0 : by_interval[i].back();
    }
  }
  // Each slot's last change before the period, then the changes within.
  {
    Statement s(db,
                "SELECT at, slot, connected, address FROM slot_changes WHERE id IN"
                " (SELECT MAX(id) FROM slot_changes WHERE at < ?1 GROUP BY slot) ORDER BY slot");
    s.bind(1, from_text);
    while (s.step()) f.slot_state_at_from.push_back(slot_change_from(s));
  }
  {
    Statement s(db, "SELECT at, slot, connected, address FROM slot_changes WHERE at >= ?1 AND at < ?2 ORDER BY id");
    s.bind(1, from_text).bind(2, to_text);
    while (s.step()) f.slot_changes.push_back(slot_change_from(s));
  }
  return f;
}

}  // namespace kx71
