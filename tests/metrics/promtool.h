// Test support: Prometheus' own checker of the text format, when installed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kx71::testing {

inline std::optional<std::filesystem::path> find_promtool() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / "promtool";
      if (std::filesystem::is_regular_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// `promtool check metrics` on `text`: its exit status and what it said.
inline std::pair<int, std::string> promtool_check(const std::filesystem::path& promtool, const std::string& text,
                                                  const std::filesystem::path& scratch) {
  const auto in = scratch / "metrics.txt";
  const auto out = scratch / "promtool.txt";
  std::ofstream(in) << text;
  const int status = std::system((promtool.string() + " check metrics < " + in.string() + " > " + out.string() + " 2>&1").c_str());
  std::ifstream said(out);
  return {status, std::string((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>())};
}

}  // namespace kx71::testing
