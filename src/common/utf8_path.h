// Paths from UTF-8 text: options, configuration files and messages are
// UTF-8 on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kx71 {

// The path that UTF-8 `text` names. A path made from a plain string reads it
// in the system's narrow encoding, which on Windows is not UTF-8 (mingw's
// library widens each byte on its own), so a folder named in Chinese would
// become another folder; every path taken from an option or a file comes
// through here.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace kx71
