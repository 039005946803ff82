// Fuzz target for the prediction-to-mask builder of the image check: random
// predictions (with or without a mask and outline, polygon lists or one flat
// polygon, odd coordinate counts, huge, infinite and NaN coordinates) are
// filled into a small mask. Each call must fill or raise
// std::invalid_argument, and the mask must keep its size and hold only 0 and
// 255.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "vision/prediction_mask.h"

namespace {

// Reads the input front to back; zeros once it runs out.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  double raw_double() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

double coordinate(Bytes& in) {
  static const double kEdges[] = {
      2147483647.0, -2147483648.0, 2147483648.0, -2147483649.0, 2147483647.5, -2147483648.9,
      1e9, -1e9, 1e300, -1e300, std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), -0.0,
      1073741824.0, 65536.0};
  const std::uint8_t mode = in.byte();
  if (mode < 200) return static_cast<double>(in.byte()) - 64.0 + (mode % 4) * 0.25;  // around a 64x64 mask
  if (mode < 230) return kEdges[in.byte() % (sizeof kEdges / sizeof kEdges[0])];
  return in.raw_double();
}

kx71::FlatPolygon polygon(Bytes& in) {
  kx71::FlatPolygon p(in.byte() % 16);  // odd counts included
  for (double& v : p) v = coordinate(in);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const cv::Size mask_size(1 + in.byte() % 64, 1 + in.byte() % 64);
  std::vector<kx71::Prediction> predictions(in.byte() % 5);
  for (auto& p : predictions) {
    switch (in.byte() % 4) {
      case 0: break;  // no mask
      case 1: p.mask = kx71::PredictionMask{}; break;  // mask without outline
      case 2: {
        std::vector<kx71::FlatPolygon> list(in.byte() % 4);
        for (auto& poly : list) poly = polygon(in);
        p.mask = kx71::PredictionMask{kx71::Segmentation{std::move(list)}};
        break;
      }
      default: p.mask = kx71::PredictionMask{kx71::Segmentation{polygon(in)}};
    }
  }
  cv::Mat mask = cv::Mat::zeros(mask_size, CV_8UC1);
  try {
    kx71::detail::fill_predictions(mask, predictions, cv::Scalar(255));
  } catch (const std::invalid_argument&) {
  }
  if (mask.size() != mask_size || mask.type() != CV_8UC1) std::abort();
  if (cv::countNonZero(mask) != cv::countNonZero(mask == 255)) std::abort();
  return 0;
}
