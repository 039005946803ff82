/*
 * Converts a CheckRecord to and from an nlohmann::json object, and wall times to UTC text and
 * back. Writing emits every top-level member, with null for the record's absent photo_size and
 * region. Reading is lenient about absence and strict about type: a missing or null member takes
 * its default, while a wrongly typed member, an unknown enum name or a malformed time throws
 * std::invalid_argument naming the member. The member, enum_member and array_member helpers carry
 * that rule, and the settings and model readers build on them, so a record lacking models or some
 * settings still reads back with defaults.
 */
#include "common/check_record_json.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <variant>

namespace kx71 {
namespace {

using nlohmann::json;
namespace chr = std::chrono;

json rect_json(const PixelRect& r) { return json{{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}}; }

// Rewraps the library's conversion error so the message names the member; for example, a string
// given for "size" reports "record member size: ...".
template <typename T>
T member(const json& j, const char* name, T fallback) {
  const auto it = j.find(name);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("record member ") + name + ": " + e.what());
  }
}

// The T{} fallback is never returned, since absence and null are caught first. This is what keeps
// a null photo_size apart from 0.
template <typename T>
std::optional<T> optional_member(const json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return member<T>(j, name, T{});
}

// A non-object throws, but missing coordinates inside an object read as 0.
PixelRect rect_from(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("record rectangle is not an object");
  return PixelRect{.x = member(j, "x", 0), .y = member(j, "y", 0), .w = member(j, "w", 0), .h = member(j, "h", 0)};
}

// Absent, null or empty text yields the fallback, so a record without "outcome" reads as error.
// Text that names no enumerator throws.
template <typename Enum, typename Parse>
Enum enum_member(const json& j, const char* name, Enum fallback, Parse parse) {
  const std::string text = member<std::string>(j, name, "");
  if (text.empty()) return fallback;
  const std::optional<Enum> value = parse(text);
  if (!value) throw std::invalid_argument(std::string("record member ") + name + ": unknown value \"" + text + "\"");
  return *value;
}

// Missing or null gives a shared static empty array, returned by reference so callers range over
// it without a copy. Any other non-array throws.
const json& array_member(const json& j, const char* name) {
  static const json kEmpty = json::array();
  const auto it = j.find(name);
  if (it == j.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw std::invalid_argument(std::string("record member ") + name + " is not an array");
  return *it;
}

// Each setting under its system name, typed as its row says.
json settings_json(const CellSettings& s) {
  json out = json::object();
  for (const SettingRow& row : setting_rows()) {
    // Visiting the member pointer writes int settings as JSON integers and double ones as floating
    // numbers, the same types settings_from reads back.
    std::visit([&](auto field) { out[std::string(row.name)] = s.*field; }, row.member);
  }
  return out;
}

// Members missing from `j` keep their defaults.
CellSettings settings_from(const json& j) {
  CellSettings s;
  for (const SettingRow& row : setting_rows()) {
    const std::string name(row.name);
    // Each field's current default is passed as the fallback, so only members present in j change
    // anything; a wrongly typed setting throws.
    std::visit([&](auto field) { s.*field = member(j, name.c_str(), s.*field); }, row.member);
  }
  return s;
}

json model_json(const ModelFingerprint& m) {
  return json{{"sha256", m.sha256}, {"task", m.task},       {"names", m.names},
              {"imgsz", m.imgsz},   {"date", m.date},       {"version", m.version}};
}

ModelFingerprint model_from(const json& j, const char* name) {
  const auto it = j.find(name);
  // A missing model, or one that is not an object, gives an all-empty fingerprint instead of
  // throwing.
  if (it == j.end() || !it->is_object()) return {};
  const json& m = *it;
  return ModelFingerprint{.sha256 = member<std::string>(m, "sha256", ""),
                          .task = member<std::string>(m, "task", ""),
                          .names = member<std::string>(m, "names", ""),
                          .imgsz = member<std::string>(m, "imgsz", ""),
                          .date = member<std::string>(m, "date", ""),
                          .version = member<std::string>(m, "version", "")};
}

// Records written before the fingerprints were kept have no "models": they
// read back empty.
CellFingerprints models_from(const json& j) {
  const auto it = j.find("models");
  if (it == j.end() || !it->is_object()) return {};
  const json& m = *it;
  CellFingerprints out{.region_model = model_from(m, "region_model"),
                       .defect_model = model_from(m, "defect_model"),
                       .affine_matrix_sha256 = ""};
  // The matrix digest sits one level deeper, as {"sha256": ...}, the shape check_record_to_json
  // writes.
  if (const auto matrix = m.find("affine_matrix"); matrix != m.end() && matrix->is_object()) {
    out.affine_matrix_sha256 = member<std::string>(*matrix, "sha256", "");
  }
  return out;
}

bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  // Bounds and digits are checked before parsing because from_chars alone would accept a leading
  // minus; "-1" at the month position therefore fails.
  if (at + count > text.size()) return false;
  const char* first = text.data() + at;
  const char* last = first + count;
  for (const char* p = first; p != last; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return std::from_chars(first, last, out).ptr == last;
}

}  // namespace

