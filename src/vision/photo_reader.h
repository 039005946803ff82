// Reading the workpiece photograph: a bounded, checked decode.
//
// The photograph comes from a camera that may still be writing it, and its
// path may point at anything. read_photograph reads it only when it is a
// regular file within the size limit, decodes only JPEG and PNG, refuses a
// picture whose header claims more pixels than allowed before any pixel
// memory is taken, and refuses data the decoder finds incomplete or damaged
// instead of handing back a half-grey picture. A stream fault that costs no
// pixel (a JPEG without its end marker, or with stray bytes before it) is
// read. Every refusal is an exception whose message is the detail the image
// check prints after "详情: ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kx71 {

// What read_photograph accepts. The defaults are far above a 12-megapixel
// camera photograph (a few MB of JPEG, 36 MB of pixels).
struct PhotoLimits {
  // Largest file read, in bytes (256 MiB).
  std::uint64_t max_file_bytes = std::uint64_t{256} << 20;
  // Largest picture decoded, width x height as the file's header states it
  // (64 megapixels: 192 MB of BGR pixels).
  std::uint64_t max_pixels = 64'000'000;
};

// The photograph at `path` as cv::imread(path) gives it: 8-bit BGR, the EXIF
// orientation of a JPEG applied. JPEG pixels are decoded into `buffer` when
// it is the only holder of its pixels (a result handed out earlier may still
// share them), and `buffer` then shares them with the returned image; after a
// failure `buffer` is empty, so nothing of an earlier photograph survives it.
//
// Throws FileNotFoundError ("无法读取或文件已损坏。") when nothing exists at
// `path`, and FormatError naming the fault for: something that is not a
// regular file (directory, device, FIFO), an empty or oversized file, a
// format other than JPEG and PNG, a header beyond `limits.max_pixels`, and
// data that is incomplete or damaged: any data warning of the JPEG decoder
// (cut or corrupt data), or a PNG that ends before its IEND chunk. Except: a
// single-scan JPEG whose only fault is a missing end marker, or stray bytes
// before it, found while the last row band is read or after it, decodes to
// the intact file's pixels and is read. Thread-safe for distinct buffers.
cv::Mat read_photograph(const std::string& path, const PhotoLimits& limits, cv::Mat& buffer);

// read_photograph in its two steps, for a caller that keeps the bytes it
// decoded (the check hands them to its recording, so the file is opened once).
// read_photo_bytes: the file's bytes, with read_photograph's refusals of the
// file itself (missing, not a regular file, empty, oversized); `buffer` is
// untouched. decode_photograph: those bytes as read_photograph decodes them,
// with its refusals of the data; `buffer` is emptied on a refusal.
std::vector<unsigned char> read_photo_bytes(const std::string& path, const PhotoLimits& limits);
cv::Mat decode_photograph(const std::vector<unsigned char>& bytes, const PhotoLimits& limits,
                          cv::Mat& buffer);

}  // namespace kx71
