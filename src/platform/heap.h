// How the process's heap treats large freed blocks.
#pragma once

namespace kx71::platform {

// Keeps large freed blocks (up to 1 GiB) in the process for the next check
// instead of handing them back to the operating system. A check of a 12 MP
// photograph allocates and frees a few hundred megabytes of image buffers;
// pages handed back come again as page faults on the next check, which on a
// virtual machine made a dense plate's plan and drawing three times slower.
// The process's resident memory stays at its peak instead of falling back
// between checks. Called once at start-up, before the threads. Returns false
// where the heap has no such setting (Windows, a sanitizer's allocator): the
// heap then keeps its own rules.
bool keep_freed_memory() noexcept;

}  // namespace kx71::platform
