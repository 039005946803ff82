// How the detector runtime's error messages write paths and tensor shapes
// (internal to the detector runtime).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kx71::detail {

// A path in double quotes: "best.pt".
inline std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// A shape as [1, 3, 640, 640]; a negative (symbolic) size shows as "?".
inline std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    s += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
  }
  return s + "]";
}

// The shape of `m` as dims_text() writes it.
inline std::string shape_text(const cv::Mat& m) {
  std::vector<std::int64_t> dims;
  for (int i = 0; i < m.dims; ++i) dims.push_back(m.size[i]);
  return dims_text(dims);
}

}  // namespace kx71::detail
