/*
 * Turns the runs of a replay, one CheckRecord per photo and settings variant, into a plain-text
 * table and a self-contained HTML report in English or Chinese. The row of variant 0 is its
 * photo's base; replay_diff compares every other row with that base, and the table cells, change
 * lines, reference line and result-image captions all read from it. header and table_rows build
 * the same columns in the same order, so replay_table pads them into aligned text and
 * write_replay_report puts them in an HTML table below SVG charts and the per-photo result images.
 * Words holds each language's text, and every lookup falls back to the English key.
 * check_report_path_or_throw tests, leaving no new file behind, that a report path can be written.
 */
#include "replay/replay_report.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/number_text.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

// Why a file stream could not be opened or written, in the system's words
// (the C library leaves errno set).
std::string stream_failure_reason(int error) {
  // Falls back to a fixed phrase when errno is still 0, because callers clear errno before opening
  // and a stream failure is not bound to set it.
  return error != 0 ? std::generic_category().message(error) : "unknown reason";
}

// The report's words in one language. English is also the end table's, and
// stays as tools read it.
struct Words {
  const char* html_lang;
  std::map<std::string, std::string> columns;   // the table's headers, by their English name
  std::map<std::string, std::string> stages;    // stage names
  // Lookups in columns, stages and outcomes fall back to the English key or to to_string, so an
  // empty map leaves those entries in English.
  std::map<CheckOutcome, std::string> outcomes; // empty: the stable lower-case names
  const char* boxes_word;       // "+1/-0 boxes"
  const char* runs_done;        // "%1 of %2 runs done in %3 s with %4 %5"
  const char* job, *jobs;
  const char* stopped_line;     // "; stopped by Ctrl-C before the rest"
  // The patterns hold %1 to %9 placeholders for fill, so a language can put the numbers in its own
  // order: the Chinese runs_done puts %2 before %1.
  const char* reply_changes;    // "the chosen settings change the reply of %1 of %2 %3"
  const char* photograph, *photographs;
  const char* nothing_changed, *from_journal, *from_defaults, *reply_differs, *same_reply, *outcome_word;
  const char* title, *stopped_note, *by_photo, *by_value, *boxes_all, *boxes_one, *covered_all, *covered_one,
      *stage_title, *result_images, *result, *all_runs, *not_run, *reply, *changed, *vs_first, *covered_px,
      *boxes_unit, *px_unit;
};

// The maps stay empty here because word and outcome_text return the English key or name when
// nothing is found.
const Words kEnglish{
    .html_lang = "en",
    .columns = {},
    .stages = {},
    .outcomes = {},
    .boxes_word = " boxes, ",
    .runs_done = "%1 of %2 runs done in %3 s with %4 %5",
    .job = "job",
    .jobs = "jobs",
    .stopped_line = "; stopped by Ctrl-C before the rest",
    .reply_changes = "the chosen settings change the reply of %1 of %2 %3",
    .photograph = "photograph",
    .photographs = "photographs",
    .nothing_changed = "nothing changed",
    .from_journal = " (from what the journal's check ran with): ",
    .from_defaults = " (from the defaults): ",
    .reply_differs = "reply differs",
    .same_reply = "same reply",
    .outcome_word = "; outcome ",
    .title = "KX71 replay",
    .stopped_note = "Stopped by Ctrl-C: this report shows only the runs done before.",
    .by_photo = "By photo",
    .by_value = "By ",
    .boxes_all = "Boxes (all photos)",
    .boxes_one = "Boxes",
    .covered_all = "Defect pixels covered (all photos)",
    .covered_one = "Defect pixels covered",
    .stage_title = "Seconds per stage (mean per run)",
    .result_images = "Result images",
    .result = "result",
    .all_runs = "All runs",
    .not_run = "not run",
    .reply = "reply: ",
    .changed = "changed: ",
    .vs_first = "vs first: ",
    .covered_px = " px covered",
    .boxes_unit = "boxes",
    .px_unit = "px",
};

