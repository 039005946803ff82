// Journal: every check kept, with its photograph and result image, in a
// folder the cell names (`--journal DIR`).
//
// Layout of the folder:
//   journal.sqlite3 (+ -wal, -shm)   one row per check, SQLite in WAL mode
//   journal.lock                     locked by the process that writes the journal
//   images/                          the copied photographs and result images,
//     .kx71-journal                  the mark of a folder the journal made
//
// Ownership. The journal deletes only files it can prove are its own: named
// the way it names images, inside an images/ folder that carries its mark.
// It creates images/ with the mark in one step (a crash leaves either both or
// neither). An images/ folder that holds any other file, or that has no mark
// and no journal database beside it, is refused when the journal opens, and
// nothing in it is touched. An unmarked images/ beside a journal database,
// holding only journal-named files, is one an earlier version made: it is
// adopted (marked) as it is.
//
// Writing. submit() hands a record to a background writer thread and returns
// at once: the check's caller (the master's worker, after the reply went out)
// never waits for a disk. The writer keeps every step crash-safe: an image is
// written under a temporary name, flushed, renamed and its folder flushed
// before the row naming it is committed; old rows are deleted before their
// files. A kill at any moment leaves a database that opens, passes
// `PRAGMA integrity_check`, and has no row naming a missing file; leftovers
// (temporary files, files of a row never committed) are removed the next time
// the journal opens. A record that cannot be written (disk full, folder gone
// read-only, queue full) costs one console line on the error stream and
// nothing else: nothing is thrown into the caller.
//
// A full disk: when the folder's file system has no room for a record (asked
// before writing, or told by a failed write), the oldest checks make room as
// they do for the size cap, and the write is tried again; one console line
// says the disk is full, once until a record fits again without help.
//
// Bounds: the newest `keep` checks and at most `max_bytes` of database plus
// images; the oldest checks go first, with their files. Images that could not
// fit even in an empty journal are not kept (their row is, with one line) and
// remove nothing. In memory: at most `queue_limit` records and `queue_max_bytes`
// of image bytes wait for the writer or are being written; a record whose
// image bytes do not fit there is queued without them (one line), because its
// row is worth more than nothing.
//
// Reading (the operator view). list(), get() and image_file() may be called
// from any thread, concurrently with the writer (SQLite's WAL lets readers and
// the writer proceed together). They throw JournalError when the database
// cannot be read. Images are found by (id, kind) only: no name taken from a
// request ever reaches the file system.
//
// The shift (the operator view's figures over a period) is read with SQL over
// the rows: checks per interval, outcomes, boxes, defect area, check times,
// and the cell's connection changes, which the journal keeps beside the
// checks (record_slot_change; the newest `slot_changes_keep`, written by the
// same writer thread, queued apart from the records so that a flapping
// connection never costs a check its place in the queue).
//
// One process writes a folder at a time: the journal holds an exclusive lock
// on journal.lock while it is open (the system releases it when the process
// ends, however it ends), and a second writer is refused when it opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/check_record.h"

