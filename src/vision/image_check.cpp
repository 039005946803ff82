// The image check: photograph -> workpiece region + defect mask.
#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/console.h"
#include "common/stage_timer.h"
#include "grinding_plan/overlay.h"
#include "detector/detector.h"
#include "vision/photo_reader.h"
#include "vision/prediction_mask.h"
#include "detector/sliced_prediction.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

// Call values of the two models.
constexpr float kRegionConfidence = 0.7f;
constexpr float kDefectConfidence = 0.25f;
constexpr int kSliceSize = 1024;
constexpr double kSliceOverlap = 0.2;
constexpr double kMergeIou = 0.7;

// A pixel coordinate truncated toward zero. NaN, infinities and values
// beyond int are refused: converting them would be undefined.
int truncate_coordinate(double v, const char* what) {
  if (!(v > double(INT_MIN) - 1.0 && v < double(INT_MAX) + 1.0)) {
    throw std::invalid_argument(std::string(what) + " coordinate " + std::to_string(v) +
                                " is not a pixel position");
  }
  return int(v);
}

// One flat polygon (x1, y1, x2, y2, ...) as integer points, coordinates
// truncated toward zero.
std::vector<cv::Point> to_points(const FlatPolygon& flat) {
  if (flat.size() % 2 != 0) {
    throw std::invalid_argument("polygon with an odd number of coordinates (" +
                                std::to_string(flat.size()) + ") cannot be split into points");
  }
  std::vector<cv::Point> points;
  points.reserve(flat.size() / 2);
  for (std::size_t i = 0; i < flat.size(); i += 2) {
    points.emplace_back(truncate_coordinate(flat[i], "polygon"),
                        truncate_coordinate(flat[i + 1], "polygon"));
  }
  return points;
}

// The polygons of one prediction with at least three points; shorter ones
// and predictions without an outline give nothing.
std::vector<std::vector<cv::Point>> prediction_polygons(const Prediction& prediction) {
  std::vector<std::vector<cv::Point>> polygons;
  if (!prediction.mask || !prediction.mask->segmentation) return polygons;
  const Segmentation& seg = *prediction.mask->segmentation;
  if (const auto* list = std::get_if<std::vector<FlatPolygon>>(&seg)) {
    for (const FlatPolygon& flat : *list) {
      if (flat.size() >= 6) polygons.push_back(to_points(flat));
    }
  } else if (const auto& flat = std::get<FlatPolygon>(seg); flat.size() >= 6) {
    polygons.push_back(to_points(flat));
  }
  return polygons;
}

// OpenCV's polygon fill walks every row from the polygon's top to its bottom,
// so a vertex near the int limits keeps it busy for seconds to minutes.
// Polygons reaching further than this beyond the canvas are clipped to that
// border first.
constexpr int kFillMargin = 1 << 16;

// `poly` clipped to the canvas grown by kFillMargin on every side
// (Sutherland-Hodgman, one border at a time). Polygons inside that area come
// back unchanged; otherwise the part over the canvas keeps its shape, the
// new corners lying on the far border, rounded to whole pixels there.
std::vector<cv::Point> clip_to_fill_area(const std::vector<cv::Point>& poly, cv::Size canvas) {
  const cv::Rect area(-kFillMargin, -kFillMargin, canvas.width + 2 * kFillMargin,
                      canvas.height + 2 * kFillMargin);
  const bool inside = std::all_of(poly.begin(), poly.end(), [&](const cv::Point& p) {
    return p.x >= area.x && p.x <= area.x + area.width && p.y >= area.y && p.y <= area.y + area.height;
  });
  if (inside) return poly;
  std::vector<cv::Point2d> pts(poly.begin(), poly.end());
  // Keeps the side of the line coordinate[axis] == bound where
  // sign * (coordinate - bound) >= 0.
  const auto clip = [&pts](int axis, double bound, double sign) {
    const auto side = [&](const cv::Point2d& p) { return sign * ((axis == 0 ? p.x : p.y) - bound) >= 0; };
    const auto cross = [&](const cv::Point2d& a, const cv::Point2d& b) {
      const double ca = axis == 0 ? a.x : a.y, cb = axis == 0 ? b.x : b.y;
      const double t = (bound - ca) / (cb - ca);  // the two lie on opposite sides: cb != ca
      return a + (b - a) * t;
    };
    std::vector<cv::Point2d> out;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const cv::Point2d& prev = pts[(i + pts.size() - 1) % pts.size()];
      const cv::Point2d& cur = pts[i];
      if (side(cur)) {
        if (!side(prev)) out.push_back(cross(prev, cur));
        out.push_back(cur);
      } else if (side(prev)) {
        out.push_back(cross(prev, cur));
      }
    }
    pts.swap(out);
  };
  clip(0, area.x, 1);
  clip(0, area.x + area.width, -1);
  clip(1, area.y, 1);
  clip(1, area.y + area.height, -1);
  std::vector<cv::Point> clipped;
  clipped.reserve(pts.size());
  for (const cv::Point2d& p : pts) clipped.emplace_back(cvRound(p.x), cvRound(p.y));
  return clipped;
}

}  // namespace

