// A descriptor held in reserve for a listener that runs out of them.
#pragma once

#include <cstdint>

namespace kx71 {

// One descriptor held in reserve (on /dev/null), so that a listener that has
// hit the descriptor limit can still take a pending connection and close it
// instead of leaving it to wait in the backlog. Holds nothing if it could not
// be opened (and always nothing on Windows, which has no such small limit);
// reserve() tries again.
class SpareDescriptor {
 public:
  SpareDescriptor() { reserve(); }
  ~SpareDescriptor() { release(); }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  void reserve();  // opens the spare if it is not held
  void release();  // closes it, freeing one descriptor

 private:
  intptr_t fd_ = -1;
};

}  // namespace kx71
