// Test support: console text as lines.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace kx71::testing {

// The lines of `text` (as a ConsoleCapture holds them), without their
// newlines; a last line without a newline counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace kx71::testing
