// Fuzz target for the strict UTF-8 decode that every received message goes
// through (identification first). The decoder is compared with a reference
// that decodes each sequence by its bit pattern alone and accepts it only
// when re-encoding the code point gives the same bytes (no overlong form),
// the code point is no surrogate and not above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8_text.h"

namespace {

bool reference_valid(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = b[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      if ((b[i + static_cast<std::size_t>(k)] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + static_cast<std::size_t>(k)] & 0x3F);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    const int canonical = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (canonical != len) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool accepted = true;
  try {
    if (kx71::decode_utf8_strict(bytes) != bytes) std::abort();  // text must be the same bytes
  } catch (const kx71::DecodeError&) {
    accepted = false;
  }
  if (accepted != reference_valid(bytes)) std::abort();
  return 0;
}
