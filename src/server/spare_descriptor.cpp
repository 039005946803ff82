/*
 * Holds or frees one reserve descriptor through the platform helpers.
 */
#include "server/spare_descriptor.h"

#include "platform/socket_ops.h"

namespace kx71 {

void SpareDescriptor::reserve() {
  if (fd_ < 0) fd_ = platform::open_spare_descriptor();
}

void SpareDescriptor::release() {
  platform::close_spare_descriptor(fd_);
  // -1 marks none held, so reserve() opens a new one.
  fd_ = -1;
}

}  // namespace kx71
