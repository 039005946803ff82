// CellMetrics: the cell's figures in Prometheus' text format, for the
// operator view's GET /metrics.
//
// What happens (checks, PINGs, refused connections) is counted here as the
// cell's events report it; what is (slots, journal, MQTT queue, memory) is
// read at each scrape and handed to text() by the caller, so nothing here
// knows the server, the journal or the broker.
//
// Names follow Prometheus' conventions: the kx71_ prefix, counters end in
// _total, times are _seconds, sizes _bytes. Every series of a fixed label
// set (each outcome, each refusal reason) is written from the start, at 0,
// so that a rate over it never starts from a missing series.
//
// Threads: the record_ calls come from the server's threads, text() from
// the view's; all of them any number at once. None of them blocks on I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/check_record.h"

namespace kx71 {

// The journal's counters since it opened (journal/journal.h JournalStats).
struct JournalFigures {
  std::uint64_t rows_written = 0;
  std::uint64_t rows_dropped = 0;  // its queue was full
  std::uint64_t rows_failed = 0;   // its writer could not store them
  std::uint64_t last_record_bytes = 0;
};

// The MQTT publisher's queue (mqtt/mqtt_publisher.h).
struct MqttFigures {
  bool connected = false;
  std::uint64_t queued = 0;  // events waiting for the broker
  std::uint64_t queue_limit = 0;
  std::uint64_t sent = 0;     // events the broker took
  std::uint64_t dropped = 0;  // oldest events given up while the queue was full
};

// What is true at the moment of a scrape.
struct MetricsFigures {
  bool master_connected = false;
  bool robot_connected = false;
  std::optional<JournalFigures> journal;  // without a journal: none of its series
  std::optional<MqttFigures> mqtt;        // without MQTT: none of its series
};

class CellMetrics {
 public:
  CellMetrics();
  ~CellMetrics();
  CellMetrics(const CellMetrics&) = delete;
  CellMetrics& operator=(const CellMetrics&) = delete;

  // A check ended: its outcome, its time (ended_at - started_at), each
  // stage's time and its boxes. Never throws (a failed allocation loses the
  // check's stages, nothing else).
  void record_check(const CheckRecord& record) noexcept;
  // A PING went out to the master.
  void record_ping() noexcept;
  // A connection was refused; `reason` as CellEvents::on_connection_refused
  // names it (an unknown one is counted under its own name).
  void record_refusal(const char* reason) noexcept;

  // The exposition text (format 0.0.4), ending in a newline.
  std::string text(const MetricsFigures& now) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The media type of text(), for the Content-Type header.
inline constexpr const char* kMetricsMediaType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kx71
