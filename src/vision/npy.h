// Reader for the NumPy .npy array format (versions 1.0, 2.0 and 3.0).
//
// Accepts 2-D arrays of bool, signed/unsigned integers (1-8 bytes) and
// floats (2, 4, 8 bytes), little or big endian, C or Fortran order, and
// returns them as a CV_64F matrix of the same shape. Object and structured
// arrays are refused. Every malformed input raises FormatError naming the
// file and the fault; the parser never reads past the buffer it is given.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include <opencv2/core.hpp>

namespace kx71 {

// Reads the file at `path`. Throws FormatError (also when it cannot be read).
cv::Mat read_npy_matrix(const std::filesystem::path& path);

// Parses an in-memory .npy image; `name` is used in error messages.
cv::Mat parse_npy_matrix(std::span<const unsigned char> data, const std::string& name);

}  // namespace kx71
