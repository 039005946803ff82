// Drawing of the grinding plan and the result picture.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "grinding_plan/grinding_box.h"
#include "grinding_plan/result_entry.h"

namespace kx71 {

// A copy of `image` (CV_8UC3) whose pixels under `filtered_mask` (non-zero)
// are blended 40 % green (0, 255, 0) over 60 % of the photograph, rounded;
// every other pixel keeps its value.
cv::Mat tint_defects(const cv::Mat& image, const cv::Mat& filtered_mask);

// Draws each final box on `output_image`, in order (red outline, "#n" above
// it in green, red centre dot, "Dir:X, Size:20, Area:12500" below it in
// cyan), then the workpiece region in green on top, and returns one entry
// per box in the same order. The centre is (rx + rw / 2, ry + rh / 2),
// halves rounded down.
std::vector<ResultEntry> draw_plan(cv::Mat& output_image,
                                   const std::vector<GrindingBox>& final_boxes,
                                   const cv::Rect& region);

// Encodes `image` by the extension of `path` and writes the bytes there;
// returns them when the file was written, empty when it was not. A write that
// fails without raising (a missing folder, a folder that is a file, a
// read-only file) prints one line "错误: 无法保存结果图片 {path}。详情:
// {reason}" on standard output, with the check's other lines; the reason
// names what is wrong. OpenCV errors (an unknown extension, an empty image)
// pass through as cv::imwrite raises them.
std::vector<unsigned char> write_image_or_report(const std::string& path, const cv::Mat& image);

}  // namespace kx71
