// A scripted fake Detector for tests of what runs on top of a detector
// (sliced prediction, the image check).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/detector.h"

namespace kx71::testing {

// A Detector whose results come from a function of the image it is given.
// Records the size of every image it was asked about, the confidence it was
// given, and where in its parent photograph each image lies (slices are
// views of the photograph).
class FakeDetector : public Detector {
 public:
  using Body = std::function<std::vector<Instance>(const cv::Mat&)>;
  explicit FakeDetector(Body body) : body_(std::move(body)) {}

  Task task() const override { return Task::kSegment; }
  cv::Size input_size() const override { return {640, 640}; }
  const std::map<int, std::string>& names() const override { return names_; }
  const std::string& device() const override { return device_; }
  std::vector<Instance> predict(const cv::Mat& bgr, float conf, float, int) override {
    seen.push_back(bgr.size());
    confidences.push_back(conf);
    cv::Size whole;
    cv::Point offset;
    bgr.locateROI(whole, offset);
    windows.emplace_back(offset, bgr.size());
    return body_(bgr);
  }
  Stats stats() const override { return {}; }

  std::vector<cv::Size> seen;
  std::vector<float> confidences;
  std::vector<cv::Rect> windows;

 private:
  Body body_;
  std::map<int, std::string> names_{{0, "scratch"}};
  std::string device_ = "cpu";
};

}  // namespace kx71::testing
