#include "platform/heap.h"

namespace kx71::platform {

// The C runtime's heap on Windows has no threshold to move.
bool keep_freed_memory() noexcept { return false; }

}  // namespace kx71::platform
