// Strict UTF-8: what the peers' messages must be before anything reads them.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kx71 {

// Bytes that are not valid UTF-8.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes `bytes` as UTF-8 with strict error handling (no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence). Returns the
// same bytes as text; throws DecodeError naming the offending byte.
std::string decode_utf8_strict(std::string_view bytes);

// How many bytes at the end of `bytes` (1 to 3) are the beginning of a
// multi-byte character that more bytes could still complete validly, as when
// a receive limit cut the character; 0 when `bytes` ends on a character
// boundary or its end could not become valid UTF-8 whatever follows. Looks at
// the last four bytes only; what comes before them is not checked.
size_t incomplete_utf8_tail(std::string_view bytes);

}  // namespace kx71
