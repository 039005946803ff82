#include "detector/sliced_prediction.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/detector.h"
#include "detector/parallel_loop.h"

namespace kx71 {
namespace {

enum class Metric { kIou, kIos };

Metric parse_postprocess(const std::string& type, const std::string& metric) {
  if (type != "NMS") {
    throw std::invalid_argument("unknown postprocess_type \"" + type + "\" (only \"NMS\")");
  }
  if (metric == "IOU") return Metric::kIou;
  if (metric == "IOS") return Metric::kIos;
  throw std::invalid_argument("unknown postprocess_match_metric \"" + metric +
                              "\" (\"IOU\" or \"IOS\")");
}

double match_value(const Prediction& a, const Prediction& b, Metric metric) {
  const double iw = std::min<double>(a.x2, b.x2) - std::max<double>(a.x1, b.x1);
  const double ih = std::min<double>(a.y2, b.y2) - std::max<double>(a.y1, b.y1);
  if (iw <= 0 || ih <= 0) return 0.0;
  const double inter = iw * ih;
  const double area_a = double(a.x2 - a.x1) * (a.y2 - a.y1);
  const double area_b = double(b.x2 - b.x1) * (b.y2 - b.y1);
  const double denom = metric == Metric::kIou ? area_a + area_b - inter : std::min(area_a, area_b);
  return denom > 0 ? inter / denom : 0.0;
}

// Windows along one axis: start positions stepping by `step`, the last one
// moved back so that it ends at the edge.
std::vector<int> window_starts(int length, int window, int step) {
  std::vector<int> starts;
  for (int start = 0;; start += step) {
    if (start + window >= length) {
      starts.push_back(std::max(0, length - window));
      break;
    }
    starts.push_back(start);
  }
  return starts;
}

// One instance found in `window` as a whole-image prediction; none when its
// box is empty after clamping or its mask has no polygon. Only the
// instance's own mask (its box region) is traced.
std::optional<Prediction> to_prediction(const Instance& inst, const cv::Rect& window,
                                        cv::Size image_size) {
  const auto wx = static_cast<float>(window.x), wy = static_cast<float>(window.y);
  const auto width = static_cast<float>(image_size.width), height = static_cast<float>(image_size.height);
  Prediction p{.x1 = std::clamp(inst.box.x1 + wx, 0.0f, width),
               .y1 = std::clamp(inst.box.y1 + wy, 0.0f, height),
               .x2 = std::clamp(inst.box.x2 + wx, 0.0f, width),
               .y2 = std::clamp(inst.box.y2 + wy, 0.0f, height),
               .score = inst.box.score,
               .category_id = inst.box.class_id,
               .mask = std::nullopt};
  if (!(p.x1 < p.x2 && p.y1 < p.y2)) return std::nullopt;

  if (!inst.mask.empty()) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(inst.mask, contours, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE,
                     window.tl() + inst.mask_roi.tl());
    std::vector<FlatPolygon> polygons;
    for (const auto& contour : contours) {
      if (contour.size() < 3) continue;
      FlatPolygon& flat = polygons.emplace_back();
      flat.reserve(contour.size() * 2);
      for (const cv::Point& pt : contour) {
        flat.push_back(pt.x);
        flat.push_back(pt.y);
      }
    }
    if (polygons.empty()) return std::nullopt;
    p.mask = PredictionMask{.segmentation = Segmentation{std::move(polygons)}};
  }
  return p;
}

// Converts one forward's instances on all cores (an untrained or busy model
// gives hundreds of instances per slice, each traced in its own box) and
// appends the results in the detector's order.
void append_predictions(const std::vector<Instance>& instances, float confidence,
                        const cv::Rect& window, cv::Size image_size,
                        std::vector<Prediction>& out) {
  std::vector<std::optional<Prediction>> converted(instances.size());
  std::exception_ptr failure;
  std::mutex failure_mutex;  // guards `failure`
  detail::parallel_loop(0, int(instances.size()), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      try {
        if (instances[i].box.score >= confidence) {
          converted[i] = to_prediction(instances[i], window, image_size);
        }
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
  for (auto& prediction : converted) {
    if (prediction) out.push_back(std::move(*prediction));
  }
}

}  // namespace

std::vector<cv::Rect> slice_grid(cv::Size image_size, int slice_height, int slice_width,
                                 double overlap_height_ratio, double overlap_width_ratio) {
  if (slice_height <= 0 || slice_width <= 0) {
    throw std::invalid_argument("slice size must be positive, got " + std::to_string(slice_width) +
                                "x" + std::to_string(slice_height));
  }
  for (double ratio : {overlap_height_ratio, overlap_width_ratio}) {
    if (!(ratio >= 0.0 && ratio < 1.0)) {
      throw std::invalid_argument("overlap ratio must be in [0, 1), got " + std::to_string(ratio));
    }
  }
  if (image_size.width <= 0 || image_size.height <= 0) {
    throw std::invalid_argument("cannot slice an empty image (" +
                                std::to_string(image_size.width) + "x" +
                                std::to_string(image_size.height) + ")");
  }
  // The overlap is truncated to whole pixels: 1024 with 0.2 steps by 820.
  const int step_y = slice_height - int(overlap_height_ratio * slice_height);
  const int step_x = slice_width - int(overlap_width_ratio * slice_width);
  const int win_h = std::min(slice_height, image_size.height);
  const int win_w = std::min(slice_width, image_size.width);
  std::vector<cv::Rect> grid;
  for (int y : window_starts(image_size.height, slice_height, step_y)) {
    for (int x : window_starts(image_size.width, slice_width, step_x)) {
      grid.emplace_back(x, y, win_w, win_h);
    }
  }
  return grid;
}

std::vector<Prediction> postprocess_predictions(std::vector<Prediction> predictions,
                                                const std::string& postprocess_type,
                                                const std::string& postprocess_match_metric,
                                                double match_threshold) {
  const Metric metric = parse_postprocess(postprocess_type, postprocess_match_metric);
  std::vector<std::size_t> order(predictions.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A NaN score sorts last (it would otherwise break the ordering).
  auto key = [&](std::size_t i) {
    const float s = predictions[i].score;
    return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
  std::unordered_map<int, std::vector<std::size_t>> kept_by_class;
  std::vector<Prediction> kept;
  for (std::size_t i : order) {
    const Prediction& p = predictions[i];
    auto& same_class = kept_by_class[p.category_id];
    const bool suppressed = std::any_of(same_class.begin(), same_class.end(), [&](std::size_t k) {
      return match_value(predictions[k], p, metric) >= match_threshold;
    });
    if (!suppressed) {
      same_class.push_back(i);
    }
  }
  // Survivors in descending score: walk the order again, moving kept ones.
  std::vector<char> keep(predictions.size(), 0);
  for (const auto& [cls, indices] : kept_by_class) {
    for (std::size_t i : indices) keep[i] = 1;
  }
  for (std::size_t i : order) {
    if (keep[i]) kept.push_back(std::move(predictions[i]));
  }
  return kept;
}

SlicedPrediction get_sliced_prediction(const cv::Mat& image, Detector& detection_model,
                                       float confidence, int slice_height, int slice_width,
                                       double overlap_height_ratio, double overlap_width_ratio,
                                       const std::string& postprocess_type,
                                       const std::string& postprocess_match_metric,
                                       double postprocess_match_threshold) {
  parse_postprocess(postprocess_type, postprocess_match_metric);  // fail before any forward
  if (image.empty()) throw std::invalid_argument("sliced prediction of an empty image");
  const std::vector<cv::Rect> grid =
      slice_grid(image.size(), slice_height, slice_width, overlap_height_ratio,
                 overlap_width_ratio);

  SlicedPrediction result;
  result.num_slices = int(grid.size());
  std::vector<cv::Rect> windows = grid;
  // Defects larger than a slice are only whole in a pass over the full image.
  if (grid.size() > 1) windows.emplace_back(0, 0, image.cols, image.rows);
  // image(window) is a view: the detector letterboxes straight from it.
  std::vector<cv::Mat> views;
  views.reserve(windows.size());
  for (const cv::Rect& window : windows) views.push_back(image(window));

  // Windows run on the detector's pool in any order; each window's results
  // land in its own slot, and the slots are joined in window order, so the
  // merge sees exactly what the one-by-one loop would give it.
  std::vector<std::vector<Prediction>> per_window(windows.size());
  detection_model.predict_all(
      views, confidence, 0.7f, 300, [&](std::size_t i, std::vector<Instance>&& instances) {
        append_predictions(instances, confidence, windows[i], image.size(), per_window[i]);
      });
  result.num_forwards = int(windows.size());
  std::vector<Prediction> found;
  for (auto& slot : per_window) {
    std::move(slot.begin(), slot.end(), std::back_inserter(found));
  }

  result.object_prediction_list =
      postprocess_predictions(std::move(found), postprocess_type, postprocess_match_metric,
                              postprocess_match_threshold);
  return result;
}

}  // namespace kx71
