// Plain records of the detector runtime's results, as the image check reads
// them. No engine types here.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kx71 {

// One polygon as a flat list of coordinates x1, y1, x2, y2, ... in pixels of
// the whole image.
using FlatPolygon = std::vector<double>;

// An instance outline: either a list of polygons (the usual form) or one flat
// polygon by itself.
using Segmentation = std::variant<std::vector<FlatPolygon>, FlatPolygon>;

struct PredictionMask {
  std::optional<Segmentation> segmentation;  // empty: mask without outline
};

// One object of the sliced prediction, in whole-image coordinates.
struct Prediction {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // box corners
  float score = 0;
  int category_id = 0;
  std::optional<PredictionMask> mask;  // empty: no mask at all
};

// One box of the region detector (x1, y1, x2, y2: left, top, right, bottom).
struct DetectionBox {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float score = 0;
  int class_id = 0;
};

}  // namespace kx71
