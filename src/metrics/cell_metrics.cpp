/*
 * Counts check results, PINGs and connection refusals under one mutex, and renders them as
 * Prometheus text exposition. The output also carries the caller's snapshot figures and the
 * process's resident memory. Histograms store per-bucket counts and are made cumulative only when
 * written, and Exposition appends HELP/TYPE headers and sample lines to a single string. The
 * constructor seeds the outcome and refusal maps with zeros, so those series appear before their
 * first event. text() holds the mutex only while reading the counters; the snapshot and memory
 * series are written after it is released.
 */
#include "metrics/cell_metrics.h"

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/number_text.h"
#include "platform/process_memory.h"

namespace kx71 {
namespace {

// A check takes from a few tens of milliseconds (nothing found) to tens of
// seconds (a dense plate's exact cover); its stages from well under a
// millisecond upwards.
constexpr std::array kCheckSecondsBounds{0.05, 0.1, 0.25, 0.5, 1.0, 2.0, 5.0, 10.0, 30.0, 60.0};
constexpr std::array kStageSecondsBounds{0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1.0, 2.0, 5.0, 10.0, 30.0};
constexpr std::array kBoxCountBounds{0.0, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0};

// Each outcome listed here gets a zero entry in the constructor; an outcome left off this list
// would appear only once it is first counted.
constexpr std::array kOutcomes{CheckOutcome::boxes,       CheckOutcome::no_defects, CheckOutcome::below_threshold,
                               CheckOutcome::none_boxed,  CheckOutcome::no_region,  CheckOutcome::read_failure,
                               CheckOutcome::error};
// The preset reasons; record_refusal adds any other reason as a new key on its first use.
constexpr std::array<const char*, 5> kRefusalReasons{"not_allowed", "too_many_pending", "identification_failed",
                                                     "unknown_type", "slot_full"};

struct Histogram {
  std::vector<std::uint64_t> counts;  // per bound, not cumulative; the last is +Inf
  double sum = 0.0;
  std::uint64_t count = 0;

