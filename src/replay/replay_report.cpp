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
  return error != 0 ? std::generic_category().message(error) : "unknown reason";
}

const ReplayRow* base_of(const std::vector<ReplayRow>& rows, const ReplayRow& row) {
  for (const ReplayRow& r : rows) {
    if (r.photo_index == row.photo_index && r.variant_index == 0) return &r;
  }
  return nullptr;
}

std::string photo_name(const std::vector<ReplayPhoto>& photos, const ReplayRow& row) {
  return row.photo_index < photos.size() ? photos[row.photo_index].path.filename().string()
                                         : fs::path(row.record.photo_path).filename().string();
}

const StageTiming* stage(const CheckRecord& record, const std::string& name) {
  for (const StageTiming& s : record.stages) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string pass_status(const CheckRecord& record, const char* name) {
  const StageTiming* s = stage(record, name);
  if (s == nullptr || !s->status) return "-";
  return *s->status;
}

double total_seconds(const CheckRecord& record) {
  double sum = 0;
  for (const StageTiming& s : record.stages) sum += s.seconds;
  return sum;
}

std::string diff_text(const ReplayDiff& d) {
  if (!d.has_base) return "-";
  std::string out = "+" + std::to_string(d.boxes_added) + "/-" + std::to_string(d.boxes_removed) + " boxes, ";
  out += (d.covered_change >= 0 ? "+" : "") + std::to_string(d.covered_change) + " px";
  return out;
}

// The variant's value alone ("3000" of "MIN_DEFECT_AREA=3000").
std::string value_of(const std::string& label) {
  const std::size_t eq = label.find('=');
  return eq == std::string::npos ? label : label.substr(eq + 1);
}

// Against the reference: which settings a chosen run changed for its
// photograph and what that did, e.g. "MIN_DEFECT_AREA 5000 -> 6500 (from the
// defaults): reply differs; outcome boxes -> no_defects". "" for a reference
// run or one whose reference run was not done.
std::string change_text(const std::vector<ReplayRow>& rows, const std::vector<ReplayPhoto>& photos,
                        const ReplaySummary& summary, const ReplayRow& row) {
  if (!summary.against_reference || row.photo_index >= photos.size()) return "";
  const ReplayDiff d = replay_diff(rows, row);
  if (!d.has_base) return "";
  const ReplayPhoto& photo = photos[row.photo_index];
  const std::string changed = changed_settings_text(reference_settings(photo), row.record.settings);
  std::string out = changed.empty() ? "nothing changed" : changed;
  out += photo.recorded_settings ? " (from what the journal's check ran with): " : " (from the defaults): ";
  out += d.reply_changed ? "reply differs" : "same reply";
  if (d.outcome_was) out += std::string("; outcome ") + to_string(*d.outcome_was) + " -> " + to_string(row.record.outcome);
  return out;
}

// "the chosen settings change the reply of 1 of 3 photographs": the
// photographs whose both runs were done.
std::string reference_line(const std::vector<ReplayRow>& rows) {
  int compared = 0, changed = 0;
  for (const ReplayRow& row : rows) {
    const ReplayDiff d = replay_diff(rows, row);
    if (!d.has_base) continue;
    ++compared;
    changed += d.reply_changed ? 1 : 0;
  }
  return "the chosen settings change the reply of " + std::to_string(changed) + " of " + std::to_string(compared) +
         (compared == 1 ? " photograph" : " photographs");
}

// The defect model the photograph's journal check ran with, by its short
// hash; a "*" marks one that is not the model this replay ran, so a row whose
// result differs for that reason says so.
std::string recorded_model_text(const std::vector<ReplayPhoto>& photos, const ReplayRow& row) {
  const std::string& recorded = photos[row.photo_index].recorded_defect_model;
  if (recorded.empty()) return "-";
  const std::string& ran = row.record.models.defect_model.sha256;
  return recorded.substr(0, 12) + (ran.empty() || ran == recorded ? "" : "*");
}

struct TableRow {
  std::vector<std::string> cells;
  std::string detail;  // outcome detail, shown under the row when not empty
  std::string change;  // change_text, shown under the row when not empty
};

std::vector<std::string> header(const ReplaySummary& summary) {
  std::vector<std::string> h{"photo"};
  if (!summary.compared.empty()) h.push_back(summary.compared);
  for (const char* c : {"outcome", "boxes", "covered px", "defect px"}) h.emplace_back(c);
  if (!summary.compared.empty()) h.emplace_back("vs first value");
  h.emplace_back("pass 1");
  h.emplace_back("pass 2");
  for (const std::string& s : replay_stage_names()) h.push_back(s);
  h.emplace_back("total s");
  h.emplace_back("recorded model");
  return h;
}

std::vector<TableRow> table_rows(const std::vector<ReplayRow>& rows,
                                 const std::vector<ReplayPhoto>& photos,
                                 const ReplaySummary& summary) {
  std::vector<TableRow> out;
  for (const ReplayRow& row : rows) {
    const CheckRecord& r = row.record;
    TableRow t;
    t.cells.push_back(photo_name(photos, row));
    if (!summary.compared.empty()) t.cells.push_back(value_of(row.variant));
    t.cells.push_back(to_string(r.outcome));
    t.cells.push_back(std::to_string(r.boxes.size()));
    t.cells.push_back(std::to_string(r.covered_pixels));
    t.cells.push_back(std::to_string(r.defect_pixels));
    if (!summary.compared.empty()) t.cells.push_back(diff_text(replay_diff(rows, row)));
    t.cells.push_back(pass_status(r, "cover pass 1"));
    t.cells.push_back(pass_status(r, "cover pass 2"));
    for (const std::string& name : replay_stage_names()) {
      const StageTiming* s = stage(r, name);
      t.cells.push_back(s == nullptr ? "-" : format_fixed(s->seconds, 3));
    }
    t.cells.push_back(format_fixed(total_seconds(r), 3));
    t.cells.push_back(recorded_model_text(photos, row));
    if (r.outcome == CheckOutcome::read_failure || r.outcome == CheckOutcome::error) {
      t.detail = r.outcome_detail;
    }
    t.change = change_text(rows, photos, summary, row);
    out.push_back(std::move(t));
  }
  return out;
}

// Display width of UTF-8 text: code points (the table's texts are ASCII
// apart from photo names and reasons).
std::size_t width_of(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string done_line(const std::vector<ReplayRow>& rows, const ReplaySummary& summary) {
  std::string line = std::to_string(rows.size()) + " of " + std::to_string(summary.planned_runs) +
                     " runs done in " + format_fixed(summary.seconds, 1) + " s with " +
                     std::to_string(summary.jobs) + (summary.jobs == 1 ? " job" : " jobs");
  if (summary.stopped) line += "; stopped by Ctrl-C before the rest";
  return line;
}

// ---- HTML ------------------------------------------------------------------

std::string esc(const std::string& text) {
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
  fs::path rel = fs::relative(fs::absolute(file, ec), fs::absolute(report_dir, ec), ec);
  if (ec || rel.empty()) rel = fs::absolute(file, ec);
  std::string out;
  for (unsigned char c : rel.generic_string()) {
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
  const int bar = 46, gap = 18, top = 34, plot_h = 160, bottom = 44, left = 12;
  const int width = std::max(340, left * 2 + int(labels.size()) * (bar + gap));
  const double max_v = std::max(1.0, *std::max_element(values.begin(), values.end()));
  std::ostringstream svg;
  svg << "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\""
      << top + plot_h + bottom << "\" role=\"img\" aria-label=\"" << esc(title) << "\">"
      << "<text x=\"" << left << "\" y=\"18\" class=\"title\">" << esc(title) << "</text>"
      << "<line x1=\"" << left << "\" y1=\"" << top + plot_h << "\" x2=\"" << width - left << "\" y2=\""
      << top + plot_h << "\" stroke=\"#999\"/>";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int x = left + gap / 2 + int(i) * (bar + gap);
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
                        const std::vector<std::vector<double>>& seconds) {
  const int label_w = 190, bar_h = 18, gap = 8, top = 30, plot_w = 560;
  const auto& names = replay_stage_names();
  double max_total = 0.0;
  for (const auto& s : seconds) {
    double t = 0;
    for (double v : s) t += v;
    max_total = std::max(max_total, t);
  }
  if (max_total <= 0) max_total = 1;
  const int legend_y = top + int(labels.size()) * (bar_h + gap) + 10;
  const int height = legend_y + 24 * int((names.size() + 4) / 5) + 8;
  std::ostringstream svg;
  svg << "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << label_w + plot_w + 90
      << "\" height=\"" << height << "\" role=\"img\" aria-label=\"time per stage\">"
      << "<text x=\"0\" y=\"18\" class=\"title\">Seconds per stage (mean per run)</text>";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int y = top + int(i) * (bar_h + gap);
    svg << "<text x=\"" << label_w - 8 << "\" y=\"" << y + 13 << "\" text-anchor=\"end\" class=\"label\">"
        << esc(labels[i]) << "</text>";
    double x = label_w, total = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const double w = seconds[i][k] / max_total * plot_w;
      total += seconds[i][k];
      if (w > 0) {
        svg << "<rect x=\"" << format_fixed(x, 1) << "\" y=\"" << y << "\" width=\"" << format_fixed(w, 1)
            << "\" height=\"" << bar_h << "\" fill=\"" << kStageColours[k % 10] << "\"><title>"
            << esc(labels[i]) << ", " << names[k] << ": " << format_fixed(seconds[i][k], 3)
            << " s</title></rect>";
      }
      x += w;
    }
    svg << "<text x=\"" << format_fixed(x + 6, 1) << "\" y=\"" << y + 13 << "\" class=\"value\">"
        << format_fixed(total, 3) << " s</text>";
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    const int x = int(k % 5) * 150, y = legend_y + int(k / 5) * 24;
    svg << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"14\" height=\"14\" fill=\""
        << kStageColours[k % 10] << "\"/><text x=\"" << x + 20 << "\" y=\"" << y + 12
        << "\" class=\"label\">" << names[k] << "</text>";
  }
  svg << "</svg>";
  return svg.str();
}

const char* kStyle = R"css(
body{font-family:"DejaVu Sans",Arial,"Noto Sans CJK SC",sans-serif;margin:20px;color:#222;background:#fafafa}
h1{font-size:22px;margin:0 0 6px} h2{font-size:17px;margin:22px 0 8px}
.meta{color:#555;font-size:13px;margin:2px 0} .stopped{color:#b00020;font-weight:bold}
.charts{display:flex;flex-wrap:wrap;gap:24px;align-items:flex-start}
.chart{background:#fff;border:1px solid #ddd;border-radius:4px;padding:6px}
.chart .title{font-size:14px;font-weight:bold} .chart .label{font-size:11px;fill:#333} .chart .value{font-size:11px;fill:#111}
table{border-collapse:collapse;background:#fff;font-size:12px}
th,td{border:1px solid #ddd;padding:3px 6px;text-align:right;white-space:nowrap}
th{background:#eee} .photos th{text-align:left} td.text{text-align:left} tr.fail td{background:#fff3f3}
.photos td{vertical-align:top;text-align:left;white-space:normal}
.photos img{width:300px;display:block;border:1px solid #ccc}
.out{font-size:12px;margin-top:3px} .reply{font-size:11px;color:#555;max-width:300px;word-break:break-all} .reason{color:#b00020;font-size:12px;max-width:300px}
)css";

}  // namespace

const std::vector<std::string>& replay_stage_names() {
  static const std::vector<std::string> names{"decode", "region model", "slices", "mask",
                                              "closing", "cover pass 1", "cover pass 2", "plan",
                                              "overlay", "write"};
  return names;
}

ReplayDiff replay_diff(const std::vector<ReplayRow>& rows, const ReplayRow& row) {
  ReplayDiff d;
  if (row.variant_index == 0) return d;
  const ReplayRow* base = base_of(rows, row);
  if (base == nullptr) return d;
  d.has_base = true;
  const auto rect_in = [](const std::vector<RecordedBox>& boxes, const RecordedBox& b) {
    return std::any_of(boxes.begin(), boxes.end(), [&](const RecordedBox& o) { return o.rect == b.rect; });
  };
  for (const RecordedBox& b : row.record.boxes) d.boxes_added += rect_in(base->record.boxes, b) ? 0 : 1;
  for (const RecordedBox& b : base->record.boxes) d.boxes_removed += rect_in(row.record.boxes, b) ? 0 : 1;
  d.covered_change = row.record.covered_pixels - base->record.covered_pixels;
  d.reply_changed = row.record.reply != base->record.reply;
  if (row.record.outcome != base->record.outcome) d.outcome_was = base->record.outcome;
  return d;
}

std::string replay_table(const std::vector<ReplayRow>& rows, const std::vector<ReplayPhoto>& photos,
                         const ReplaySummary& summary) {
  const std::vector<std::string> head = header(summary);
  const std::vector<TableRow> body = table_rows(rows, photos, summary);
  std::vector<std::size_t> widths(head.size());
  for (std::size_t c = 0; c < head.size(); ++c) widths[c] = width_of(head[c]);
  for (const TableRow& t : body) {
    for (std::size_t c = 0; c < t.cells.size(); ++c) widths[c] = std::max(widths[c], width_of(t.cells[c]));
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::size_t pad = widths[c] - width_of(cells[c]);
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
  if (summary.against_reference) out += reference_line(rows) + "\n";
  return out;
}

void write_replay_report(const fs::path& path, const std::vector<ReplayRow>& rows,
                         const std::vector<ReplayPhoto>& photos,
                         const std::vector<ReplayVariant>& variants, const ReplaySummary& summary) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self' "
          "data:; style-src 'unsafe-inline'\">"
       << "<title>KX71 replay</title><style>" << kStyle << "</style></head><body>\n";
  html << "<h1>KX71 replay</h1>\n";
  if (!summary.command.empty()) html << "<p class=\"meta\"><code>" << esc(summary.command) << "</code></p>\n";
  html << "<p class=\"meta\">" << esc(done_line(rows, summary)) << "</p>\n";
  if (summary.against_reference) html << "<p class=\"meta\">" << esc(reference_line(rows)) << "</p>\n";
  if (summary.stopped) {
    html << "<p class=\"stopped\">Stopped by Ctrl-C: this report shows only the runs done before.</p>\n";
  }

  // Plots: per setting value with --compare, else per photo.
  std::vector<std::string> labels;
  std::vector<double> boxes, covered;
  std::vector<std::vector<double>> stage_sums;
  std::vector<int> counts;
  const auto& names = replay_stage_names();
  const bool by_variant = !summary.compared.empty();
  const std::size_t groups = by_variant ? variants.size() : photos.size();
  for (std::size_t g = 0; g < groups; ++g) {
    labels.push_back(by_variant ? value_of(variants[g].label) : photos[g].path.filename().string());
  }
  boxes.assign(groups, 0.0);
  covered.assign(groups, 0.0);
  stage_sums.assign(groups, std::vector<double>(names.size(), 0.0));
  counts.assign(groups, 0);
  for (const ReplayRow& row : rows) {
    const std::size_t g = by_variant ? row.variant_index : row.photo_index;
    if (g >= groups) continue;
    boxes[g] += double(row.record.boxes.size());
    covered[g] += double(row.record.covered_pixels);
    ++counts[g];
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (const StageTiming* s = stage(row.record, names[k])) stage_sums[g][k] += s->seconds;
    }
  }
  for (std::size_t g = 0; g < groups; ++g) {
    for (double& s : stage_sums[g]) s = counts[g] > 0 ? s / counts[g] : 0.0;
  }
  html << "<h2>" << (by_variant ? "By " + esc(summary.compared) : std::string("By photo")) << "</h2>\n"
       << "<div class=\"charts\">"
       << bar_chart(by_variant ? "Boxes (all photos)" : "Boxes", labels, boxes, "#4e79a7", "boxes")
       << bar_chart(by_variant ? "Defect pixels covered (all photos)" : "Defect pixels covered", labels,
                    covered, "#59a14f", "px")
       << stage_chart(labels, stage_sums) << "</div>\n";

  // One row per photo, its result images side by side.
  html << "<h2>Result images</h2>\n<table class=\"photos\"><tr><th>photo</th>";
  for (const ReplayVariant& v : variants) html << "<th>" << esc(v.label.empty() ? "result" : v.label) << "</th>";
  html << "</tr>\n";
  for (std::size_t p = 0; p < photos.size(); ++p) {
    bool any = false;
    std::ostringstream cells;
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const auto it = std::find_if(rows.begin(), rows.end(), [&](const ReplayRow& r) {
        return r.photo_index == p && r.variant_index == v;
      });
      cells << "<td>";
      if (it != rows.end()) {
        any = true;
        const CheckRecord& r = it->record;
        if (!it->result_image.empty()) {
          const std::string href = link_to(dir, it->result_image);
          cells << "<a href=\"" << href << "\"><img loading=\"lazy\" src=\"" << href << "\" alt=\""
                << esc(it->result_image.filename().string()) << "\"></a>";
        }
        cells << "<div class=\"out\">" << to_string(r.outcome) << ", " << r.boxes.size() << " boxes, "
              << r.covered_pixels << " px covered";
        const ReplayDiff d = replay_diff(rows, *it);
        if (d.has_base) cells << "<br>vs first: " << esc(diff_text(d));
        cells << "</div>";
        cells << "<div class=\"reply\">reply: " << esc(r.reply.empty() ? "nodata" : r.reply) << "</div>";
        const std::string change = change_text(rows, photos, summary, *it);
        if (!change.empty()) cells << "<div class=\"out\">changed: " << esc(change) << "</div>";
        if (r.outcome == CheckOutcome::read_failure || r.outcome == CheckOutcome::error) {
          cells << "<div class=\"reason\">" << esc(r.outcome_detail) << "</div>";
        }
      } else {
        cells << "not run";
      }
      cells << "</td>";
    }
    if (!any) continue;
    html << "<tr><td>" << esc(photos[p].path.filename().string()) << "</td>" << cells.str() << "</tr>\n";
  }
  html << "</table>\n";

  // The end table.
  html << "<h2>All runs</h2>\n<table><tr>";
  for (const std::string& h : header(summary)) html << "<th>" << esc(h) << "</th>";
  html << "</tr>\n";
  for (const TableRow& t : table_rows(rows, photos, summary)) {
    html << "<tr" << (t.detail.empty() ? "" : " class=\"fail\"") << ">";
    for (std::size_t c = 0; c < t.cells.size(); ++c) {
      html << "<td" << (c == 0 || c == 2 ? " class=\"text\"" : "")
           << (c == 0 && !t.detail.empty() ? " title=\"" + esc(t.detail) + "\"" : "") << ">"
           << esc(t.cells[c]) << "</td>";
    }
    html << "</tr>\n";
  }
  html << "</table>\n</body></html>\n";

  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string text = html.str();
  out.write(text.data(), std::streamsize(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write the report " + path.string() + ": " + stream_failure_reason(errno));
}

void check_report_path_or_throw(const fs::path& path) {
  const auto refuse = [&](const std::string& why) {
    return std::invalid_argument("cannot write the report " + path.string() + ": " + why);
  };
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw refuse("it is a folder (name a file, e.g. " + (path / "report.html").string() + ")");
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) throw refuse(dir.string() + " is not a folder");
    fs::create_directories(dir, ec);
    if (ec) throw refuse("cannot make its folder " + dir.string() + ": " + ec.message());
  }
  const bool existed = fs::exists(path, ec);
  errno = 0;
  std::ofstream probe(path, std::ios::binary | std::ios::app);
  if (!probe) throw refuse(stream_failure_reason(errno));
  probe.close();
  if (!existed) fs::remove(path, ec);
}

}  // namespace kx71
