// The metrics' text (counts, cumulative buckets, escaped labels, optional
// families, promtool's lint) and the view's /metrics and /healthz under its
// access rules.
#include "metrics/cell_metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include "metrics/promtool.h"
#include "operator_view/operator_view.h"

namespace kx71 {
namespace {

using namespace std::chrono_literals;

// Builds a check with only its outcome, its duration, `boxes` default-constructed boxes and the
// given stage timings set. The start is fixed at 1000s after the epoch.
CheckRecord check(CheckOutcome outcome, std::chrono::milliseconds took, int boxes,
                  std::vector<StageTiming> stages = {}) {
  CheckRecord r{.outcome = outcome};
  r.started_at = WallTime{} + 1000s;
  r.ended_at = r.started_at + took;
  r.boxes.resize(static_cast<std::size_t>(boxes));
  r.stages = std::move(stages);
  return r;
}

// Buckets are cumulative. The 0.04s check falls under le 0.05, and the 1.5s check first appears
// under le 2, and the sum is 1.54. For the decode stage, 0.0005 counts under le 0.001 and both
// 0.0005 and 0.02 count under le 0.05. For boxes, 0 counts under le 0 and 3 first counts under le
// 5.
TEST(CellMetrics, CountsBucketsAndLabelsAsPrometheusReadsThem) {
  CellMetrics metrics;
  metrics.record_check(check(CheckOutcome::boxes, 1500ms, 3, {{.name = "decode", .seconds = 0.02},
                                                             {.name = "cover pass 1", .seconds = 0.7}}));
  metrics.record_check(check(CheckOutcome::no_defects, 40ms, 0, {{.name = "decode", .seconds = 0.0005}}));
  for (int i = 0; i < 3; ++i) metrics.record_ping();
  metrics.record_refusal("slot_full");
  metrics.record_refusal("slot_full");
  metrics.record_refusal("we\"ird\\");
  // Outcomes and reasons that were never recorded, such as error and unknown_type, are still
  // expected with a value of 0.
  const std::string text = metrics.text({.master_connected = true});
  const char* kLines[] = {
      "kx71_checks_total{outcome=\"boxes\"} 1\n",
      "kx71_checks_total{outcome=\"no_defects\"} 1\n",
      "kx71_checks_total{outcome=\"error\"} 0\n",
      "kx71_check_seconds_bucket{le=\"0.05\"} 1\n",
      "kx71_check_seconds_bucket{le=\"1\"} 1\n",
      "kx71_check_seconds_bucket{le=\"2\"} 2\n",
      "kx71_check_seconds_bucket{le=\"+Inf\"} 2\n",
      "kx71_check_seconds_sum 1.54\n",
      "kx71_check_seconds_count 2\n",
      "kx71_check_stage_seconds_bucket{stage=\"decode\",le=\"0.001\"} 1\n",
      "kx71_check_stage_seconds_bucket{stage=\"decode\",le=\"0.05\"} 2\n",
      "kx71_check_stage_seconds_bucket{stage=\"cover pass 1\",le=\"0.5\"} 0\n",
      "kx71_check_stage_seconds_bucket{stage=\"cover pass 1\",le=\"1\"} 1\n",
      "kx71_check_boxes_bucket{le=\"0\"} 1\n",
      "kx71_check_boxes_bucket{le=\"2\"} 1\n",
      "kx71_check_boxes_bucket{le=\"5\"} 2\n",
      "kx71_pings_sent_total 3\n",
      "kx71_connections_refused_total{reason=\"slot_full\"} 2\n",
      "kx71_connections_refused_total{reason=\"unknown_type\"} 0\n",
      "kx71_connections_refused_total{reason=\"we\\\"ird\\\\\"} 1\n",
      "kx71_client_connected{slot=\"master\"} 1\n",
      "kx71_client_connected{slot=\"robot\"} 0\n",
  };
  for (const char* line : kLines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // With no journal or MQTT figures passed in, their series must be absent entirely rather than
  // shown as zero.
  EXPECT_EQ(text.find("kx71_journal_"), std::string::npos) << "no journal, no journal series";
  EXPECT_EQ(text.find("kx71_mqtt_"), std::string::npos);

  const std::string full = metrics.text({.journal = JournalFigures{.rows_written = 7, .last_record_bytes = 1234},
                                         .mqtt = MqttFigures{.queued = 4, .queue_limit = 1000, .dropped = 2}});
  for (const char* line : {"kx71_journal_rows_written_total 7\n", "kx71_journal_last_record_bytes 1234\n",
                           "kx71_mqtt_queue_events 4\n", "kx71_mqtt_events_dropped_total 2\n",
                           "kx71_process_resident_memory_bytes "}) {
    EXPECT_NE(full.find(line), std::string::npos) << line;
  }
  const auto promtool = testing::find_promtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the lint is skipped";
  // The lint passes only if promtool exits with status 0 and prints nothing, so warnings count as
  // failures too.
  const auto [status, said] = testing::promtool_check(*promtool, full, ::testing::TempDir());
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "") << said;
}

// /metrics needs the token beyond loopback like every other route; /healthz
// answers a probe without one, with nothing but its two words.
TEST(MetricsRoutes, MetricsNeedTheTokenHealthDoesNot) {
  constexpr const char* kToken = "kx71-metrics-token-84d1b0";
  bool healthy = true;
  // The view listens on every interface with a token set, and the cases below expect 401 from
  // /metrics even for a request from 127.0.0.1. Port 0 lets the system choose the port, which
  // view.port() then reports.
  OperatorViewOptions options{.listen = {.host = "0.0.0.0", .port = 0}, .token = kToken};
  options.metrics = [] { return std::string("kx71_pings_sent_total 5\n"); };
  // `healthy` is captured by reference, so changing it in each case changes the next /healthz
  // answer.
  options.healthy = [&healthy] { return healthy; };
  OperatorView view(nullptr, [] { return CellStatus{}; }, std::move(options));
  httplib::Client client("127.0.0.1", view.port());
  struct Case {
    const char* name;
    const char* path;
    bool token;
    bool healthy;
    int status;
    const char* body;
  };
  const Case kCases[] = {
      {"metrics without the token", "/metrics", false, true, 401, nullptr},
      {"metrics with the token", "/metrics", true, true, 200, "kx71_pings_sent_total 5\n"},
      {"health without the token", "/healthz", false, true, 200, "ok\n"},
      {"unhealthy", "/healthz", false, false, 503, "unavailable\n"},
  };
  for (const Case& c : kCases) {
    healthy = c.healthy;
    httplib::Headers headers;
    if (c.token) headers.emplace("Authorization", std::string("Bearer ") + kToken);
    const auto answer = client.Get(c.path, headers);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(answer->body, c.body) << c.name;
    }
    // The metrics media type is checked only on a successful /metrics answer.
    if (c.status == 200 && std::string(c.path) == "/metrics") {
      EXPECT_EQ(answer->get_header_value("Content-Type"), kMetricsMediaType) << c.name;
    }
  }
}

}  // namespace
}  // namespace kx71