namespace kx71 {

class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JournalOptions {
  std::size_t keep = 1000;                 // newest checks kept (at least 1)
  std::uint64_t max_bytes = 4ull << 30;    // database + images
  bool copy_photo = true;                  // keep a copy of each photograph
  bool copy_result = true;                 // keep a copy of each result image
  std::size_t queue_limit = 8;             // records waiting for the writer
  std::uint64_t queue_max_bytes = 128ull << 20;  // image bytes held in memory for the writer
  // Bytes still free on the journal folder's disk; empty: the file system's
  // own answer. Tests give the journal a small disk with it.
  std::function<std::uint64_t()> free_space{};
  std::size_t slot_changes_keep = 10000;   // newest connection changes kept
};

// An image to keep beside a record: none; a file, read by the writer when it
// gets to the record (the caller must leave it unchanged until then, or pass
// the bytes); or the bytes themselves.
using JournalImage = std::variant<std::monostate, std::filesystem::path, std::vector<unsigned char>>;

enum class ImageKind { photo, result };

struct CheckFilter {
  std::optional<CheckOutcome> outcome;
  std::optional<WallTime> from;  // started_at >= from
  std::optional<WallTime> to;    // started_at < to
  std::size_t page = 0;          // 0 is the newest page
  std::size_t limit = 50;        // checks per page, 1 to 500
  // Checks whose defect model's SHA-256 begins with this (lower-case hex);
  // an old check, kept before models were fingerprinted, matches only "".
  std::optional<std::string> defect_model;
};

// One line of the history.
struct CheckSummary {
  std::int64_t id = 0;
  WallTime started_at{};
  WallTime ended_at{};
  CheckOrigin origin = CheckOrigin::master;
  std::string origin_address;
  CheckOutcome outcome = CheckOutcome::error;
  std::string outcome_detail;
  std::size_t box_count = 0;
  bool has_photo = false;
  bool has_result = false;
  std::string defect_model_sha256;  // empty for checks kept before it was
};

struct CheckPage {
  std::vector<CheckSummary> checks;  // newest first
  std::int64_t total = 0;            // checks matching the filter, all pages
};

struct StoredCheck {
  std::int64_t id = 0;
  CheckRecord record;
  bool has_photo = false;
  bool has_result = false;
  std::uint64_t file_bytes = 0;  // both images
};

// A slot of the cell ("master" or "robot") filled or emptied.
struct SlotChange {
  WallTime at{};
  std::string slot;
  bool connected = false;
  std::string address;  // the peer's "ip:port"; empty when emptied
};

// The figures of a period [from, to), cut into intervals of `interval`.
struct ShiftInterval {
  WallTime start{};
  std::int64_t checks = 0;
  std::int64_t outcomes[7] = {};  // by CheckOutcome's order
  std::int64_t boxes = 0;
  std::int64_t defect_pixels = 0;
  double median_seconds = 0.0;    // of the interval's checks; 0 without one
  double slowest_seconds = 0.0;
};

struct ShiftFigures {
  WallTime from{};
  WallTime to{};
  std::chrono::seconds interval{3600};
  std::vector<ShiftInterval> intervals{};  // oldest first, every interval of the period
  std::int64_t checks = 0;
  std::int64_t outcomes[7] = {};
  std::int64_t boxes = 0;
  std::int64_t checks_with_boxes = 0;
  std::int64_t defect_pixels = 0;  // rows written before the column existed count as stored in their record
  double median_seconds = 0.0;
  double slowest_seconds = 0.0;
  std::int64_t slowest_id = 0;     // 0 without a check
  // Each slot's state when the period began (the last change before it;
  // none when the journal keeps none), then its changes within, oldest first.
  std::vector<SlotChange> slot_state_at_from{};
  std::vector<SlotChange> slot_changes{};
};

// Counters since the journal opened.
struct JournalStats {
  std::uint64_t submitted = 0;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;  // queue full
  std::uint64_t failed = 0;   // the writer could not store them
  double last_write_seconds = 0.0;   // writer's time for the last record
  double total_write_seconds = 0.0;
  std::uint64_t last_record_bytes = 0;  // images + row of the last record
};

class Journal {
 public:
  // Opens the journal in `folder`, creating the folder, images/ and the
  // database when missing, and removes the journal's own files no row names.
  // Throws JournalError when the folder or database cannot be created or
  // opened for writing, when another writer holds the folder (the message
  // names the folder and the holder), or when the folder holds something else
  // than a journal (see Ownership: nothing is removed then);
  // std::invalid_argument for keep == 0.
  Journal(std::filesystem::path folder, JournalOptions options = {});
  // Writes what is still queued, then stops the writer.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Queues `record` with its images for the writer. Returns false when it
  // was not queued (queue full or journal stopping; one console line says
  // so). Never blocks on I/O and never throws. A record whose photo_size or
  // photo_sha256 is empty gets them from the photograph the writer reads.
  bool submit(CheckRecord record, JournalImage photo = {}, JournalImage result = {}) noexcept;

  // Queues a connection change for the writer, as submit() does (never
  // blocks, never throws; a full queue drops it with one console line).
  void record_slot_change(SlotChange change) noexcept;

  // Waits until everything submitted before the call has been written (or
  // has failed). For tests and shut-down.
  void flush();

  // Id of the newest stored check, 0 when none. Cheap; any thread.
  std::int64_t last_id() const noexcept;

  JournalStats stats() const;

  CheckPage list(const CheckFilter& filter) const;
  std::optional<StoredCheck> get(std::int64_t id) const;
  // The stored image of check `id`, nullopt when the check or that image is
  // not kept. The file may be removed by retention at any time after.
  std::optional<std::filesystem::path> image_file(std::int64_t id, ImageKind kind) const;

  // The figures of [from, to) in intervals of `interval` (at least a minute;
  // at most 1000 intervals, else std::invalid_argument). Any thread.
  ShiftFigures shift(WallTime from, WallTime to, std::chrono::seconds interval) const;

  const std::filesystem::path& folder() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The media type of an image's bytes by their first bytes: "image/jpeg",
// "image/png", "image/bmp", "image/tiff", "image/webp", else
// "application/octet-stream".
const char* image_media_type(std::span<const unsigned char> head);

}  // namespace kx71