namespace detail {

// One fillPoly call per prediction, so a prediction's hole polygons stay
// holes within it.
void fill_predictions(cv::Mat& canvas, const std::vector<Prediction>& predictions,
                      const cv::Scalar& colour) {
  for (const Prediction& prediction : predictions) {
    std::vector<std::vector<cv::Point>> polygons;
    for (const auto& polygon : prediction_polygons(prediction)) {
      auto clipped = clip_to_fill_area(polygon, canvas.size());
      if (clipped.size() >= 3) polygons.push_back(std::move(clipped));
    }
    if (!polygons.empty()) cv::fillPoly(canvas, polygons, colour);
  }
}

}  // namespace detail

namespace {

// The pixels of an image inside some rectangles, put back into it when this
// goes out of scope (also when a write in between throws).
class RestoreOnExit {
 public:
  explicit RestoreOnExit(cv::Mat& image) : image_(image) {}
  ~RestoreOnExit() {
    for (const auto& [area, pixels] : saved_) pixels.copyTo(image_(area));
  }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

  // Keeps the pixels of [x0, x1) x [y0, y1), clipped to the image. 64-bit
  // bounds: a frame near the int limits cannot overflow them.
  void keep(long long x0, long long y0, long long x1, long long y1) {
    x0 = std::clamp<long long>(x0, 0, image_.cols);
    x1 = std::clamp<long long>(x1, 0, image_.cols);
    y0 = std::clamp<long long>(y0, 0, image_.rows);
    y1 = std::clamp<long long>(y1, 0, image_.rows);
    if (x0 >= x1 || y0 >= y1) return;
    const cv::Rect area(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
    saved_.emplace_back(area, image_(area).clone());
  }

 private:
  cv::Mat& image_;
  std::vector<std::pair<cv::Rect, cv::Mat>> saved_;
};

// Writes the photograph with the region framed in green and "No Defects
// Found" in red; returns the bytes written (empty when the write failed: that
// is not an error of the check, it is reported on the console). The marks are drawn on `image` itself and the pixels
// under them put back afterwards, so `image` ends as it came: a copy of a
// 12-megapixel photograph costs more than the JPEG encode on its own.
std::vector<unsigned char> write_no_defect_picture(cv::Mat& image, const TargetRect& r,
                                                   const std::string& result_path) {
  constexpr int kFrameThickness = 3;
  constexpr int kTextThickness = 2;
  constexpr double kTextScale = 1.0;
  const std::string text = "No Defects Found";
  const cv::Point text_origin(r.x + 10, r.y + 30);
  RestoreOnExit restore(image);
  {
    // Each side of the frame, widened well past half the line thickness.
    constexpr long long pad = 4 * kFrameThickness;
    const long long x0 = std::min<long long>(r.x, 0LL + r.x + r.w);
    const long long x1 = std::max<long long>(r.x, 0LL + r.x + r.w);
    const long long y0 = std::min<long long>(r.y, 0LL + r.y + r.h);
    const long long y1 = std::max<long long>(r.y, 0LL + r.y + r.h);
    restore.keep(x0 - pad, y0 - pad, x1 + pad + 1, y0 + pad + 1);
    restore.keep(x0 - pad, y1 - pad, x1 + pad + 1, y1 + pad + 1);
    restore.keep(x0 - pad, y0 - pad, x0 + pad + 1, y1 + pad + 1);
    restore.keep(x1 - pad, y0 - pad, x1 + pad + 1, y1 + pad + 1);
    // The text's box, widened by its own height on every side.
    int baseline = 0;
    const cv::Size size =
        cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, kTextScale, kTextThickness, &baseline);
    const long long margin = size.height + kTextThickness;
    restore.keep(0LL + text_origin.x - margin, 0LL + text_origin.y - size.height - margin,
                 0LL + text_origin.x + size.width + margin,
                 0LL + text_origin.y + baseline + margin);
  }
  cv::rectangle(image, cv::Point(r.x, r.y), cv::Point(r.x + r.w, r.y + r.h),
                cv::Scalar(0, 255, 0), kFrameThickness);
  cv::putText(image, text, text_origin, cv::FONT_HERSHEY_SIMPLEX, kTextScale,
              cv::Scalar(0, 0, 255), kTextThickness);
  return write_image_or_report(result_path, image);
}

std::string rect_text(const TargetRect& r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.w) +
         ", " + std::to_string(r.h) + ")";
}

}  // namespace

// 执行图像的初步检测，包括读取图像、检测目标区域和瑕疵过滤。
std::optional<CheckResult> VisionProcessor::_check_image(const std::string& image_path) {
  CheckOutput output;
  return check_image(image_path, RESULT_IMAGE_PATH, output);
}

