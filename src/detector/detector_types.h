// Plain records shared by every part of the detector runtime: what a
// detector finds, what kind of model it runs, which engine runs it. No engine
// types and no behaviour here, so every other header of the runtime can
// include this one without including the Detector interface.
#pragma once

#include <stdexcept>

#include <opencv2/core.hpp>

#include "detector/prediction.h"

namespace kx71 {

// One detected instance, in pixel coordinates of the image given to predict().
struct Instance {
  DetectionBox box;  // x1, y1, x2, y2, score, class_id
  // Segmentation models only: 0/255 CV_8UC1 mask of the instance covering
  // `mask_roi` (the box clipped to the image). Empty for detect models.
  cv::Mat mask;
  cv::Rect mask_roi;
};

// What a YOLO model was exported for (Detector::Task).
enum class DetectorTask { kDetect, kSegment };

// Mask coefficients per anchor of a YOLO segmentation head, and prototype
// channels: YOLO segmentation models use 32 prototypes.
inline constexpr int kMaskCoefficients = 32;

// The inference engine that runs the networks. kDirectMl is ONNX Runtime
// with the DirectML provider (a DirectX 12 GPU; Windows only).
enum class Engine { kAuto, kOnnxRuntime, kOpenCv, kDirectMl };

// The engine, or its library, cannot be used.
class EngineUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kx71