  void add(std::span<const double> bounds, double value) {
    // Buckets are allocated on the first add, so a histogram that was never added to keeps counts
    // empty and is written as all zeros.
    if (counts.empty()) counts.assign(bounds.size() + 1, 0);
    std::size_t i = 0;
    while (i < bounds.size() && value > bounds[i]) ++i;
    ++counts[i];
    sum += value;
    ++count;
  }
};

// A label value with the three characters the format escapes.
std::string escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Each character is handled once, so a quote becomes backslash-quote without its added
    // backslash being doubled again.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Sample values and le bounds go through the same formatter, so they are written alike.
std::string number(double value) { return format_shortest(value); }

class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // `labels` is empty or `name="value",...` already escaped.
  void sample(std::string_view name, std::string_view labels, double value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += number(value);
    out_ += '\n';
  }
  void histogram(std::string_view name, std::string_view labels, std::span<const double> bounds, const Histogram& h) {
    // The le label is appended after any others, hence the trailing comma when labels exist.
    const std::string lead = labels.empty() ? std::string() : std::string(labels) + ",";
    std::uint64_t cumulative = 0;
    // Runs one past the bounds to emit the +Inf bucket, adding up as it goes: per-bucket counts 2,
    // 0, 3 are written as 2, 2, 5, so the +Inf bucket equals count.
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
      cumulative += h.counts.empty() ? 0 : h.counts[i];
      const std::string le = i < bounds.size() ? number(bounds[i]) : "+Inf";
      sample(std::string(name) + "_bucket", lead + "le=\"" + le + "\"", static_cast<double>(cumulative));
    }
    sample(std::string(name) + "_sum", labels, h.sum);
    sample(std::string(name) + "_count", labels, static_cast<double>(h.count));
  }
  // Moves the text out, so it is called once, after the last family.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

struct CellMetrics::Impl {
  // Mutable so that the const text() can lock it.
  mutable std::mutex mutex;  // guards everything below
  std::map<CheckOutcome, std::uint64_t> checks;
  Histogram check_seconds;
  std::map<std::string, Histogram> stage_seconds;  // by stage name, in name order
  Histogram boxes;
  std::uint64_t pings = 0;
  std::map<std::string, std::uint64_t> refusals;
};

CellMetrics::CellMetrics() : impl_(std::make_unique<Impl>()) {
  for (CheckOutcome o : kOutcomes) impl_->checks[o] = 0;
  for (const char* r : kRefusalReasons) impl_->refusals[r] = 0;
}

CellMetrics::~CellMetrics() = default;

void CellMetrics::record_check(const CheckRecord& record) noexcept {
  const double seconds = std::chrono::duration<double>(record.ended_at - record.started_at).count();
  std::lock_guard lock(impl_->mutex);
  // An exception midway keeps the updates already made, so the outcome and time can be counted
  // while later stages are not.
  try {
    ++impl_->checks[record.outcome];
    // A negative span (end stamped before start) is clamped to 0 so it cannot reduce the sum.
    impl_->check_seconds.add(kCheckSecondsBounds, seconds < 0 ? 0.0 : seconds);
    impl_->boxes.add(kBoxCountBounds, static_cast<double>(record.boxes.size()));
    for (const StageTiming& stage : record.stages) impl_->stage_seconds[stage.name].add(kStageSecondsBounds, stage.seconds);
  } catch (...) {  // bad_alloc: this check's stages go uncounted
  }
}

void CellMetrics::record_ping() noexcept {
  std::lock_guard lock(impl_->mutex);
  ++impl_->pings;
}

void CellMetrics::record_refusal(const char* reason) noexcept {
  std::lock_guard lock(impl_->mutex);
  try {
    // A null reason is counted under "unknown"; inserting a new key may allocate, and a failure
    // loses only this refusal.
    ++impl_->refusals[reason != nullptr ? reason : "unknown"];
  } catch (...) {
  }
}

std::string CellMetrics::text(const MetricsFigures& now) const {
  Exposition e;
  {
    // Only the counters need the lock; the figures written after this block come from the caller's
    // own copy.
    std::lock_guard lock(impl_->mutex);
    e.family("kx71_checks_total", "counter", "Checks finished, by outcome.");
    for (const auto& [outcome, n] : impl_->checks) {
      e.sample("kx71_checks_total", std::string("outcome=\"") + to_string(outcome) + "\"", static_cast<double>(n));
    }
    e.family("kx71_check_seconds", "histogram", "Wall-clock time of a check, from the doCheck to its record.");
    e.histogram("kx71_check_seconds", "", kCheckSecondsBounds, impl_->check_seconds);
    e.family("kx71_check_stage_seconds", "histogram", "Wall-clock time of each stage of a check.");
    for (const auto& [stage, h] : impl_->stage_seconds) {
      e.histogram("kx71_check_stage_seconds", "stage=\"" + escaped(stage) + "\"", kStageSecondsBounds, h);
    }
    e.family("kx71_check_boxes", "histogram", "Grinding boxes sent per check.");
    e.histogram("kx71_check_boxes", "", kBoxCountBounds, impl_->boxes);
    e.family("kx71_pings_sent_total", "counter", "Keepalive PINGs sent whole to the master.");
    e.sample("kx71_pings_sent_total", "", static_cast<double>(impl_->pings));
    e.family("kx71_connections_refused_total", "counter", "Connections refused before they held a slot, by reason.");
    for (const auto& [reason, n] : impl_->refusals) {
      e.sample("kx71_connections_refused_total", "reason=\"" + escaped(reason) + "\"", static_cast<double>(n));
    }
  }
  e.family("kx71_client_connected", "gauge", "Whether the slot's client (master or robot) is connected.");
  e.sample("kx71_client_connected", "slot=\"master\"", now.master_connected ? 1 : 0);
  e.sample("kx71_client_connected", "slot=\"robot\"", now.robot_connected ? 1 : 0);
  if (now.journal) {
    const JournalFigures& j = *now.journal;
    e.family("kx71_journal_rows_written_total", "counter", "Checks the journal stored since it opened.");
    e.sample("kx71_journal_rows_written_total", "", static_cast<double>(j.rows_written));
    e.family("kx71_journal_rows_dropped_total", "counter", "Checks the journal dropped, its queue full.");
    e.sample("kx71_journal_rows_dropped_total", "", static_cast<double>(j.rows_dropped));
    e.family("kx71_journal_rows_failed_total", "counter", "Checks the journal's writer could not store.");
    e.sample("kx71_journal_rows_failed_total", "", static_cast<double>(j.rows_failed));
    e.family("kx71_journal_last_record_bytes", "gauge", "Row and images of the last stored check.");
    e.sample("kx71_journal_last_record_bytes", "", static_cast<double>(j.last_record_bytes));
  }
  if (now.mqtt) {
    const MqttFigures& m = *now.mqtt;
    e.family("kx71_mqtt_connected", "gauge", "Whether the MQTT broker is connected.");
    e.sample("kx71_mqtt_connected", "", m.connected ? 1 : 0);
    e.family("kx71_mqtt_queue_events", "gauge", "Events waiting for the MQTT broker.");
    e.sample("kx71_mqtt_queue_events", "", static_cast<double>(m.queued));
    e.family("kx71_mqtt_queue_limit_events", "gauge", "Most events kept for the MQTT broker while it is away.");
    e.sample("kx71_mqtt_queue_limit_events", "", static_cast<double>(m.queue_limit));
    e.family("kx71_mqtt_events_sent_total", "counter", "Events handed to the MQTT broker.");
    e.sample("kx71_mqtt_events_sent_total", "", static_cast<double>(m.sent));
    e.family("kx71_mqtt_events_dropped_total", "counter", "Oldest events given up while the MQTT queue was full.");
    e.sample("kx71_mqtt_events_dropped_total", "", static_cast<double>(m.dropped));
  }
  // Omitted when the platform reports no resident memory figure.
  if (const auto resident = platform::resident_memory_bytes()) {
    e.family("kx71_process_resident_memory_bytes", "gauge", "Resident memory of the kx71 process.");
    e.sample("kx71_process_resident_memory_bytes", "", static_cast<double>(*resident));
  }
  return e.take();
}

}  // namespace kx71
