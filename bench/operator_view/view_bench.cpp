// Does a crowd at the operator view slow a check? Runs the demo check
// (VisionProcessor on examples/demo) in rounds without and with 200 HTTP
// clients that request the status, the history, a check and its result image
// in a loop, and prints the check's median time in each and their ratio.
//
//   kx71-view-bench [--runs N] [--clients N] [--nice-clients]
//
// The clients run in this process and compete for the same processors: the
// ratio includes their own cost. --nice-clients lowers their priority as the
// view lowers its own, which leaves what the view's serving costs the check.
// The view itself takes no lock the check needs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/console.h"
#include "operator_view/view_fixture.h"
#include "vision/vision_processor.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, clients = 200;
  bool nice_clients = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--clients") && i + 1 < argc) clients = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--nice-clients")) nice_clients = true;
    else {
      std::fprintf(stderr, "usage: kx71-view-bench [--runs N] [--clients N] [--nice-clients]\n");
      return 2;
    }
  }
  const std::filesystem::path cell = std::filesystem::path(KX71_SOURCE_DIR) / "examples" / "demo";
  kx71::testing::TempFolder dir;
  kx71::Journal journal(dir / "journal");
  kx71::testing::fill_demo_journal(journal);
  kx71::testing::FakeCell status;
  // The crowd comes from one address: the per-address bound is lifted.
  kx71::OperatorView view(&journal, status.provider(),
                          {.listen = {.host = "127.0.0.1", .port = 0},
                           .connections = static_cast<std::size_t>(clients),
                           .connections_per_address = static_cast<std::size_t>(clients)});

  std::string reply;
  std::vector<double> quiet, crowded;
  std::atomic<long> answered{0}, refused{0};
  {
    kx71::ConsoleCapture quiet_console;  // the check's own lines
    kx71::VisionProcessor processor(cell / "bestlo.pt", cell / "best.pt", cell / "affine_matrix.npy");
    processor.RESULT_IMAGE_PATH = (dir / "checked.jpg").string();
    const std::string photo = kx71::testing::demo_photo().string();
    auto check = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      reply = processor.run_full_pipeline(photo);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    check();  // warm-up
    for (int round = 0; round < runs; ++round) {
      quiet.push_back(check());
      std::atomic<bool> stop{false};
      std::vector<std::thread> crowd;
      for (int c = 0; c < clients; ++c) {
        crowd.emplace_back([&, c] {
          if (nice_clients) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
          const char* paths[] = {"/api/status", "/api/checks?limit=15", "/api/checks/5", "/api/checks/5/result", "/"};
          httplib::Client client("127.0.0.1", view.port());
          client.set_connection_timeout(30, 0);
          client.set_read_timeout(30, 0);
          for (int k = c; !stop; ++k) {
            const auto res = client.Get(paths[k % 5]);
            (res && res->status == 200 ? answered : refused)++;
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the crowd is in full swing
      crowded.push_back(check());
      stop = true;
      for (auto& t : crowd) t.join();
    }
  }
  std::printf("demo check, %u logical processors, %d rounds\n", std::thread::hardware_concurrency(), runs);
  std::printf("reply: %.60s...\n", reply.c_str());
  std::printf("check without clients: median %.3f s\n", median(quiet));
  std::printf("check with %d clients%s:  median %.3f s (ratio %.2f)\n", clients,
              nice_clients ? " (niced)" : "", median(crowded),
              median(crowded) / median(quiet));
  std::printf("view answered %ld requests, %ld failed\n", answered.load(), refused.load());
}
