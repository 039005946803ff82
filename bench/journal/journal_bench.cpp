// What recording a check costs: the caller's submit() (the master's worker
// pays it after the reply went out), the writer thread's time per record, and
// the bytes per check, with the demo photograph as photo and result image.
//
//   kx71-journal-bench [--runs N] [--dir DIR] [--no-copies]
//
// DIR defaults to a fresh folder under the temporary directory (removed at
// the end); put it on the disk the cell will use to measure that disk.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/journal_support.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int runs = 30;
  bool copies = true;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--no-copies")) copies = false;
    else {
      std::fprintf(stderr, "usage: kx71-journal-bench [--runs N] [--dir DIR] [--no-copies]\n");
      return 2;
    }
  }
  std::optional<kx71::testing::TempFolder> temporary;
  if (dir.empty()) dir = temporary.emplace().path() / "journal";

  const fs::path photo = kx71::testing::demo_photo();
  const auto result = kx71::testing::file_bytes(photo);  // a result image is as large
  std::vector<double> submit_us, write_ms;
  std::uint64_t bytes = 0;
  {
    kx71::Journal journal(dir, {.copy_photo = copies, .copy_result = copies});
    for (int i = 0; i < runs; ++i) {
      kx71::CheckRecord record = kx71::testing::sample_record();
      record.started_at = std::chrono::system_clock::now();
      auto result_copy = result;  // the caller hands its buffer over
      const auto t0 = std::chrono::steady_clock::now();
      journal.submit(std::move(record), photo, std::move(result_copy));
      const auto t1 = std::chrono::steady_clock::now();
      journal.flush();  // one check at a time, as a cell runs them
      submit_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      const auto stats = journal.stats();
      write_ms.push_back(stats.last_write_seconds * 1e3);
      bytes = stats.last_record_bytes;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%d checks, images %s, %u logical processors\n", runs, copies ? "copied" : "not copied",
              std::thread::hardware_concurrency());
  std::printf("caller's submit(): median %.1f us, max %.1f us\n", median(submit_us),
              *std::max_element(submit_us.begin(), submit_us.end()));
  std::printf("writer per check:  median %.1f ms, max %.1f ms (off the caller's path)\n", median(write_ms),
              *std::max_element(write_ms.begin(), write_ms.end()));
  std::printf("bytes per check:   %llu (images + row)\n", static_cast<unsigned long long>(bytes));
}
