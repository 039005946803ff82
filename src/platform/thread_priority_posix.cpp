#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace kx71::platform {

void lower_this_thread_priority() noexcept {
#if defined(__linux__)
  // Linux keeps a nice value per thread: PRIO_PROCESS with a thread id.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
}

}  // namespace kx71::platform
