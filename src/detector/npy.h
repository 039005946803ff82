// Reader for the NumPy .npy array format (versions 1.0, 2.0 and 3.0).
//
// Accepts arrays of any shape (a scalar, 1-D, 2-D, N-D) of bool,
// signed/unsigned integers (1-8 bytes) and floats (2, 4, 8 bytes), little or
// big endian, C or Fortran order, and returns the values as doubles together
// with the stored shape. Whether a shape suits its use is the caller's
// question. Object and structured arrays are refused. Every malformed input
// raises FormatError naming the file and the fault; the parser never reads
// past the buffer it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kx71 {

struct NpyArray {
  // The stored shape: empty for a scalar, one entry per dimension otherwise.
  std::vector<std::uint64_t> shape;
  // CV_64F. A 2-D array as rows x cols; any other shape as all its elements
  // in C order in one row (1 x 1 for a scalar, empty when there are none).
  cv::Mat values;
};

// A shape in NumPy's notation: "(2, 3)", "(3,)", "()".
std::string shape_text(const std::vector<std::uint64_t>& shape);

// Reads the file at `path`. Throws FormatError (also when it cannot be read).
NpyArray read_npy(const std::filesystem::path& path);

// Parses an in-memory .npy image; `name` is used in error messages.
NpyArray parse_npy(std::span<const unsigned char> data, const std::string& name);

}  // namespace kx71
