// Raw access to a loaded detector's network (internal; for tests and
// benchmarks that compare or time the network itself).
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace kx71 {
class Detector;  // detector/detector.h
}

namespace kx71::detail {

// Runs the network of a detector made by load_detector() on a ready input
// blob [1, 3, H, W] (RGB, /255) and returns its raw outputs: the head first,
// then the prototypes of a segmentation model. Counted in stats().
std::vector<cv::Mat> forward_blob(Detector& detector, const cv::Mat& blob);

}  // namespace kx71::detail
