// VisionProcessor's pipeline entry and pixel-to-robot conversion.
#include <stdexcept>

#include "vision/vision_processor.h"

namespace kx71 {

std::string VisionProcessor::run_full_pipeline(const std::string& /*image_path*/) {
  throw std::logic_error("run_full_pipeline: the grinding plan is not built yet");
}

std::vector<double> VisionProcessor::_pixel_to_robot(const std::vector<double>& /*pixel_coord*/) const {
  throw std::logic_error("_pixel_to_robot: not built yet");
}

}  // namespace kx71
