// Writes check records into a journal folder as fast as it can, until it is
// killed: the subject of the kill test.
//
//   kx71-journal-writer DIR KEEP SEED
//
// Each record carries a photograph of 20-300 kB and, every other one, a
// result image, so that most of the time is spent inside a write; KEEP is
// small so that retention deletes are interrupted too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "journal/journal.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kx71-journal-writer DIR KEEP SEED\n");
    return 2;
  }
  std::mt19937 gen(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  kx71::Journal journal(argv[1], {.keep = std::strtoul(argv[2], nullptr, 10)});
  std::puts("open");
  std::fflush(stdout);
  auto image = [&](std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(gen());
    bytes[0] = 0xFF, bytes[1] = 0xD8, bytes[2] = 0xFF;
    return bytes;
  };
  for (std::uint64_t n = 0;; ++n) {
    kx71::CheckRecord record{
        .started_at = std::chrono::system_clock::now(),
        .ended_at = std::chrono::system_clock::now(),
        .origin = kx71::CheckOrigin::command_line,
        .photo_path = "photo-" + std::to_string(n) + ".jpg",
        .outcome = n % 2 ? kx71::CheckOutcome::no_defects : kx71::CheckOutcome::boxes,
        .reply = std::string(static_cast<std::size_t>(gen() % 4000), 'r'),
    };
    kx71::JournalImage result;
    if (n % 2 == 0) result = image(20000 + gen() % 280000);
    journal.submit(std::move(record), image(20000 + gen() % 280000), std::move(result));
    journal.flush();
  }
}