// job and jobs read alike here, as do photograph and photographs, so the singular/plural choice in
// done_line and reference_line changes nothing in Chinese.
const Words kChinese{
    .html_lang = "zh-CN",
    .columns = {{"photo", "照片"}, {"outcome", "结果"}, {"boxes", "打磨框"}, {"covered px", "覆盖像素"},
                {"defect px", "缺陷像素"}, {"vs first value", "与第一个值相比"}, {"pass 1", "第 1 轮"},
                {"pass 2", "第 2 轮"}, {"total s", "合计 秒"}, {"recorded model", "记录的模型"}},
    .stages = {{"decode", "解码"}, {"region model", "区域模型"}, {"slices", "切片检测"}, {"mask", "缺陷掩膜"},
               {"closing", "闭运算"}, {"cover pass 1", "覆盖第 1 轮"}, {"cover pass 2", "覆盖第 2 轮"},
               {"plan", "打磨规划"}, {"overlay", "绘制结果"}, {"write", "保存结果图"}},
    .outcomes = {{CheckOutcome::boxes, "有打磨框"}, {CheckOutcome::no_defects, "无缺陷"},
                 {CheckOutcome::below_threshold, "均低于阈值"}, {CheckOutcome::none_boxed, "有缺陷无框"},
                 {CheckOutcome::no_region, "无工件"}, {CheckOutcome::read_failure, "照片无法读取"},
                 {CheckOutcome::error, "检测失败"}},
    .boxes_word = " 个框，",
    .runs_done = "共 %2 次运行，完成 %1 次，用时 %3 秒，%4 %5",
    .job = "个并行任务",
    .jobs = "个并行任务",
    .stopped_line = "；已按 Ctrl-C 停止，其余未运行",
    .reply_changes = "所选参数改变了 %2 %3中 %1 张的回复",
    .photograph = "张照片",
    .photographs = "张照片",
    .nothing_changed = "无变化",
    .from_journal = "（相对于检测记录中该次检测所用参数）：",
    .from_defaults = "（相对于默认参数）：",
    .reply_differs = "回复不同",
    .same_reply = "回复相同",
    .outcome_word = "；结果 ",
    .title = "KX71 回放",
    .stopped_note = "已按 Ctrl-C 停止：本报告只含停止前完成的运行。",
    .by_photo = "按照片",
    .by_value = "按 ",
    .boxes_all = "打磨框（全部照片）",
    .boxes_one = "打磨框",
    .covered_all = "覆盖的缺陷像素（全部照片）",
    .covered_one = "覆盖的缺陷像素",
    .stage_title = "各阶段耗时（每次运行平均，秒）",
    .result_images = "结果图",
    .result = "结果",
    .all_runs = "全部运行",
    .not_run = "未运行",
    .reply = "回复：",
    .changed = "变化：",
    .vs_first = "与第一个值相比：",
    .covered_px = " 像素已覆盖",
    .boxes_unit = "个框",
    .px_unit = "像素",
};

// Any language other than zh gets English.
const Words& words_of(ReportLanguage language) { return language == ReportLanguage::zh ? kChinese : kEnglish; }

// Returns the table's translation of `english`, or `english` itself when the table has no entry
// for it.
std::string word(const std::map<std::string, std::string>& table, const std::string& english) {
  const auto it = table.find(english);
  return it == table.end() ? english : it->second;
}

// Outcomes missing from the language's map, and every outcome in English, use the stable name from
// to_string.
std::string outcome_text(const Words& w, CheckOutcome outcome) {
  const auto it = w.outcomes.find(outcome);
  return it == w.outcomes.end() ? to_string(outcome) : it->second;
}