std::optional<CheckResult> VisionProcessor::check_image(const std::string& image_path,
                                                        const std::string& result_path,
                                                        CheckOutput& output) {
  CheckRecord& record = output.record;
  const std::lock_guard turn(check_mutex_);
  StageTimer timer(record);
  // The photograph is read and decoded once: the same pixels go to both
  // models and the same bytes to the record. Reading it again for each would
  // let a camera that rewrites the file during the check feed each a
  // different picture.
  cv::Mat image;
  int height = 0;
  int width = 0;
  try {
    try {
      output.photo = read_photo_bytes(image_path, PHOTO_LIMITS);
    } catch (...) {
      photo_buffer_.release();  // nothing of the last photograph outlives a failed read
      throw;
    }
    image = decode_photograph(output.photo, PHOTO_LIMITS, photo_buffer_);
    height = image.rows;
    width = image.cols;
  } catch (const std::exception& e) {
    say("错误: 无法读取图片 " + image_path + "。详情: " + e.what());
    record.outcome = CheckOutcome::read_failure;
    record.outcome_detail = e.what();
    timer.lap("decode");
    return std::nullopt;
  }
  timer.lap("decode");
  record.image_width = width;
  record.image_height = height;

  say("--- 步骤 0: 目标区域检测 ---");
  // Results come in descending score: the first is the most confident box.
  const std::vector<Instance> regions = target_model->predict(image, kRegionConfidence);
  timer.lap("region model");
  if (regions.empty()) {
    say("错误: 未能检测到任何目标区域，程序终止。");
    record.outcome = CheckOutcome::no_region;
    return std::nullopt;
  }
  const DetectionBox& box = regions.front().box;
  const int tx = truncate_coordinate(box.x1, "region box");
  const int ty = truncate_coordinate(box.y1, "region box");
  const int tx2 = truncate_coordinate(box.x2, "region box");
  const int ty2 = truncate_coordinate(box.y2, "region box");
  const TargetRect target_rect{.x = tx, .y = ty, .w = tx2 - tx, .h = ty2 - ty};
  say("成功找到目标区域: " + rect_text(target_rect));
  record.region = PixelRect{.x = tx, .y = ty, .w = target_rect.w, .h = target_rect.h};
  timer.restart();

  say("\n--- 步骤 1: 开始推理 ---");
  const std::vector<Prediction> predictions =
      get_sliced_prediction(image, *detection_model, kDefectConfidence, kSliceSize, kSliceSize,
                            kSliceOverlap, kSliceOverlap, "NMS", "IOU", kMergeIou)
          .object_prediction_list;
  say("推理完成，找到 " + std::to_string(predictions.size()) + " 个原始目标。");
  timer.lap("slices");

  if (predictions.empty()) {
    cv::Mat empty_mask = cv::Mat::zeros(height, width, CV_8UC1);
    output.result_image = write_no_defect_picture(image, target_rect, result_path);
    timer.lap("write");
    say("未检测到任何瑕疵，处理终止。");
    return CheckResult{.filtered_mask = empty_mask,
                       .width = width,
                       .height = height,
                       .target_rect = target_rect,
                       .image = image};
  }

  cv::Mat filtered_mask = _create_combined_mask_robust(predictions, image.size());
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(filtered_mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  say("找到" + std::to_string(contours.size()) + "个原始轮廓，不过滤");

  // Filling the outer contours closes every hole inside a defect region.
  // The outlines are all taken, so the mask's own buffer is cleared and
  // reused rather than a second full-size one allocated.
  filtered_mask.setTo(0);
  if (!contours.empty()) {
    cv::drawContours(filtered_mask, contours, -1, cv::Scalar(255), cv::FILLED);
  }
  timer.lap("mask");
  return CheckResult{.filtered_mask = filtered_mask,
                     .width = width,
                     .height = height,
                     .target_rect = target_rect,
                     .image = image};
}

// 从所有SAHI预测中创建一个统一的二值掩码。
cv::Mat VisionProcessor::_create_combined_mask_robust(
    const std::vector<Prediction>& sahi_predictions, cv::Size image_size) {
  // Same pixels as channel 0 of _draw_sahi_masks(black canvas, predictions,
  // 1.0) -- with alpha 1 the blend returns the white-filled overlay -- but
  // filled straight into one channel, sparing two 3-channel full-frame
  // passes on a 12-megapixel photograph.
  cv::Mat mask = cv::Mat::zeros(image_size, CV_8UC1);
  detail::fill_predictions(mask, sahi_predictions, cv::Scalar(255));
  return mask;
}

// 在图像上绘制SAHI预测的分割掩码。
cv::Mat VisionProcessor::_draw_sahi_masks(const cv::Mat& image_to_draw_on,
                                          const std::vector<Prediction>& sahi_predictions,
                                          double alpha) {
  if (sahi_predictions.empty()) return image_to_draw_on;
  cv::Mat overlay = image_to_draw_on.clone();
  detail::fill_predictions(overlay, sahi_predictions, cv::Scalar(255, 255, 255));
  cv::Mat blended;
  cv::addWeighted(overlay, alpha, image_to_draw_on, 1.0 - alpha, 0.0, blended);
  return blended;
}

}  // namespace kx71
