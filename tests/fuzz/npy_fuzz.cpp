// libFuzzer target for the .npy reader: any input must either parse or raise
// FormatError, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/errors.h"
#include "detector/npy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    kx71::NpyArray m = kx71::parse_npy(std::span<const unsigned char>(data, size), "fuzz.npy");
    (void)m;
  } catch (const kx71::FormatError&) {
  }
  return 0;
}
