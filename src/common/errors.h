// Error types of the KX71 server. Errors are exceptions whose message is the
// text the console shows after "{e}"; they are caught only at the system's
// named catch points.
#pragma once

#include <stdexcept>
#include <string>

namespace kx71 {

// A required file does not exist (model, matrix, photograph).
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file exists but its content cannot be used (damaged .npy, bad model).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kx71
