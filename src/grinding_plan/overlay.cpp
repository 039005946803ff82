#include "grinding_plan/overlay.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/console.h"

namespace kx71 {
namespace {

const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kCyan(255, 255, 0);

// Why a write that returned false failed, as far as can be told afterwards.
std::string write_failure_reason(const std::string& path, int saved_errno) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    const std::filesystem::file_status status = std::filesystem::status(parent, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      return "folder " + parent.string() + " does not exist";
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      return parent.string() + " is not a folder";
    }
  }
  if (saved_errno != 0) return std::strerror(saved_errno);
  return "the image encoder reported a failure";
}

}  // namespace

cv::Mat tint_defects(const cv::Mat& image, const cv::Mat& filtered_mask) {
  CV_Assert(image.type() == CV_8UC3 && filtered_mask.type() == CV_8UC1 &&
            image.size() == filtered_mask.size());
  // The blend 0.4 * overlay + 0.6 * photograph, rounded, per channel value:
  // the overlay is green (0, 255, 0) under the mask and the photograph
  // elsewhere, where the blend gives the value back. 0.6 * v is a multiple
  // of 0.2, never a tie, so these tables equal addWeighted's rounding; only
  // the mask's pixels are visited, as one pass over a 12-megapixel photograph
  // with a full blend costs several times more.
  std::array<uchar, 256> keep{}, green{};
  for (int v = 0; v < 256; ++v) {
    keep[v] = cv::saturate_cast<uchar>(0.6 * v);
    green[v] = cv::saturate_cast<uchar>(0.4 * 255 + 0.6 * v);
  }
  cv::Mat output_image = image.clone();
  for (int r = 0; r < output_image.rows; ++r) {
    const uchar* m = filtered_mask.ptr<uchar>(r);
    cv::Vec3b* px = output_image.ptr<cv::Vec3b>(r);
    for (int c = 0; c < output_image.cols; ++c) {
      if (m[c] == 0) continue;
      px[c] = cv::Vec3b(keep[px[c][0]], green[px[c][1]], keep[px[c][2]]);
    }
  }
  return output_image;
}

std::vector<ResultEntry> draw_plan(cv::Mat& output_image,
                                   const std::vector<GrindingBox>& final_boxes,
                                   const cv::Rect& region) {
  std::vector<ResultEntry> entries;
  for (std::size_t i = 0; i < final_boxes.size(); ++i) {
    const GrindingBox& b = final_boxes[i];
    const cv::Point centre(b.centre_x(), b.centre_y());
    cv::rectangle(output_image, cv::Point(b.rx, b.ry), cv::Point(b.rx + b.rw, b.ry + b.rh), kRed,
                  2);
    cv::putText(output_image, "#" + std::to_string(i + 1), cv::Point(b.rx, b.ry - 10),
                cv::FONT_HERSHEY_SIMPLEX, 1, kGreen, 2, cv::LINE_AA);
    cv::circle(output_image, centre, 5, kRed, -1);
    const std::string info_text = "Dir:" + b.direction + ", Size:" + std::to_string(b.size) +
                                  ", Area:" + std::to_string(b.area);
    cv::putText(output_image, info_text, cv::Point(b.rx, b.ry + b.rh + 25),
                cv::FONT_HERSHEY_SIMPLEX, 1, kCyan, 2, cv::LINE_AA);
    entries.push_back(ResultEntry{.center_x = std::to_string(centre.x),
                                  .center_y = std::to_string(centre.y),
                                  .direction = b.direction,
                                  .size = std::to_string(b.size),
                                  .ratio = fill_ratio(b.area, b.rw, b.rh),
                                  .area = b.area});
  }
  // Last, so the region frame lies on top of the boxes.
  cv::rectangle(output_image, cv::Point(region.x, region.y),
                cv::Point(region.x + region.width, region.y + region.height), kGreen, 3);
  return entries;
}

std::vector<unsigned char> write_image_or_report(const std::string& path, const cv::Mat& image) {
  // Cases OpenCV refuses go through cv::imwrite itself, so the error a host
  // sees keeps imwrite's wording.
  const std::size_t dot = path.rfind('.');
  if (image.empty() || dot == std::string::npos || !cv::haveImageWriter(path)) {
    cv::imwrite(path, image);
    return {};
  }
  // Encoded in memory and written whole: the bytes on disk are the bytes the
  // check hands to its recording, and nobody reads the file back.
  std::vector<unsigned char> bytes;
  errno = 0;
  if (cv::imencode(path.substr(dot), image, bytes)) {
    errno = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
      const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
      if (std::fclose(file) == 0 && written) return bytes;
    }
  }
  const int saved_errno = errno;
  say("错误: 无法保存结果图片 " + path + "。详情: " + write_failure_reason(path, saved_errno));
  return {};
}

}  // namespace kx71
