// Pre- and post-processing of YOLO exports (internal to the detector
// runtime). Pure functions over plain Mats, so tests can feed hand-made
// tensors.
//
// Coordinates: "input pixels" are those of the letterboxed network input,
// "image pixels" those of the image given to predict().
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "detector/detector_types.h"

namespace kx71::detail {

// How an image was placed into the network input: scaled by `scale`, then
// shifted by the padding on the left and top.
struct Letterbox {
  double scale = 1.0;
  int pad_x = 0;
  int pad_y = 0;
  cv::Size image;    // size of the original image
  cv::Size content;  // size of the resized image inside the input
};

// Letterboxes `bgr` into `out` (resized to `input`, CV_8UC3): r = min(Sh/h,
// Sw/w), linear resize to round(w r) x round(h r), grey 114 padding split
// evenly (the odd pixel goes right/bottom). `out` is reused when it already
// has the right size and type.
Letterbox letterbox(const cv::Mat& bgr, cv::Size input, cv::Mat& out);

// The network input for a letterboxed CV_8UC3 BGR image: a [1, 3, H, W]
// CV_32F blob in RGB plane order, each value v * float(1 / 255.0) -- the
// values cv::dnn::blobFromImage(bgr, 1 / 255.0, size, 0, swapRB) gives.
// `blob` is reused when it already has that shape and type.
void blob_from_image(const cv::Mat& bgr, cv::Mat& blob);

// One scored box before NMS, in input pixels.
struct Candidate {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float score = 0;
  int class_id = 0;
  int anchor = 0;  // column of the head output, for the mask coefficients
};

// Decodes a head output viewed as a 2-D CV_32F Mat of rows [cx, cy, w, h,
// nc class scores, (mask coefficients)] by N anchor columns. Each anchor
// takes its best class; anchors scoring >= conf are returned in anchor order.
// Anchors whose box corners are not finite (NaN or infinite values from the
// network) are dropped.
std::vector<Candidate> decode_candidates(const cv::Mat& head, int num_classes, float conf);

// Intersection over union of two candidates' boxes (0 for empty boxes).
float iou(const Candidate& a, const Candidate& b);

// Greedy NMS per class: in descending score, a box is dropped when its IoU
// with an already kept box of the same class is >= `iou_threshold`. Keeps at
// most `max_det`, in descending score (ties in anchor order).
std::vector<Candidate> class_aware_nms(std::vector<Candidate> candidates, float iou_threshold,
                                       int max_det);

// Box in input pixels -> image pixels, clipped to the image (a NaN
// coordinate becomes 0).
DetectionBox to_image_box(const Candidate& c, const Letterbox& lb);

// The instance mask inside `roi` (image pixels): sigmoid(coefficients .
// prototypes), zero outside the box (given in input pixels) at prototype
// resolution, bilinearly sampled at the image pixels of `roi`, > 0.5.
// `protos` is [1, 32, ph, pw] CV_32F; `coefficients` points at 32 floats with
// `stride` floats between them. Returns a 0/255 CV_8UC1 Mat of roi.size().
// Only the part of the prototype map under the box is touched.
cv::Mat instance_mask(const float* coefficients, std::size_t stride, const cv::Mat& protos,
                      const Candidate& box, const Letterbox& lb, cv::Size input, cv::Rect roi);

// Final results: boxes in image pixels, with masks when `protos` is given
// (the coefficients are the head rows after the class scores).
std::vector<Instance> to_instances(const std::vector<Candidate>& kept, const Letterbox& lb,
                                   const cv::Mat& head, int num_classes, const cv::Mat* protos,
                                   cv::Size input);

}  // namespace kx71::detail
