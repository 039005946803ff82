// kx71-busy [--threads N] [--seconds S]
//
// Another program's stand-in on a cell PC (the HMI, the camera's software, a
// virus scanner): N threads of pure CPU work that never sleep, for timing a
// benchmark on a busy machine. Pin it like the measurement it loads, e.g.
//
//   taskset -c 0,1 kx71-busy --threads 2 --seconds 60 &
//   taskset -c 0,1 kx71-cover MASK --threads 2
//
// Runs until S seconds have passed (0: until it is stopped) and prints how
// many rounds of work each thread did, so two runs can show that the load
// itself got its share of the processors.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

// Integer work on registers only: no memory traffic to disturb the
// measured program's caches beyond what a busy core costs it anyway.
std::uint64_t spin_rounds(const std::atomic<bool>& stop) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull, rounds = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int k = 0; k < 100000; ++k) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
    }
    ++rounds;
  }
  // The state feeds the result so the loop is not optimised away.
  return rounds + (state == 0 ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Keep N threads busy with pure CPU work: a load for benchmarks."};
  int threads = 1;
  double seconds = 0.0;
  app.add_option("--threads", threads, "busy threads")->check(CLI::PositiveNumber);
  app.add_option("--seconds", seconds, "how long (0 = until stopped)")->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  std::atomic<bool> stop = false;
  std::vector<std::uint64_t> rounds(static_cast<std::size_t>(threads), 0);
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < rounds.size(); ++t)
      workers.emplace_back([&stop, &rounds, t] { rounds[t] = spin_rounds(stop); });
    if (seconds > 0.0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      stop = true;
    } else {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  std::cout << "{\"threads\":" << threads << ",\"seconds\":" << seconds << ",\"rounds\":[";
  for (std::size_t t = 0; t < rounds.size(); ++t) std::cout << (t ? "," : "") << rounds[t];
  std::cout << "]}" << std::endl;
  return 0;
}
