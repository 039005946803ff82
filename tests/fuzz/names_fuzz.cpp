// Fuzz target for the model metadata parsers (`names` and `imgsz`). Any text
// must parse or raise FormatError; parse_imgsz never throws. When the text is
// valid UTF-8, every parsed class name must be valid UTF-8 too: escapes may
// only produce code points UTF-8 can encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "common/utf8_text.h"
#include "detector/detector_metadata.h"

namespace {

bool valid_utf8(std::string_view s) {
  try {
    kx71::decode_utf8_strict(s);
    return true;
  } catch (const kx71::DecodeError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto names = kx71::detail::parse_names(text);
    if (valid_utf8(text))
      for (const auto& [index, name] : names)
        if (index < 0 || !valid_utf8(name)) std::abort();
  } catch (const kx71::FormatError&) {
  }
  if (const auto size_hw = kx71::detail::parse_imgsz(text))
    if (size_hw->width <= 0 || size_hw->height <= 0) std::abort();
  return 0;
}
