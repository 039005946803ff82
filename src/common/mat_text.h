// Text of a matrix's layout for error messages: "2 dims, 3 channels, depth 0"
// (depth is OpenCV's code: 0 = 8-bit unsigned, 5 = 32-bit float, ...).
//
// Header only, so kx71_common itself needs no OpenCV; include it from
// targets that link OpenCV.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace kx71 {

inline std::string mat_layout_text(const cv::Mat& m) {
  return std::to_string(m.dims) + " dims, " + std::to_string(m.channels()) + " channels, depth " +
         std::to_string(m.depth());
}

}  // namespace kx71
