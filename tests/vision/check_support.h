// Helpers of the image-check tests: a temporary cell (models, matrix,
// working directory) with one VisionProcessor in it, and the scripted fake
// Detector of detector/fake_detector.h.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/console.h"
#include "detector/detector.h"
#include "detector/fake_detector.h"
#include "detector/npy.h"
#include "support/demo_cell.h"
#include "vision/vision_processor.h"

namespace kx71::testing {

// A temporary folder holding copies of the demo models and matrix and an
// empty "e:/images" folder; while it lives it is the working directory.
// Without arguments the processor is built from its files (its set-up lines
// are swallowed); otherwise from the given detectors, the demo model taking
// the place of a null one.
class CheckCell {
 public:
  CheckCell() : CheckCell(nullptr, nullptr, true) {}
  CheckCell(std::unique_ptr<Detector> region, std::unique_ptr<Detector> defect)
      : CheckCell(std::move(region), std::move(defect), false) {}
  ~CheckCell() {
    std::error_code ec;
    std::filesystem::current_path(previous_cwd_, ec);
  }
  CheckCell(const CheckCell&) = delete;
  CheckCell& operator=(const CheckCell&) = delete;

  VisionProcessor& processor() { return *processor_; }
  const std::filesystem::path& dir() const { return cell_.path(); }

 private:
  CheckCell(std::unique_ptr<Detector> region, std::unique_ptr<Detector> defect, bool from_files) {
    namespace fs = std::filesystem;
    previous_cwd_ = fs::current_path();
    fs::current_path(cell_.path());
    if (from_files) {
      ConsoleCapture quiet;
      processor_ = std::make_unique<VisionProcessor>("bestlo.pt", "best.pt", "affine_matrix.npy");
      return;
    }
    if (!region) region = load_detector("bestlo.pt");
    if (!defect) defect = load_detector("best.pt");
    processor_ = std::make_unique<VisionProcessor>(std::move(region), std::move(defect),
                                                   read_npy("affine_matrix.npy").values);
  }

 private:
  DemoCell cell_;  // first member: exists before the processor is built
  std::filesystem::path previous_cwd_;
  std::unique_ptr<VisionProcessor> processor_;
};

}  // namespace kx71::testing
