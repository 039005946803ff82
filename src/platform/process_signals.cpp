/*
 * Keeps one process-wide interrupt hook in an atomic, so any thread may set or run it.
 */
#include "platform/process_signals.h"

namespace kx71::platform {
namespace {

std::atomic<InterruptHook> g_interrupt_hook{nullptr};

}  // namespace

void set_interrupt_hook(InterruptHook hook) { g_interrupt_hook.store(hook); }

void run_interrupt_hook() {
  if (InterruptHook hook = g_interrupt_hook.load()) hook();
}

}  // namespace kx71::platform