// `pattern` with %1 ... %9 replaced by `values`.
std::string fill(const char* pattern, const std::vector<std::string>& values) {
  // For example fill("%1 of %2", {"3", "5"}) gives "3 of 5".
  std::string out;
  for (const char* p = pattern; *p; ++p) {
    // A '%' without a following digit, or with one beyond the values given, is copied as it
    // stands: with two values "%3" stays "%3".
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && std::size_t(p[1] - '1') < values.size()) {
      out += values[std::size_t(p[1] - '1')];
      // Skips the digit just consumed so it is not copied after its value.
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// The base is the first row of the same photo with variant_index 0; nullptr when that run is
// absent, for example after a stop.
const ReplayRow* base_of(const std::vector<ReplayRow>& rows, const ReplayRow& row) {
  for (const ReplayRow& r : rows) {
    if (r.photo_index == row.photo_index && r.variant_index == 0) return &r;
  }
  return nullptr;
}

// A row whose photo index lies outside `photos` is named by the file name of the path its record
// holds.
std::string photo_name(const std::vector<ReplayPhoto>& photos, const ReplayRow& row) {
  return row.photo_index < photos.size() ? photo_display_name(photos[row.photo_index])
                                         : fs::path(row.record.photo_path).filename().string();
}

// First stage with that name, or nullptr when the record has none, for example a stage that did
// not run.
const StageTiming* stage(const CheckRecord& record, const std::string& name) {
  for (const StageTiming& s : record.stages) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string pass_status(const CheckRecord& record, const char* name) {
  const StageTiming* s = stage(record, name);
  // "-" both when the stage is absent and when it carries no status.
  if (s == nullptr || !s->status) return "-";
  return *s->status;
}

// Sums every stage the record holds, including any not listed in replay_stage_names.
double total_seconds(const CheckRecord& record) {
  double sum = 0;
  for (const StageTiming& s : record.stages) sum += s.seconds;
  return sum;
}

std::string diff_text(const ReplayDiff& d, const Words& w = kEnglish) {
  if (!d.has_base) return "-";
  // For example "+2/-1 boxes, +350 px"; a negative change carries its own minus from to_string, so
  // no sign is added.
  std::string out = "+" + std::to_string(d.boxes_added) + "/-" + std::to_string(d.boxes_removed) + w.boxes_word;
  out += (d.covered_change >= 0 ? "+" : "") + std::to_string(d.covered_change) + " " + w.px_unit;
  return out;
}

// The variant's value alone ("3000" of "MIN_DEFECT_AREA=3000").
std::string value_of(const std::string& label) {
  // Splits at the first '=', so a label without one comes back whole.
  const std::size_t eq = label.find('=');
  return eq == std::string::npos ? label : label.substr(eq + 1);
}

// Against the reference: which settings a chosen run changed for its
// photograph and what that did, e.g. "MIN_DEFECT_AREA 5000 -> 6500 (from the
// defaults): reply differs; outcome boxes -> no_defects". "" for a reference
// run or one whose reference run was not done.
std::string change_text(const std::vector<ReplayRow>& rows, const std::vector<ReplayPhoto>& photos,
                        const ReplaySummary& summary, const ReplayRow& row, const Words& w = kEnglish) {
  // A photo index outside `photos` also gives "", as nothing can be said about its reference
  // settings.
  if (!summary.against_reference || row.photo_index >= photos.size()) return "";
  const ReplayDiff d = replay_diff(rows, row);
  if (!d.has_base) return "";
  const ReplayPhoto& photo = photos[row.photo_index];
  // An empty comparison is shown as the language's "nothing changed".
  const std::string changed = changed_settings_text(reference_settings(photo), row.record.settings);
  std::string out = changed.empty() ? w.nothing_changed : changed;
  // Which reference was used depends on whether the photo carries settings recorded by the journal
  // check.
  out += photo.recorded_settings ? w.from_journal : w.from_defaults;
  out += d.reply_changed ? w.reply_differs : w.same_reply;
  // The outcome pair is added only when replay_diff found the outcome different from the base's.
  if (d.outcome_was) {
    out += w.outcome_word + outcome_text(w, *d.outcome_was) + " -> " + outcome_text(w, row.record.outcome);
  }
  return out;
}

// "the chosen settings change the reply of 1 of 3 photographs": the
// photographs whose both runs were done.
std::string reference_line(const std::vector<ReplayRow>& rows, const Words& w = kEnglish) {
  // Only rows with a base count, so a photo compared under several variants counts once per
  // variant.
  int compared = 0, changed = 0;
  for (const ReplayRow& row : rows) {
    const ReplayDiff d = replay_diff(rows, row);
    if (!d.has_base) continue;
    ++compared;
    changed += d.reply_changed ? 1 : 0;
  }
  return fill(w.reply_changes,
              {std::to_string(changed), std::to_string(compared), compared == 1 ? w.photograph : w.photographs});
}

// The defect model the photograph's journal check ran with, by its short
// hash; a "*" marks one that is not the model this replay ran, so a row whose
// result differs for that reason says so.
std::string recorded_model_text(const std::vector<ReplayPhoto>& photos, const ReplayRow& row) {
  // Expects row.photo_index to lie within `photos`; an empty recorded hash shows "-".
  const std::string& recorded = photos[row.photo_index].recorded_defect_model;
  if (recorded.empty()) return "-";
  const std::string& ran = row.record.models.defect_model.sha256;
  // The first 12 characters of the recorded hash; the star appears only when the hash of the model
  // that ran is known and differs from the recorded one.
  return recorded.substr(0, 12) + (ran.empty() || ran == recorded ? "" : "*");
}

// One table line: `cells` match header's columns one for one.
struct TableRow {
  std::vector<std::string> cells;
  std::string detail;  // outcome detail, shown under the row when not empty
  std::string change;  // change_text, shown under the row when not empty
};

// Columns in the order table_rows fills them; the compared setting's name and "vs first value"
// appear only when a setting was compared.
std::vector<std::string> header(const ReplaySummary& summary, const Words& w = kEnglish) {
  std::vector<std::string> h{"photo"};
  if (!summary.compared.empty()) h.push_back(summary.compared);
  for (const char* c : {"outcome", "boxes", "covered px", "defect px"}) h.emplace_back(c);
  if (!summary.compared.empty()) h.emplace_back("vs first value");
  h.emplace_back("pass 1");
  h.emplace_back("pass 2");
  for (const std::string& s : replay_stage_names()) h.push_back(s);
  h.emplace_back("total s");
  h.emplace_back("recorded model");
  // Each name is looked up among stage names first, then column names, so both kinds are
  // translated; in English both lookups leave it unchanged.
  for (std::string& name : h) name = word(w.columns, word(w.stages, name));
  return h;
}

std::vector<TableRow> table_rows(const std::vector<ReplayRow>& rows,
                                 const std::vector<ReplayPhoto>& photos,
                                 const ReplaySummary& summary, const Words& w = kEnglish) {
  std::vector<TableRow> out;
  for (const ReplayRow& row : rows) {
    const CheckRecord& r = row.record;
    TableRow t;
    t.cells.push_back(photo_name(photos, row));
    // Only the value of the variant's label, matching the compared column's header.
    if (!summary.compared.empty()) t.cells.push_back(value_of(row.variant));
    t.cells.push_back(outcome_text(w, r.outcome));
    t.cells.push_back(std::to_string(r.boxes.size()));
    t.cells.push_back(std::to_string(r.covered_pixels));
    t.cells.push_back(std::to_string(r.defect_pixels));
    // "-" for a base row, since replay_diff gives no base to variant 0.
    if (!summary.compared.empty()) t.cells.push_back(diff_text(replay_diff(rows, row), w));
    t.cells.push_back(pass_status(r, "cover pass 1"));
    t.cells.push_back(pass_status(r, "cover pass 2"));
    for (const std::string& name : replay_stage_names()) {
      const StageTiming* s = stage(r, name);
      t.cells.push_back(s == nullptr ? "-" : format_fixed(s->seconds, 3));
    }
    t.cells.push_back(format_fixed(total_seconds(r), 3));
    t.cells.push_back(recorded_model_text(photos, row));
    // Only failed reads and errors carry a reason; other outcomes leave `detail` empty.
    if (r.outcome == CheckOutcome::read_failure || r.outcome == CheckOutcome::error) {
      t.detail = r.outcome_detail;
    }
    t.change = change_text(rows, photos, summary, row, w);
    out.push_back(std::move(t));
  }
  return out;
}

// Display width of UTF-8 text: code points (the table's texts are ASCII
// apart from photo names and reasons).
std::size_t width_of(const std::string& text) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "照片", six bytes, counts
  // as 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string done_line(const std::vector<ReplayRow>& rows, const ReplaySummary& summary, const Words& w = kEnglish) {
  // For example 4 of 6 runs in 12.34 s on 2 jobs read "4 of 6 runs done in 12.3 s with 2 jobs".
  std::string line = fill(w.runs_done, {std::to_string(rows.size()), std::to_string(summary.planned_runs),
                                        format_fixed(summary.seconds, 1), std::to_string(summary.jobs),
                                        summary.jobs == 1 ? w.job : w.jobs});
  if (summary.stopped) line += w.stopped_line;
  return line;
}

// ---- HTML ------------------------------------------------------------------

std::string esc(const std::string& text) {
  // Escapes both quote kinds, so the result can go into text and into attributes quoted either
  // way.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A relative link from the report's folder to `file`, each part escaped.
std::string link_to(const fs::path& report_dir, const fs::path& file) {
  std::error_code ec;
  // Relative from the report's folder, so the links keep working when the folder moves with its
  // images; errors collect in `ec` instead of throwing.
  fs::path rel = fs::relative(fs::absolute(file, ec), fs::absolute(report_dir, ec), ec);
  // If no relative path can be made, for example across drives, the link falls back to the
  // absolute path.
  if (ec || rel.empty()) rel = fs::absolute(file, ec);
  std::string out;
  for (unsigned char c : rel.generic_string()) {
    // Any other byte, including each byte of a non-ASCII name, becomes %XX: a space gives "%20".
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += char(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const char* kStageColours[] = {"#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f",
                               "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac"};

// A vertical bar chart, one bar per label, value written above each bar.
std::string bar_chart(const std::string& title, const std::vector<std::string>& labels,
                      const std::vector<double>& values, const std::string& colour,
                      const std::string& unit) {
  // Geometry in pixels: each label takes bar + gap = 64, so 6 labels give a width of 12 * 2 + 6 *
  // 64 = 408, and fewer than 6 keep the minimum of 340.
  const int bar = 46, gap = 18, top = 34, plot_h = 160, bottom = 44, left = 12;
  const int width = std::max(340, left * 2 + int(labels.size()) * (bar + gap));
  // At least 1, so all-zero values give zero-height bars instead of dividing by zero.
  const double max_v = std::max(1.0, *std::max_element(values.begin(), values.end()));
  std::ostringstream svg;
  svg << "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\""
      << top + plot_h + bottom << "\" role=\"img\" aria-label=\"" << esc(title) << "\">"
      << "<text x=\"" << left << "\" y=\"18\" class=\"title\">" << esc(title) << "</text>"
      << "<line x1=\"" << left << "\" y1=\"" << top + plot_h << "\" x2=\"" << width - left << "\" y2=\""
      << top + plot_h << "\" stroke=\"#999\"/>";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int x = left + gap / 2 + int(i) * (bar + gap);
    // Heights scale to the largest value: 3 against a maximum of 6 gives 0.5 * 160 = 80 px,
    // rounded to the nearest pixel.
    const int h = int(values[i] / max_v * plot_h + 0.5);
    svg << "<rect x=\"" << x << "\" y=\"" << top + plot_h - h << "\" width=\"" << bar << "\" height=\""
        << h << "\" fill=\"" << colour << "\"><title>" << esc(labels[i]) << ": "
        << format_shortest(values[i]) << " " << esc(unit) << "</title></rect>"
        << "<text x=\"" << x + bar / 2 << "\" y=\"" << top + plot_h - h - 4
        << "\" text-anchor=\"middle\" class=\"value\">" << format_shortest(values[i]) << "</text>"
        << "<text x=\"" << x + bar / 2 << "\" y=\"" << top + plot_h + 16
        << "\" text-anchor=\"middle\" class=\"label\">" << esc(labels[i]) << "</text>";
  }
  svg << "</svg>";
  return svg.str();
}

// Horizontal stacked bars: seconds of each stage, one bar per label.
std::string stage_chart(const std::vector<std::string>& labels,
                        const std::vector<std::vector<double>>& seconds, const Words& words) {
  // `seconds[i]` must hold one value per replay_stage_names entry, in that order.
  const int label_w = 190, bar_h = 18, gap = 8, top = 30, plot_w = 560;
  const auto& names = replay_stage_names();
  double max_total = 0.0;
  for (const auto& s : seconds) {
    double t = 0;
    for (double v : s) t += v;
    max_total = std::max(max_total, t);
  }
  // When every total is 0 the bars get zero width instead of dividing by zero.
  if (max_total <= 0) max_total = 1;
  const int legend_y = top + int(labels.size()) * (bar_h + gap) + 10;
  // The legend holds 5 stages per row, 24 px apart, so the 10 stages need two rows.
  const int height = legend_y + 24 * int((names.size() + 4) / 5) + 8;
  std::ostringstream svg;
  svg << "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << label_w + plot_w + 90
      << "\" height=\"" << height << "\" role=\"img\" aria-label=\"time per stage\">"
      << "<text x=\"0\" y=\"18\" class=\"title\">" << esc(words.stage_title) << "</text>";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int y = top + int(i) * (bar_h + gap);
    svg << "<text x=\"" << label_w - 8 << "\" y=\"" << y + 13 << "\" text-anchor=\"end\" class=\"label\">"
        << esc(labels[i]) << "</text>";
    double x = label_w, total = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
      // All bars share one scale, the largest total, so the longest bar spans plot_w = 560 px.
      const double w = seconds[i][k] / max_total * plot_w;
      total += seconds[i][k];
      // Zero-length segments are skipped, but their seconds still count in the total written after
      // the bar.
      if (w > 0) {
        svg << "<rect x=\"" << format_fixed(x, 1) << "\" y=\"" << y << "\" width=\"" << format_fixed(w, 1)
            << "\" height=\"" << bar_h << "\" fill=\"" << kStageColours[k % 10] << "\"><title>"
            << esc(labels[i]) << ", " << esc(word(words.stages, names[k])) << ": " << format_fixed(seconds[i][k], 3)
            << " s</title></rect>";
      }
      x += w;
    }
    svg << "<text x=\"" << format_fixed(x + 6, 1) << "\" y=\"" << y + 13 << "\" class=\"value\">"
        << format_fixed(total, 3) << " s</text>";
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    // Legend entries sit 150 px apart, five to a row, in the same colours as the bar segments.
    const int x = int(k % 5) * 150, y = legend_y + int(k / 5) * 24;
    svg << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"14\" height=\"14\" fill=\""
        << kStageColours[k % 10] << "\"/><text x=\"" << x + 20 << "\" y=\"" << y + 12
        << "\" class=\"label\">" << esc(word(words.stages, names[k])) << "</text>";
  }
  svg << "</svg>";
  return svg.str();
}

// Fixed-size fonts; the font list includes a CJK font so Chinese reports render; wide tables
// scroll on screen and wrap in print.
const char* kStyle = R"css(
body{font-family:"DejaVu Sans",Arial,"Noto Sans CJK SC",sans-serif;margin:20px;color:#222;background:#fafafa}
h1{font-size:22px;margin:0 0 6px} h2{font-size:17px;margin:22px 0 8px}
.meta{color:#555;font-size:13px;margin:2px 0} .stopped{color:#b00020;font-weight:bold}
.charts{display:flex;flex-wrap:wrap;gap:24px;align-items:flex-start}
.chart{background:#fff;border:1px solid #ddd;border-radius:4px;padding:6px}
.chart .title{font-size:14px;font-weight:bold} .chart .label{font-size:11px;fill:#333} .chart .value{font-size:11px;fill:#111}
table{border-collapse:collapse;background:#fff;font-size:12px}
th,td{border:1px solid #ddd;padding:3px 6px;text-align:right;white-space:nowrap}
.scroll{max-width:100%;overflow-x:auto} th{white-space:normal;vertical-align:bottom}
@media print{.scroll{overflow:visible} th,td{white-space:normal;word-break:break-word}}
th{background:#eee} .photos th{text-align:left} td.text{text-align:left} tr.fail td{background:#fff3f3}
.photos td{vertical-align:top;text-align:left;white-space:normal}
.photos img{width:300px;max-width:100%;display:block;border:1px solid #ccc}
.out{font-size:12px;margin-top:3px} .reply{font-size:11px;color:#555;max-width:300px;word-break:break-all} .reason{color:#b00020;font-size:12px;max-width:300px}
)css";

}  // namespace

ReportLanguage report_language_of_locale(std::string_view locale) {
  // Case-insensitive test of the first two letters: "zh_CN.UTF-8" and "ZH" give zh, "C" or an
  // empty locale give en.
  return locale.size() >= 2 && (locale[0] == 'z' || locale[0] == 'Z') && (locale[1] == 'h' || locale[1] == 'H')
             ? ReportLanguage::zh
             : ReportLanguage::en;
}

const std::vector<std::string>& replay_stage_names() {
  // The stage order of every table column, chart segment and legend entry.
  static const std::vector<std::string> names{"decode", "region model", "slices", "mask",
                                              "closing", "cover pass 1", "cover pass 2", "plan",
                                              "overlay", "write"};
  return names;
}

ReplayDiff replay_diff(const std::vector<ReplayRow>& rows, const ReplayRow& row) {
  ReplayDiff d;
  // A base row is never compared with itself: has_base stays false.
  if (row.variant_index == 0) return d;
  const ReplayRow* base = base_of(rows, row);
  if (base == nullptr) return d;
  d.has_base = true;
  // Boxes match by rectangle alone, so a box with equal rect but other fields counts as unchanged.
  const auto rect_in = [](const std::vector<RecordedBox>& boxes, const RecordedBox& b) {
    return std::any_of(boxes.begin(), boxes.end(), [&](const RecordedBox& o) { return o.rect == b.rect; });
  };
  // Counts presence, not multiplicity: base {A, B} and row {B, C} give +1/-1, and a rect listed
  // twice in the row but once in the base adds nothing.
  for (const RecordedBox& b : row.record.boxes) d.boxes_added += rect_in(base->record.boxes, b) ? 0 : 1;
  for (const RecordedBox& b : base->record.boxes) d.boxes_removed += rect_in(row.record.boxes, b) ? 0 : 1;
  // Signed: fewer pixels covered than the base gives a negative change.
  d.covered_change = row.record.covered_pixels - base->record.covered_pixels;
  d.reply_changed = row.record.reply != base->record.reply;
  if (row.record.outcome != base->record.outcome) d.outcome_was = base->record.outcome;
  return d;
}

std::string replay_table(const std::vector<ReplayRow>& rows, const std::vector<ReplayPhoto>& photos,
                         const ReplaySummary& summary) {
  // Always English, so its headers can be matched against the English names when choosing
  // alignment below.
  const std::vector<std::string> head = header(summary);
  const std::vector<TableRow> body = table_rows(rows, photos, summary);
  // Each column is as wide as its widest cell, measured in code points.
  std::vector<std::size_t> widths(head.size());
  for (std::size_t c = 0; c < head.size(); ++c) widths[c] = width_of(head[c]);
  for (const TableRow& t : body) {
    for (std::size_t c = 0; c < t.cells.size(); ++c) widths[c] = std::max(widths[c], width_of(t.cells[c]));
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::size_t pad = widths[c] - width_of(cells[c]);
      // The photo, outcome, "vs first value" and pass columns align left; numbers align right.
      const bool left = c == 0 || head[c] == "outcome" || head[c] == "vs first value" ||
                        head[c].starts_with("pass");
      if (c > 0) out += "  ";
      out += left ? cells[c] + std::string(pad, ' ') : std::string(pad, ' ') + cells[c];
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(head);
  for (const TableRow& t : body) {
    out += line(t.cells);
    if (!t.detail.empty()) out += "    reason: " + t.detail + "\n";
    if (!t.change.empty()) out += "    changed: " + t.change + "\n";
  }
  out += done_line(rows, summary) + "\n";
  // Only runs against a reference get the line counting changed replies.
  if (summary.against_reference) out += reference_line(rows) + "\n";
  return out;
}

void write_replay_report(const fs::path& path, const std::vector<ReplayRow>& rows,
                         const std::vector<ReplayPhoto>& photos,
                         const std::vector<ReplayVariant>& variants, const ReplaySummary& summary) {
  // A bare file name puts the report, and the base of its image links, in the current folder.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const Words& w = words_of(summary.language);
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"" << w.html_lang << "\"><head><meta charset=\"utf-8\">"
       << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self' "
          "data:; style-src 'unsafe-inline'\">"
       << "<title>" << w.title << "</title><style>" << kStyle << "</style></head><body>\n";
  html << "<h1>" << w.title << "</h1>\n";
  // The command line, escaped, is shown when the caller gave one.
  if (!summary.command.empty()) html << "<p class=\"meta\"><code>" << esc(summary.command) << "</code></p>\n";
  html << "<p class=\"meta\">" << esc(done_line(rows, summary, w)) << "</p>\n";
  if (summary.against_reference) html << "<p class=\"meta\">" << esc(reference_line(rows, w)) << "</p>\n";
  if (summary.stopped) html << "<p class=\"stopped\">" << w.stopped_note << "</p>\n";

  // Plots: per setting value with --compare, else per photo.
  std::vector<std::string> labels;
  std::vector<double> boxes, covered;
  std::vector<std::vector<double>> stage_sums;
  std::vector<int> counts;
  const auto& names = replay_stage_names();
  // With a compared setting each chart bar is one variant, else one photo; `g` indexes variants or
  // photos to match.
  const bool by_variant = !summary.compared.empty();
  const std::size_t groups = by_variant ? variants.size() : photos.size();
  for (std::size_t g = 0; g < groups; ++g) {
    labels.push_back(by_variant ? value_of(variants[g].label) : photo_display_name(photos[g]));
  }
  boxes.assign(groups, 0.0);
  covered.assign(groups, 0.0);
  stage_sums.assign(groups, std::vector<double>(names.size(), 0.0));
  counts.assign(groups, 0);
  for (const ReplayRow& row : rows) {
    const std::size_t g = by_variant ? row.variant_index : row.photo_index;
    // Rows whose index lies outside the groups are left out of the charts.
    if (g >= groups) continue;
    // Boxes and covered pixels are summed over a group's runs; only the stage seconds are averaged
    // below.
    boxes[g] += double(row.record.boxes.size());
    covered[g] += double(row.record.covered_pixels);
    ++counts[g];
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (const StageTiming* s = stage(row.record, names[k])) stage_sums[g][k] += s->seconds;
    }
  }
  for (std::size_t g = 0; g < groups; ++g) {
    // A group with no runs shows zero seconds, not a division by zero.
    for (double& s : stage_sums[g]) s = counts[g] > 0 ? s / counts[g] : 0.0;
  }
  html << "<h2>" << (by_variant ? w.by_value + esc(summary.compared) : std::string(w.by_photo)) << "</h2>\n"
       << "<div class=\"charts\">"
       << bar_chart(by_variant ? w.boxes_all : w.boxes_one, labels, boxes, "#4e79a7", w.boxes_unit)
       << bar_chart(by_variant ? w.covered_all : w.covered_one, labels, covered, "#59a14f", w.px_unit)
       << stage_chart(labels, stage_sums, w) << "</div>\n";

  // One row per photo, its result images side by side.
  html << "<h2>" << w.result_images << "</h2>\n<div class=\"scroll\"><table class=\"photos\"><tr><th>"
       << esc(word(w.columns, "photo")) << "</th>";
  for (const ReplayVariant& v : variants) html << "<th>" << esc(v.label.empty() ? w.result : v.label) << "</th>";
  html << "</tr>\n";
  // One table line per photo, one cell per variant in variant order; a missing run shows "not
  // run".
  for (std::size_t p = 0; p < photos.size(); ++p) {
    bool any = false;
    std::ostringstream cells;
    for (std::size_t v = 0; v < variants.size(); ++v) {
      // Finds the run of this photo and variant by a linear search over all rows.
      const auto it = std::find_if(rows.begin(), rows.end(), [&](const ReplayRow& r) {
        return r.photo_index == p && r.variant_index == v;
      });
      cells << "<td>";
      if (it != rows.end()) {
        any = true;
        const CheckRecord& r = it->record;
        // A run without a result image still gets its outcome text, only no picture.
        if (!it->result_image.empty()) {
          const std::string href = link_to(dir, it->result_image);
          cells << "<a href=\"" << href << "\"><img loading=\"lazy\" src=\"" << href << "\" alt=\""
                << esc(it->result_image.filename().string()) << "\"></a>";
        }
        cells << "<div class=\"out\" title=\"" << to_string(r.outcome) << "\">" << esc(outcome_text(w, r.outcome))
              << ", " << r.boxes.size() << w.boxes_word << r.covered_pixels << w.covered_px;
        const ReplayDiff d = replay_diff(rows, *it);
        if (d.has_base) cells << "<br>" << w.vs_first << esc(diff_text(d, w));
        cells << "</div>";
        // An empty reply is shown as "nodata".
        cells << "<div class=\"reply\">" << w.reply << esc(r.reply.empty() ? "nodata" : r.reply) << "</div>";
        const std::string change = change_text(rows, photos, summary, *it, w);
        if (!change.empty()) cells << "<div class=\"out\">" << w.changed << esc(change) << "</div>";
        if (r.outcome == CheckOutcome::read_failure || r.outcome == CheckOutcome::error) {
          cells << "<div class=\"reason\">" << esc(r.outcome_detail) << "</div>";
        }
      } else {
        cells << w.not_run;
      }
      cells << "</td>";
    }
    // A photo with no run under any variant gets no line at all.
    if (!any) continue;
    html << "<tr><td>" << esc(photo_display_name(photos[p])) << "</td>" << cells.str() << "</tr>\n";
  }
  html << "</table></div>\n";

  // The end table: wider than a page with every stage, so it scrolls.
  html << "<h2>" << w.all_runs << "</h2>\n<div class=\"scroll\"><table><tr>";
  for (const std::string& h : header(summary, w)) html << "<th>" << esc(h) << "</th>";
  html << "</tr>\n";
  for (const TableRow& t : table_rows(rows, photos, summary, w)) {
    html << "<tr" << (t.detail.empty() ? "" : " class=\"fail\"") << ">";
    for (std::size_t c = 0; c < t.cells.size(); ++c) {
      // The first cell of a failed row carries the reason as a tooltip.
      html << "<td" << (c == 0 || c == 2 ? " class=\"text\"" : "")
           << (c == 0 && !t.detail.empty() ? " title=\"" + esc(t.detail) + "\"" : "") << ">"
           << esc(t.cells[c]) << "</td>";
    }
    html << "</tr>\n";
  }
  html << "</table></div>\n</body></html>\n";

  std::error_code ec;
  // Folder errors are not reported here; a failure surfaces when the file is opened below.
  if (!dir.empty()) fs::create_directories(dir, ec);
  // Cleared so an errno left by earlier calls is not reported as the reason.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string text = html.str();
  out.write(text.data(), std::streamsize(text.size()));
  out.close();
  // Tested after close, so a failed open, write or final flush all throw.
  if (!out) throw std::runtime_error("cannot write the report " + path.string() + ": " + stream_failure_reason(errno));
}

void check_report_path_or_throw(const fs::path& path) {
  // Builds the exception for the caller to throw, with the path and the reason in one message.
  const auto refuse = [&](const std::string& why) {
    return std::invalid_argument("cannot write the report " + path.string() + ": " + why);
  };
  std::error_code ec;
  // A folder given as the path is refused with a suggested file name inside it.
  if (fs::is_directory(path, ec)) throw refuse("it is a folder (name a file, e.g. " + (path / "report.html").string() + ")");
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    // A parent that exists but is a file is refused before create_directories is tried.
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) throw refuse(dir.string() + " is not a folder");
    fs::create_directories(dir, ec);
    if (ec) throw refuse("cannot make its folder " + dir.string() + ": " + ec.message());
  }
  const bool existed = fs::exists(path, ec);
  errno = 0;
  // Append mode, so an existing report is tested for writing without being truncated.
  std::ofstream probe(path, std::ios::binary | std::ios::app);
  if (!probe) throw refuse(stream_failure_reason(errno));
  probe.close();
  // A file made only by this probe is removed, so a successful check leaves the folder as it was
  // apart from the folders created.
  if (!existed) fs::remove(path, ec);
}

}  // namespace kx71
