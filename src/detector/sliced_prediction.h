// Sliced inference: runs a segmentation Detector over a large photograph in
// overlapping square windows and merges the results into one list of
// Prediction records in whole-image pixels.
//
// The model sees each slice letterboxed to its input size, so small defects
// keep enough pixels to be found on a 12-megapixel photograph. One extra pass
// over the whole image (when there is more than one slice) finds defects
// larger than a slice. Overlapping results of neighbouring slices are merged
// by per-class non-maximum suppression on their boxes; their outlines are
// never merged.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/prediction.h"

namespace kx71 {

class Detector;  // detector/detector.h

// The windows covering an image of `image_size`, row by row from the top.
// Windows step by the slice size minus int(ratio * slice size); a window
// that would pass the right or bottom edge is moved back to end at the edge,
// so every window keeps the full slice size. An image narrower (or lower)
// than one slice gets windows of its own width (or height).
// Throws std::invalid_argument for a non-positive slice size or a ratio
// outside [0, 1).
std::vector<cv::Rect> slice_grid(cv::Size image_size, int slice_height, int slice_width,
                                 double overlap_height_ratio, double overlap_width_ratio);

struct SlicedPrediction {
  std::vector<Prediction> object_prediction_list;  // descending score
  int num_slices = 0;
  int num_forwards = 0;  // slices plus the whole-image pass, if any
};

// Runs `detection_model` (a segmentation or detect model) on every window of
// slice_grid() and, when there is more than one window, on the whole image;
// keeps instances scoring >= `confidence`; shifts them to whole-image
// coordinates, clamps their boxes to the image, and merges them with
// postprocess_predictions(). Each segmentation instance's mask becomes its
// outlines (outer boundaries and holes) as flat integer polygons of at least
// three points; an instance whose mask yields no such polygon is dropped.
// Detect-only results become predictions without a mask.
// Slices are views of `image`; nothing is copied per slice. The windows run
// through the detector's predict_all() (concurrently on its pool of
// networks; each window's outlines are traced on the thread that ran it);
// the results are gathered in window order, so the output is the same
// whatever order the windows finish in.
// Throws std::invalid_argument for an empty image, bad slice arguments or an
// unknown post-processing; errors of the detector pass through unchanged.
SlicedPrediction get_sliced_prediction(const cv::Mat& image, Detector& detection_model,
                                       float confidence, int slice_height, int slice_width,
                                       double overlap_height_ratio, double overlap_width_ratio,
                                       const std::string& postprocess_type = "NMS",
                                       const std::string& postprocess_match_metric = "IOU",
                                       double postprocess_match_threshold = 0.7);

// Greedy non-maximum suppression per category: in descending score, a
// prediction is dropped when its box matches an already kept box of the same
// category with a value >= `match_threshold`. `match_metric` is "IOU"
// (intersection over union) or "IOS" (intersection over the smaller box).
// `postprocess_type` must be "NMS". Returns the survivors by descending score
// (ties keep their input order). Throws std::invalid_argument for an unknown
// type or metric.
std::vector<Prediction> postprocess_predictions(std::vector<Prediction> predictions,
                                                const std::string& postprocess_type,
                                                const std::string& postprocess_match_metric,
                                                double match_threshold);

}  // namespace kx71
