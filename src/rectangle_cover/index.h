// Index conversions for the cover solver's tables.
//
// Candidates, points, tile columns and rows are numbered with int (CBC's
// index type); the tables holding them are std::vectors. These two helpers
// are the only casts between the two, so the places that index read plainly.
#pragma once

#include <cstddef>

namespace kx71 {

// A non-negative int index as a vector position.
constexpr std::size_t ix(int i) { return static_cast<std::size_t>(i); }

// A vector size or position as an int index; every table here holds far
// fewer than INT_MAX entries (a 12-megapixel mask gives about 10^5 tiles).
constexpr int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace kx71
