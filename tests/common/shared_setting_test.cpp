// SharedSetting: whole values while other threads replace them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_setting.h"

namespace kx71 {
namespace {

// Readers see only the values writers stored, never a mix of two; under
// ThreadSanitizer this is also the data-race check of the setting itself.
TEST(SharedSetting, ReadersSeeWholeValuesWhileWritersReplaceThem) {
  const std::string a(40, 'a'), b = "a different and longer path/" + std::string(70, 'b');
  SharedSetting<std::string> setting{a};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) setting = (i + w) % 2 ? a : b;
    });
  }
  int torn = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string seen = setting;  // one snapshot per use
    if (seen != a && seen != b) ++torn;
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ("<" + setting + ">", "<" + setting.load() + ">");
}

}  // namespace
}  // namespace kx71
