// The file names of a cell's folder: the two models and the pixel-to-robot
// matrix, as the cell's tools write them. Every part of KX71 that loads a
// cell (server, check, replay, the Python module) takes them from here.
#pragma once

#include <array>

namespace kx71::cell_files {

// The region detector (finds the workpiece).
inline constexpr const char* kRegionModel = "bestlo.pt";
// The defect segmentation model.
inline constexpr const char* kDefectModel = "best.pt";
// The 2x3 pixel-to-robot affine matrix.
inline constexpr const char* kAffineMatrix = "affine_matrix.npy";

// All three, in the order a missing-files list names them.
inline constexpr std::array<const char*, 3> kAll{kAffineMatrix, kRegionModel, kDefectModel};

}  // namespace kx71::cell_files
