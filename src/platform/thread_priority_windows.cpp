/*
 * Lowers the calling thread to below-normal priority; the Win32 call's result is ignored.
 */
#include "platform/thread_priority.h"

#include <windows.h>

namespace kx71::platform {

void lower_this_thread_priority() noexcept { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace kx71::platform
