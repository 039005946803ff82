// Reading the exporter's metadata of a YOLO ONNX model (internal).
//
// The exporter writes Python literals as text: `names` is a dict such as
// "{0: 'scratch', 1: 'pit'}", `imgsz` a list such as "[640, 640]".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace kx71::detail {

// Parses a Python dict literal of int keys and str values. Strings may be
// single- or double-quoted and contain quotes, commas, colons, escapes and
// UTF-8 text. Throws FormatError (quoting the text) when it is not such a
// dict.
std::map<int, std::string> parse_names(std::string_view text);

// Parses "[h, w]" or "h" (a square); nullopt when the text is not that.
std::optional<cv::Size> parse_imgsz(std::string_view text);

}  // namespace kx71::detail
