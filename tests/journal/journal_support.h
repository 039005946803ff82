// Test support for the journal and the operator view: a temporary folder,
// records like the demo check's, a capture of the error stream and an
// independent check of a journal folder straight through SQLite.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/console.h"
#include "common/check_record.h"
#include "common/sha256.h"

namespace kx71::testing {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("kx71-journal-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline fs::path demo_photo() {
  return fs::path(KX71_SOURCE_DIR) / "examples" / "demo" / "images" / "20250827_165832.jpg";
}

inline std::vector<unsigned char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes that look like a JPEG (its first three bytes), `size` long.
inline std::vector<unsigned char> fake_jpeg(std::size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  std::mt19937 gen(seed);
  for (auto& b : bytes) b = static_cast<unsigned char>(gen());
  if (size >= 3) bytes[0] = 0xFF, bytes[1] = 0xD8, bytes[2] = 0xFF;
  return bytes;
}

// A record as the demo check fills it: three boxes, one unboxed defect,
// the default settings, every stage timed.
inline CheckRecord sample_record(CheckOutcome outcome = CheckOutcome::boxes,
                                 WallTime started = WallTime{std::chrono::seconds{1756284000}}) {
  CheckRecord r{
      .started_at = started,
      .ended_at = started + std::chrono::milliseconds{2981},
      .origin = CheckOrigin::master,
      .origin_address = "127.0.0.1:50412",
      .photo_path = "e:/images/waitCheck.jpg",
      .photo_size = std::nullopt,
      .photo_sha256 = "",
      .outcome = outcome,
      .outcome_detail = "",
      .region = PixelRect{.x = 612, .y = 402, .w = 2810, .h = 2190},
      .image_width = 4000,
      .image_height = 3000,
      .defect_pixels = 61234,
      .boxes = {},
      .unboxed = {},
      .reply = "",
      .settings = {},
      .engine = "onnxruntime",
      .stages = {
          {.name = "decode", .seconds = 0.031},
          {.name = "region model", .seconds = 0.012},
          {.name = "slices", .seconds = 0.412},
          {.name = "mask", .seconds = 0.021},
          {.name = "closing", .seconds = 0.008},
          {.name = "cover pass 1", .seconds = 1.203, .status = "OPTIMAL", .objective = 48211},
          {.name = "cover pass 2", .seconds = 0.611, .status = "FEASIBLE", .objective = 5120},
          {.name = "plan", .seconds = 0.044},
          {.name = "overlay", .seconds = 0.019},
          {.name = "write", .seconds = 0.087},
      },
  };
  if (outcome == CheckOutcome::boxes) {
    r.boxes = {
        {.center_x = 970, .center_y = 1030, .direction = "X", .size = 20, .ratio = 0.1, .defect_pixels = 6263,
         .rect = PixelRect{.x = 570, .y = 840, .w = 800, .h = 380}},
        {.center_x = 970, .center_y = 1512, .direction = "X", .size = 20, .ratio = 0.1, .defect_pixels = 6880,
         .rect = PixelRect{.x = 570, .y = 1322, .w = 800, .h = 380}},
        {.center_x = 2553, .center_y = 849, .direction = "Y", .size = 15, .ratio = 1.0, .defect_pixels = 6782,
         .rect = std::nullopt},
    };
    r.unboxed = {{.rect = PixelRect{.x = 3100, .y = 2400, .w = 40, .h = 30},
                  .defect_pixels = 950,
                  .reason = UnboxedReason::below_min_defect_area}};
    r.reply = "已检测970,1030,X,20,0.1,6263,970,1512,X,20,0.1,6880,2553,849,Y,15,1.0,6782";
  } else if (outcome == CheckOutcome::read_failure) {
    r.outcome_detail = "无法读取或文件已损坏。";
    r.region.reset();
    r.image_width = r.image_height = 0;
    r.defect_pixels = 0;
    r.stages.resize(1);
  } else if (outcome == CheckOutcome::no_region) {
    r.region.reset();
    r.defect_pixels = 0;
    r.stages.resize(2);
  } else if (outcome == CheckOutcome::no_defects) {
    r.defect_pixels = 0;
    r.stages.resize(3);
  } else if (outcome == CheckOutcome::below_threshold || outcome == CheckOutcome::none_boxed) {
    // Only the second defect is too small; the first lies outside the region.
    r.unboxed = {{.rect = PixelRect{.x = 3100, .y = 2400, .w = 40, .h = 30},
                  .defect_pixels = 950,
                  .reason = UnboxedReason::below_min_defect_area}};
    if (outcome == CheckOutcome::none_boxed) {
      r.unboxed.insert(r.unboxed.begin(), {.rect = PixelRect{.x = 10, .y = 12, .w = 60, .h = 50},
                                           .defect_pixels = 2400,
                                           .reason = UnboxedReason::outside_region});
    }
    r.defect_pixels = 0;
    for (const UnboxedDefect& u : r.unboxed) r.defect_pixels += u.defect_pixels;
  } else {
    r.outcome_detail = "polygon with an odd number of values";
  }
  return r;
}

// Collects the lines written to the error stream while it lives.
class ErrorLines {
 public:
  ErrorLines() {
    set_console_sink([this](ConsoleStream stream, std::string_view text) {
      if (stream != ConsoleStream::err) return false;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
      return true;
    });
  }
  ~ErrorLines() { set_console_sink({}); }
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What an independent look at a journal folder finds.
struct FolderCheck {
  std::string integrity;              // PRAGMA integrity_check's answer
  int rows = 0;
  std::int64_t last_id = 0;
  std::vector<std::string> problems;  // rows naming a missing or altered file
  std::set<std::string> named;        // files the rows name
};

// Opens the database with plain SQLite (not through Journal, which would tidy
// the folder first) and checks every row's files: present, of the recorded
// size, and for a photograph of the recorded digest.
inline FolderCheck check_journal_folder(const fs::path& folder) {
  FolderCheck out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((folder / "journal.sqlite3").string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.integrity = std::string("cannot open: ") + (db ? sqlite3_errmsg(db) : "?");
    sqlite3_close(db);
    return out;
  }
  auto query = [&](const char* sql, auto&& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      out.problems.push_back(std::string(sql) + ": " + sqlite3_errmsg(db));
      return;
    }
    while (sqlite3_step(s) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
  };
  auto text = [](sqlite3_stmt* s, int col) -> std::string {
    const auto* p = sqlite3_column_text(s, col);
    return p ? reinterpret_cast<const char*>(p) : "";
  };
  query("PRAGMA integrity_check", [&](sqlite3_stmt* s) { out.integrity += text(s, 0); });
  // A journal killed between creating its database and committing its tables
  // has no rows yet; then it must have no image either (its folder comes later).
  bool has_table = false;
  query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'checks'",
        [&](sqlite3_stmt*) { has_table = true; });
  if (!has_table) {
    std::error_code ec;
    if (fs::exists(folder / "images", ec)) out.problems.push_back("images/ without a checks table");
    sqlite3_close(db);
    return out;
  }
  query("SELECT id, photo_file, result_file, file_bytes, record FROM checks", [&](sqlite3_stmt* s) {
    ++out.rows;
    out.last_id = std::max<std::int64_t>(out.last_id, sqlite3_column_int64(s, 0));
    const std::string id = std::to_string(sqlite3_column_int64(s, 0));
    std::uint64_t bytes = 0;
    for (int col : {1, 2}) {
      if (sqlite3_column_type(s, col) == SQLITE_NULL) continue;
      const std::string name = text(s, col);
      out.named.insert(name);
      const fs::path file = folder / "images" / name;
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      if (ec) {
        out.problems.push_back("check " + id + " names missing " + name);
        continue;
      }
      bytes += size;
      if (col == 1) {
        const auto record = nlohmann::json::parse(text(s, 4));
        if (record.value("photo_sha256", "") != sha256_hex(file_bytes(file))) {
          out.problems.push_back("check " + id + " photo differs from its digest");
        }
      }
    }
    if (bytes != static_cast<std::uint64_t>(sqlite3_column_int64(s, 3))) {
      out.problems.push_back("check " + id + " files hold " + std::to_string(bytes) + " bytes, row says " +
                             std::to_string(sqlite3_column_int64(s, 3)));
    }
  });
  sqlite3_close(db);
  return out;
}

inline std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// The image files of a journal folder: images/ without the journal's mark.
inline std::set<std::string> image_files_in(const fs::path& journal_folder) {
  auto names = files_in(journal_folder / "images");
  names.erase(".kx71-journal");
  return names;
}

// The bytes of the regular files below `folder`.
inline std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

}  // namespace kx71::testing
