/*
 * Splits a platform error text into the code and message that OSError takes, and refuses any text
 * not exactly in the "[Errno N] " or "[WinError N] " form.
 */
#include "app/python/os_error_text.h"

#include <charconv>

namespace kx71::python {

std::optional<OsErrorText> parse_os_error_text(std::string_view text) {
  constexpr std::string_view kErrno = "[Errno ";
  constexpr std::string_view kWinError = "[WinError ";
  OsErrorText parsed;
  if (text.starts_with(kErrno)) {
    text.remove_prefix(kErrno.size());
  } else if (text.starts_with(kWinError)) {
    text.remove_prefix(kWinError.size());
    parsed.windows = true;
  } else {
    return std::nullopt;
  }
  // The digit run may hold a sign anywhere, so from_chars must consume all of it: "[Errno 1-2] x"
  // stops after "1" and is refused, as is a number that overflows int.
  const std::size_t digits = text.find_first_not_of("-0123456789");
  if (digits == std::string_view::npos || digits == 0) return std::nullopt;
  const char* end = text.data() + digits;
  const auto [stop, error] = std::from_chars(text.data(), end, parsed.code);
  if (error != std::errc() || stop != end) return std::nullopt;
  text.remove_prefix(digits);
  if (!text.starts_with("] ")) return std::nullopt;
  parsed.message = std::string(text.substr(2));
  return parsed;
}

}  // namespace kx71::python
