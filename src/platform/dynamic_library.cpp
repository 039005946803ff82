// What loading a library does alike on every platform: ownership of the
// handle. Opening, symbol look-up and unloading are in the platform sources.
#include "platform/dynamic_library.h"

#include <utility>

namespace kx71::platform {

void DynamicLibrary::close() noexcept {
  if (handle_ && !keep_) release(handle_);
  handle_ = nullptr;
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), keep_(other.keep_) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    keep_ = other.keep_;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

}  // namespace kx71::platform
