// GrindingBox and PlanSettings: the records the grinding plan hands to the
// overlay and the processor. The plan's defaults are the cell's
// (common/cell_settings.h).
#pragma once

#include <cstdint>
#include <string>

#include "common/cell_settings.h"

namespace kx71 {

// The processor's three plan settings, read once per plan.
struct PlanSettings {
  // The plan's part of a check's settings.
  static PlanSettings of(const CellSettings& s) {
    return PlanSettings{.min_defect_area = s.MIN_DEFECT_AREA,
                        .min_edge_distance = s.MIN_EDGE_DISTANCE,
                        .overlap_threshold = s.OVERLAP_THRESHOLD};
  }

  // A box or full segment holds more defect pixels than this.
  int min_defect_area = kDefaultSettings.MIN_DEFECT_AREA;
  // A box centre keeps this far from the region's edges.
  int min_edge_distance = kDefaultSettings.MIN_EDGE_DISTANCE;
  // Largest overlap (of the smaller box) two final boxes may have.
  double overlap_threshold = kDefaultSettings.OVERLAP_THRESHOLD;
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
