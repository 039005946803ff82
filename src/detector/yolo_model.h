// Reading a YOLO ONNX export for the detector runtime (internal): the steps
// load_detector() takes before any engine sees the model.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>
#include <opencv2/core.hpp>

#include "detector/detector_types.h"

namespace kx71::detail {

// A YOLO export as read from its file: the graph with its input size fixed,
// and what the Detector needs to know of it.
struct YoloModel {
  onnx::ModelProto proto;  // first input fixed to [1, 3, H, W]
  DetectorTask task = DetectorTask::kDetect;
  cv::Size input_size;
  std::map<int, std::string> names;       // one per class ("class<i>" when unnamed)
  int num_classes = 0;
  std::vector<std::string> output_names;  // head first, then prototypes
  std::string label;                      // the file's path, quoted, for messages
  std::map<std::string, std::string> metadata;  // the exporter's, as written
  std::string file_sha256;                // of the bytes read
};

// Reads the model at `path` in these steps: refuse a PyTorch checkpoint,
// parse the ONNX graph, fix the input size, pick the task, read the output
// layout. Throws FileNotFoundError when nothing is at `path`, FormatError
// for a PyTorch checkpoint (with how to export it), for a file that is not
// ONNX, an input that is not one image batch, a dynamic input size without
// usable `imgsz` metadata, a task other than detect and segment, and an
// output layout that does not fit the task.
YoloModel read_yolo_model(const std::filesystem::path& path);

}  // namespace kx71::detail
