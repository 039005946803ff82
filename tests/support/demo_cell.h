// Test support: a temporary folder laid out like a cell's working directory.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace kx71::testing {

// A fresh temporary folder holding copies of the demo cell's files (by
// default both models and the matrix) and an empty "e:/images" folder;
// removed with everything in it on destruction. On Linux "e:" is a folder
// there; on Windows it is the drive E: (under wine, scripts/test-windows maps
// it to a scratch folder), whose "images" folder each cell empties (one cell
// at a time).
class DemoCell {
 public:
  explicit DemoCell(const std::vector<std::string>& files = {"bestlo.pt", "best.pt", "affine_matrix.npy"}) {
    namespace fs = std::filesystem;
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("kx71-cell-" + std::to_string(rd()) + std::to_string(rd()));
#if defined(_WIN32)
    fs::create_directories(path_);
    fs::remove_all("e:/images");
    fs::create_directories("e:/images");
#else
    fs::create_directories(path_ / "e:" / "images");
#endif
    const fs::path demo = fs::path(KX71_SOURCE_DIR) / "examples" / "demo";
    for (const auto& f : files) fs::copy_file(demo / f, path_ / f);
  }
  ~DemoCell() {
    std::error_code ec;
#if defined(_WIN32)
    std::filesystem::remove_all("e:/images", ec);
#endif
    std::filesystem::remove_all(path_, ec);
  }
  DemoCell(const DemoCell&) = delete;
  DemoCell& operator=(const DemoCell&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kx71::testing