std::string utc_text(WallTime time) {
  // Flooring to microseconds, then to days, keeps pre-epoch times on the right day and always
  // gives six fraction digits. Any sub-microsecond part of the time is dropped from the text.
  const auto micros = chr::floor<chr::microseconds>(time);
  const auto day = chr::floor<chr::days>(micros);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss clock{micros - day};
  char text[40];
  // Zero-padded YYYY-MM-DDTHH:MM:SS.ffffffZ, the form parse_utc_text reads.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  return text;
}

std::optional<WallTime> parse_utc_text(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // A successful four-digit read shows the size is at least 4, and the size test then makes
  // text[4] and text[7] valid to read.
  if (!read_digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !read_digits(text, 5, 2, month) ||
      text[7] != '-' || !read_digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  // The clock's range ends in 2262; a journal has no use for dates near it.
  if (year < 1970 || year > 2200) return std::nullopt;
  const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                 chr::day{static_cast<unsigned>(day)}};
  // Rejects impossible dates such as month 13 or day 30 of month 2.
  if (!date.ok()) return std::nullopt;
  WallTime result = chr::sys_days{date};
  // A bare date means midnight UTC.
  if (text.size() == 10) return result;
  // text[10] exists because the size exceeds 10 here. read_digits guards its own bounds, so index
  // 11 may be read before the size test. Second 60 and hour 24 are refused.
  if (text[10] != 'T' || !read_digits(text, 11, 2, hour) || text.size() < 19 || text[13] != ':' ||
      !read_digits(text, 14, 2, minute) || text[16] != ':' || !read_digits(text, 17, 2, second) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  result += chr::hours{hour} + chr::minutes{minute} + chr::seconds{second};
  std::size_t at = 19;
  // The fraction takes 1 to 9 digits, scaled to nanoseconds: ".5" becomes 500000000 ns and ".123"
  // becomes 123000000 ns. A tenth digit or a lone dot is refused, and the cast truncates to the
  // clock's own tick.
  if (at < text.size() && text[at] == '.') {
    ++at;
    long long nanos = 0;
    int digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits == 9) return std::nullopt;
      nanos = nanos * 10 + (text[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (int d = digits; d < 9; ++d) nanos *= 10;
    result += chr::duration_cast<WallTime::duration>(chr::nanoseconds{nanos});
  }
  // The Z is optional. Any other leftover, such as an offset "+08:00", fails the final length
  // test.
  if (at < text.size() && text[at] == 'Z') ++at;
  if (at != text.size()) return std::nullopt;
  return result;
}

json check_record_to_json(const CheckRecord& r) {
  // A box's rect and a stage's status and objective are omitted when absent, unlike photo_size and
  // region, which are written as null. The reader treats omission and null alike.
  json boxes = json::array();
  for (const RecordedBox& b : r.boxes) {
    json box{{"center_x", b.center_x}, {"center_y", b.center_y}, {"direction", b.direction},
             {"size", b.size},         {"ratio", b.ratio},       {"defect_pixels", b.defect_pixels}};
    if (b.rect) box["rect"] = rect_json(*b.rect);
    boxes.push_back(std::move(box));
  }
  json unboxed = json::array();
  for (const UnboxedDefect& u : r.unboxed) {
    unboxed.push_back({{"rect", rect_json(u.rect)}, {"defect_pixels", u.defect_pixels}, {"reason", to_string(u.reason)}});
  }
  json settings = settings_json(r.settings);
  json stages = json::array();
  for (const StageTiming& t : r.stages) {
    json stage{{"name", t.name}, {"seconds", t.seconds}};
    if (t.status) stage["status"] = *t.status;
    if (t.objective) stage["objective"] = *t.objective;
    stages.push_back(std::move(stage));
  }
  return json{
      {"started_at", utc_text(r.started_at)},
      {"ended_at", utc_text(r.ended_at)},
      {"origin", to_string(r.origin)},
      {"origin_address", r.origin_address},
      {"photo_path", r.photo_path},
      {"photo_size", r.photo_size ? json(*r.photo_size) : json(nullptr)},
      {"photo_sha256", r.photo_sha256},
      {"outcome", to_string(r.outcome)},
      {"outcome_detail", r.outcome_detail},
      {"region", r.region ? rect_json(*r.region) : json(nullptr)},
      {"image_width", r.image_width},
      {"image_height", r.image_height},
      {"defect_pixels", r.defect_pixels},
      {"covered_pixels", r.covered_pixels},
      {"boxes", std::move(boxes)},
      {"unboxed", std::move(unboxed)},
      {"reply", r.reply},
      {"settings", std::move(settings)},
      {"engine", r.engine},
      {"stages", std::move(stages)},
      {"models",
       {{"region_model", model_json(r.models.region_model)},
        {"defect_model", model_json(r.models.defect_model)},
        {"affine_matrix", {{"sha256", r.models.affine_matrix_sha256}}}}},
  };
}

CheckRecord check_record_from_json(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("record is not a JSON object");
  // A missing or empty time reads as the clock's epoch; any other text must parse, or the whole
  // record is refused.
  auto time_member = [&](const char* name) {
    const std::string text = member<std::string>(j, name, "");
    if (text.empty()) return WallTime{};
    const std::optional<WallTime> t = parse_utc_text(text);
    if (!t) throw std::invalid_argument(std::string("record member ") + name + ": bad time \"" + text + "\"");
    return *t;
  };
  // Members needing more than one lookup start empty here and are filled below.
  CheckRecord r{
      .started_at = time_member("started_at"),
      .ended_at = time_member("ended_at"),
      .origin = enum_member(j, "origin", CheckOrigin::master, check_origin_from_string),
      .origin_address = member<std::string>(j, "origin_address", ""),
      .photo_path = member<std::string>(j, "photo_path", ""),
      .photo_size = optional_member<std::uint64_t>(j, "photo_size"),
      .photo_sha256 = member<std::string>(j, "photo_sha256", ""),
      .outcome = enum_member(j, "outcome", CheckOutcome::error, check_outcome_from_string),
      .outcome_detail = member<std::string>(j, "outcome_detail", ""),
      .region = std::nullopt,
      .image_width = member(j, "image_width", 0),
      .image_height = member(j, "image_height", 0),
      .defect_pixels = member<std::int64_t>(j, "defect_pixels", 0),
      .covered_pixels = member<std::int64_t>(j, "covered_pixels", 0),
      .boxes = {},
      .unboxed = {},
      .reply = member<std::string>(j, "reply", ""),
      .settings = {},
      .engine = member<std::string>(j, "engine", ""),
      .stages = {},
      .models = models_from(j),
  };
  // A null region stays nullopt; any other non-object value throws in rect_from.
  if (const auto it = j.find("region"); it != j.end() && !it->is_null()) r.region = rect_from(*it);
  for (const json& b : array_member(j, "boxes")) {
    RecordedBox box{
        .center_x = member(b, "center_x", 0),
        .center_y = member(b, "center_y", 0),
        .direction = member<std::string>(b, "direction", ""),
        .size = member(b, "size", 0),
        .ratio = member(b, "ratio", 0.0),
        .defect_pixels = member<std::int64_t>(b, "defect_pixels", 0),
        .rect = std::nullopt,
    };
    if (const auto it = b.find("rect"); it != b.end() && !it->is_null()) box.rect = rect_from(*it);
    r.boxes.push_back(std::move(box));
  }
  for (const json& u : array_member(j, "unboxed")) {
    const auto rect = u.find("rect");
    // An entry without "rect" reads as a zero rectangle, and one without "reason" as not_covered.
    r.unboxed.push_back(UnboxedDefect{
        .rect = rect != u.end() ? rect_from(*rect) : PixelRect{},
        .defect_pixels = member<std::int64_t>(u, "defect_pixels", 0),
        .reason = enum_member(u, "reason", UnboxedReason::not_covered, unboxed_reason_from_string),
    });
  }
  // Absent or non-object settings leave the defaults that the initializer's empty braces gave.
  if (const auto it = j.find("settings"); it != j.end() && it->is_object()) {
    r.settings = settings_from(*it);
  }
  for (const json& t : array_member(j, "stages")) {
    r.stages.push_back(StageTiming{
        .name = member<std::string>(t, "name", ""),
        .seconds = member(t, "seconds", 0.0),
        .status = optional_member<std::string>(t, "status"),
        .objective = optional_member<std::int64_t>(t, "objective"),
    });
  }
  return r;
}

}  // namespace kx71
