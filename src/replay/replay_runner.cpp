/*
 * Gathers the photographs to replay, either from paths and folders given on the command line or
 * from a check journal's SQLite database, and runs every photograph under every variant through
 * the vision processor on a pool of threads. run_replay hands out run indices from one shared
 * atomic counter, and each run writes only its own slot of the row vector, so the rows come back
 * ordered by photo and then variant, whichever thread finished first. For its lifetime, a console
 * sink either drops standard output or collects each run's lines through a thread-local pointer. A
 * lock then prints those lines together and calls the progress callback one run at a time. A
 * photograph with a known problem is not run; it gets a read_failure record.
 */
#include "replay/replay_runner.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/check_record_json.h"
#include "common/console.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

// Matching ignores case, so "A.JPG" counts; a name without an extension gives an empty string and
// is rejected.
bool is_photo_name(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

// The lines of the run on this thread, when the console is grouped.
thread_local std::string* t_run_lines = nullptr;

// Installs the console sink of a quiet or grouped replay for its lifetime.
class ReplayConsoleSink {
 public:
  // In pass mode nothing is installed and output is left alone. Otherwise the sink takes only the
  // out stream and returns false for any other.
  explicit ReplayConsoleSink(ReplayConsole mode) : active_(mode != ReplayConsole::pass) {
    if (!active_) return;
    set_console_sink([](ConsoleStream stream, std::string_view text) {
      if (stream != ConsoleStream::out) return false;
      if (t_run_lines != nullptr) t_run_lines->append(text);
      return true;  // quiet, or a line of no run: dropped
    });
  }
  // Resets the sink only when this object installed one, so a pass replay leaves any earlier sink
  // in place.
  ~ReplayConsoleSink() {
    if (active_) set_console_sink({});
  }
  // Copies are deleted because each copy would reset the sink when destroyed.
  ReplayConsoleSink(const ReplayConsoleSink&) = delete;
  ReplayConsoleSink& operator=(const ReplayConsoleSink&) = delete;

 private:
  bool active_;
};

// sqlite3 handles closed on every way out.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// A NULL column gives an empty string, which photos_of_journal reads as "no photograph kept".
std::string column_text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// The settings of a journal record (its JSON), or nothing when it cannot be
// read: the photograph is still replayed, against the defaults.
std::optional<CellSettings> recorded_settings_of(const std::string& record_json) {
  // A record without a "settings" key, or one that fails to parse or convert, gives nullopt, so
  // that photograph is replayed against kDefaultSettings.
  try {
    const nlohmann::json json = nlohmann::json::parse(record_json);
    if (!json.contains("settings")) return std::nullopt;
    return check_record_from_json(json).settings;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The defect model's hash of a journal record; empty when it has none or
// cannot be read.
std::string recorded_defect_model_of(const std::string& record_json) {
  // The same record JSON is parsed again here, separately from recorded_settings_of, so a failure
  // in one does not affect the other.
  try {
    return check_record_from_json(nlohmann::json::parse(record_json)).models.defect_model.sha256;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::string photo_display_name(const ReplayPhoto& photo) {
  return photo.name.empty() ? photo.path.filename().string() : photo.name;
}

// Splits on both slash kinds, e.g. "out/run\\b.jpg" gives "b.jpg"; a path with no slash is
// returned whole.
std::string result_file_name(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const CellSettings& reference_settings(const ReplayPhoto& photo) {
  return photo.recorded_settings ? *photo.recorded_settings : kDefaultSettings;
}

std::vector<ReplayPhoto> photos_of_inputs(const std::vector<std::string>& inputs,
                                          const std::vector<std::string>& result_names) {
  // Result names and file names are compared in lower case, so an earlier replay's result image
  // lying in a photo folder is not replayed as a photograph.
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
  };
  std::vector<std::string> skipped;
  for (const std::string& name : result_names) skipped.push_back(lower(name));
  const auto is_result_image = [&](const fs::path& p) {
    return std::find(skipped.begin(), skipped.end(), lower(p.filename().string())) != skipped.end();
  };
  std::vector<ReplayPhoto> photos;
  for (const std::string& input : inputs) {
    std::error_code ec;
    const fs::path path(input);
    if (fs::is_directory(path, ec)) {
      std::vector<fs::path> found;
      // The loop stops at the first listing error, and the throw after it reports that error.
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        // An entry whose type cannot be had (a link in a loop, a dangling
        // link) is kept: its run fails to read it and its row says why. Its
        // own error must not become the listing's.
        std::error_code type_ec;
        if (is_photo_name(it->path()) && !is_result_image(it->path()) && !it->is_directory(type_ec)) {
          found.push_back(it->path());
        }
      }
      if (ec) throw std::invalid_argument("cannot list " + input + ": " + ec.message());
      if (found.empty()) throw std::invalid_argument("no .jpg, .jpeg or .png photograph in " + input);
      // Sorted because directory iteration order is unspecified; this keeps the photo indices, and
      // with them the result names, stable between runs.
      std::sort(found.begin(), found.end());
      for (fs::path& p : found) {
        photos.push_back(ReplayPhoto{.path = std::move(p), .problem = "", .recorded_settings = std::nullopt});
      }
    } else if (fs::exists(path, ec) || (ec && ec != std::errc::no_such_file_or_directory)) {
      // There, or there but its type unknowable (a link in a loop): its run says why.
      photos.push_back(ReplayPhoto{.path = path, .problem = "", .recorded_settings = std::nullopt});
    } else {
      // Reached only when the path is missing outright; other stat errors fall into the branch
      // above.
      throw std::invalid_argument("no such photograph or folder: " + input);
    }
  }
  return photos;
}

std::vector<ReplayPhoto> photos_of_journal(const fs::path& folder) {
  const fs::path db_path = folder / "journal.sqlite3";
  std::error_code ec;
  // The error_code overload keeps an unreadable or missing folder from throwing a
  // filesystem_error; it gives the message below instead.
  if (!fs::is_regular_file(db_path, ec)) {
    throw std::invalid_argument("no check journal in " + folder.string() + " (no journal.sqlite3)");
  }
  sqlite3* raw = nullptr;
  const std::u8string name = db_path.u8string();  // SQLite takes UTF-8 names everywhere
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Wrapped before rc is checked because SQLite may hand back a handle even when opening fails,
  // and that handle still has to be closed.
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("cannot open " + db_path.string() + ": " +
                             (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // Waits up to 5000 ms on a locked journal (for example one a running check is writing) instead
  // of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT id, photo_file, record, started_at FROM checks ORDER BY id", -1, &raw_stmt,
                         nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot read the checks of " + db_path.string() + ": " +
                             sqlite3_errmsg(db.get()));
  }
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt(raw_stmt);
  std::vector<ReplayPhoto> photos;
  int step = 0;
  // Any step result other than SQLITE_ROW ends the loop; the check after it separates a normal end
  // from an error.
  while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const std::int64_t id = sqlite3_column_int64(stmt.get(), 0);
    const std::string file = column_text(stmt.get(), 1);
    const std::optional<CellSettings> settings = recorded_settings_of(column_text(stmt.get(), 2));
    std::string model = recorded_defect_model_of(column_text(stmt.get(), 2));
    // "check 12 2025-08-27 08:40:00" of "2025-08-27T08:40:00.123456Z"
    const std::string started = column_text(stmt.get(), 3);
    std::string name = "check " + std::to_string(id);
    // A started_at shorter than 19 characters leaves the name as just "check N".
    if (started.size() >= 19) name += " " + started.substr(0, 10) + " " + started.substr(11, 8);
    // Names come from the database: only a plain name inside images/ is used.
    const bool plain = !file.empty() && file.find('/') == std::string::npos &&
                       file.find('\\') == std::string::npos && file != "." && file != "..";
    // Anything else, such as a name containing a slash or "..", could point outside images/, so
    // that row gets a placeholder path and a problem instead, and its run fails with that reason.
    if (plain) {
      photos.push_back(ReplayPhoto{.path = folder / "images" / file,
                                   .problem = "",
                                   .recorded_settings = settings,
                                   .recorded_defect_model = std::move(model),
                                   .name = name});
    } else {
      photos.push_back(ReplayPhoto{
          .path = folder / ("check " + std::to_string(id)),
          .problem = file.empty() ? "the journal did not keep the photograph of check " + std::to_string(id)
                                  : "the journal names an unusable photograph file for check " +
                                        std::to_string(id),
          .recorded_settings = settings,
          .recorded_defect_model = std::move(model),
          .name = name});
    }
  }
  if (step != SQLITE_DONE) {
    throw std::runtime_error("cannot read the checks of " + db_path.string() + ": " +
                             sqlite3_errmsg(db.get()));
  }
  return photos;
}

// The index is one-based and zero-padded to three digits. For example, index 4, name "check 12
// 2025-08-27 08:40:00" and variant "a=1" give "005-check-12-2025-08-27-08-40-00-a-1.jpg". From
// 1000 upward there is no padding.
std::string result_image_name(std::size_t photo_index, const ReplayPhoto& photo, const std::string& variant) {
  std::string name = std::to_string(photo_index + 1);
  name.insert(0, name.size() < 3 ? 3 - name.size() : 0, '0');
  const auto safe = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += std::isalnum(c) || c == '.' || c == '_' ? char(c) : '-';
    return out;
  };
  name += "-" + safe(photo.name.empty() ? photo.path.stem().string() : photo.name);
  if (!variant.empty()) name += "-" + safe(variant);
  return name + ".jpg";
}

std::vector<ReplayRow> run_replay(VisionProcessor& processor, const std::vector<ReplayPhoto>& photos,
                                  const std::vector<ReplayVariant>& variants,
                                  const ReplayOptions& options, const std::atomic<bool>* stop,
                                  const std::function<void(const ReplayProgress&)>& progress) {
  if (variants.empty()) throw std::invalid_argument("replay needs at least one variant");
  if (options.jobs < 1) throw std::invalid_argument("replay needs at least one job");
  // Throws filesystem_error if the folder cannot be made; this happens before any run starts.
  fs::create_directories(options.result_dir);
  const std::size_t total = photos.size() * variants.size();
  // One slot per photo and variant pair. A slot that is still empty when the workers end was never
  // run, because of a stop.
  std::vector<std::optional<ReplayRow>> rows(total);
  std::atomic<std::size_t> next{0};
  std::mutex report_mutex;  // guards `done`; progress calls and grouped output go one at a time
  std::size_t done = 0;
  const auto started = std::chrono::steady_clock::now();
  ReplayConsoleSink sink(options.console);

  // k is split photo-major. With 3 variants, k = 7 is photo 2, variant 1.
  const auto run_one = [&](std::size_t k) {
    const std::size_t p = k / variants.size();
    const std::size_t v = k % variants.size();
    const ReplayPhoto& photo = photos[p];
    ReplayRow row{.photo_index = p,
                  .variant_index = v,
                  .variant = variants[v].label,
                  .record = CheckRecord{},
                  .result_image = {}};
    const CellSettings& settings = variants[v].reference ? reference_settings(photo) : variants[v].settings;
    std::string lines;
    // A photograph already known to be unusable gets a read_failure record without calling the
    // processor, so its row still shows the reason and the settings it would have used.
    if (!photo.problem.empty()) {
      CheckRecord& record = row.record;
      record.origin = CheckOrigin::command_line;
      record.photo_path = photo.path.string();
      record.started_at = std::chrono::system_clock::now();
      record.outcome = CheckOutcome::read_failure;
      record.outcome_detail = photo.problem;
      record.settings = settings;
      record.ended_at = std::chrono::system_clock::now();
    } else {
      const fs::path result = options.result_dir / result_image_name(p, photo, variants[v].label);
      std::error_code ec;
      fs::remove(result, ec);  // never show an earlier replay's picture
      // While this is set, the sink appends this thread's output to `lines`. It is cleared right
      // after the run, so later output on this thread is not collected.
      t_run_lines = options.console == ReplayConsole::grouped ? &lines : nullptr;
      // An error stays in the record (outcome error with the message).
      CheckOutput check = processor.run_check(
          photo.path.string(), PipelineRun{.settings = settings, .result_path = result.string()});
      t_run_lines = nullptr;
      check.record.origin = CheckOrigin::command_line;
      row.record = std::move(check.record);
      // result_image stays empty when the processor produced no image, so the report links no
      // picture for that row.
      if (!check.result_image.empty()) row.result_image = result;
    }
    rows[k] = std::move(row);

    // Only the printing of the grouped lines and the progress call are serialized; the checks
    // themselves run in parallel.
    std::lock_guard lock(report_mutex);
    if (!lines.empty()) {
      const std::string head = "===== " + photo.path.string() +
                               (variants[v].label.empty() ? "" : " (" + variants[v].label + ")") + " =====\n";
      std::fwrite(head.data(), 1, head.size(), stdout);
      std::fwrite(lines.data(), 1, lines.size(), stdout);
      std::fflush(stdout);
    }
    ++done;
    if (progress) {
      progress(ReplayProgress{
          .done = done,
          .total = total,
          .elapsed_seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()});
    }
  };
  const auto worker = [&] {
    // Stop is checked before each new run only. A run already started finishes, and its row is
    // kept.
    while (stop == nullptr || !stop->load()) {
      const std::size_t k = next.fetch_add(1);
      if (k >= total) break;
      run_one(k);
    }
  };

  // Capped at the number of runs but never below one. For example, jobs 8 with 3 runs starts 3
  // workers, one of them the calling thread. With no runs, a single worker exits at once.
  const int jobs = int(std::min<std::size_t>(std::size_t(options.jobs), std::max<std::size_t>(total, 1)));
  {
    std::vector<std::jthread> workers;
    // The calling thread is itself one worker, so only jobs − 1 threads are started.
    for (int i = 1; i < jobs; ++i) workers.emplace_back(worker);
    worker();
  }  // the jthreads join here
  std::vector<ReplayRow> out;
  // Skips the slots that were never run, so after a stop the result holds fewer rows than photos ×
  // variants.
  for (std::optional<ReplayRow>& r : rows) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace kx71
