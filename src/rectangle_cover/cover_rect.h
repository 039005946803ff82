// CoverRect: the rectangle record passed between the cover solver, the
// two-pass cover and the grinding plan.
#pragma once

#include <cstdint>
#include <optional>

#include <opencv2/core/types.hpp>

namespace kx71 {

// Note the record's own convention: `x` is the TOP ROW and `y` the LEFT
// COLUMN (the reverse of image coordinates). The rectangle covers rows
// x .. x+h-1 and columns y .. y+w-1.
struct CoverRect {
  int x = 0;  // top row
  int y = 0;  // left column
  int w = 0;  // width in columns
  int h = 0;  // height in rows
  std::optional<std::int64_t> area;         // w*h, when the producer sets it
  std::optional<std::int64_t> defect_area;  // mask sum inside, for candidates

  friend bool operator==(const CoverRect&, const CoverRect&) = default;
};

// The record's rectangle in image coordinates (x = left column, y = top
// row). This and cover_rect_of are the only places the two orders meet.
inline cv::Rect image_rect(const CoverRect& r) {
  return cv::Rect(r.y, r.x, r.w, r.h);
}

// The record of an image rectangle; area and defect_area stay unset.
inline CoverRect cover_rect_of(const cv::Rect& r) {
  return CoverRect{.x = r.y,
                   .y = r.x,
                   .w = r.width,
                   .h = r.height,
                   .area = std::nullopt,
                   .defect_area = std::nullopt};
}

// A tile size: width in columns, height in rows.
struct TileSize {
  int w = 0;
  int h = 0;
  friend bool operator==(const TileSize&, const TileSize&) = default;
};

}  // namespace kx71
