// Filling prediction outlines into a mask (internal to the image check;
// declared here so tests and the fuzz target can reach it).
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "detector/prediction.h"

namespace kx71::detail {

// Fills the polygons of every prediction into `canvas` with `colour`, one
// fillPoly call per prediction, so a prediction's hole polygons stay holes
// within it. Polygons with fewer than three points and predictions without an
// outline add nothing; coordinates are truncated toward zero. Throws
// std::invalid_argument for a polygon with an odd number of coordinates or a
// coordinate that is NaN, infinite or beyond int. Polygons reaching more than
// 65536 pixels beyond the canvas are clipped to that distance first (the fill
// would otherwise walk every row out to them); what shows on the canvas keeps
// its shape.
void fill_predictions(cv::Mat& canvas, const std::vector<Prediction>& predictions,
                      const cv::Scalar& colour);

}  // namespace kx71::detail
