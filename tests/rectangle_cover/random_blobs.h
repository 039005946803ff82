// Random filled ellipses on an empty mask: the dense, irregular defects the
// cover tests solve, reproducible from the generator's seed.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

namespace kx71::testing {

// A rows x cols mask of 0/255 with `count` ellipses, half-axes max_axis at
// most (min_axis at least), anywhere on it.
inline cv::Mat random_blobs(std::mt19937& rng, int rows, int cols, int count, int min_axis, int max_axis) {
  cv::Mat mask = cv::Mat::zeros(rows, cols, CV_8UC1);
  std::uniform_int_distribution<int> rr(0, rows - 1), cc(0, cols - 1), axis(min_axis, max_axis);
  for (int k = 0; k < count; ++k) {
    cv::ellipse(mask, cv::Point(cc(rng), rr(rng)), cv::Size(axis(rng), axis(rng)), rr(rng), 0, 360,
                cv::Scalar(255), cv::FILLED);
  }
  return mask;
}

}  // namespace kx71::testing
