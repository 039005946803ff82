// GrindingBox and PlanSettings: the records the grinding plan hands to the
// overlay and the processor, with the plan's default settings (their one
// source: the processor and the Python module take their defaults from
// here).
#pragma once

#include <cstdint>
#include <string>

namespace kx71 {

inline constexpr int kDefaultMinDefectArea = 5000;
inline constexpr int kDefaultMinEdgeDistance = 0;
inline constexpr double kDefaultOverlapThreshold = 0.4;

// The processor's three plan settings, read once per plan.
struct PlanSettings {
  // A box or full segment holds more defect pixels than this.
  int min_defect_area = kDefaultMinDefectArea;
  // A box centre keeps this far from the region's edges.
  int min_edge_distance = kDefaultMinEdgeDistance;
  // Largest overlap (of the smaller box) two final boxes may have.
  double overlap_threshold = kDefaultOverlapThreshold;
};

// One candidate or final grinding box, in image pixels.
struct GrindingBox {
  int rx = 0;  // left column
  int ry = 0;  // top row
  int rw = 0;  // width in columns, >= 1
  int rh = 0;  // height in rows, >= 1
  std::int64_t area = 0;  // defect pixels inside the box
  std::string direction;  // "X" when wider than high, else "Y"
  int size = 15;          // size level: 15, 20, 30 or 50

  // The centre the robot is sent to; halves rounded down.
  int centre_x() const { return rx + rw / 2; }
  int centre_y() const { return ry + rh / 2; }

  friend bool operator==(const GrindingBox&, const GrindingBox&) = default;
};

}  // namespace kx71
