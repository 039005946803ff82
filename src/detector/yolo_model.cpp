/*
 * Loads a YOLO ONNX export into a YoloModel: the file's bytes are read once, checked for a PyTorch
 * checkpoint, parsed as an ONNX protobuf and hashed. The exporter's metadata_props are copied into
 * a string map that drives three later steps: the input-size fallback, the task choice and the
 * class names. Order matters. fix_input_size() rewrites the first real graph input before
 * read_output_layout() runs, because the prototype shape check is derived from that input size.
 * Every failure becomes a FileNotFoundError or FormatError whose message carries the quoted path.
 */
#include "detector/yolo_model.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/sha256.h"
#include "detector/detector_metadata.h"
#include "detector/error_text.h"

namespace kx71::detail {
namespace {

using Metadata = std::map<std::string, std::string>;

std::string read_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  // With an error_code, exists() returns false when the path's status cannot be read, so an
  // unreadable path also ends here as "not found" rather than throwing a filesystem error.
  if (!std::filesystem::exists(path, ec)) throw FileNotFoundError("model file not found: " + quoted(path));
  if (std::filesystem::is_directory(path, ec))
    throw FormatError("cannot read model file " + quoted(path) + ": it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FormatError("cannot open model file " + quoted(path));
  // Reads the whole file into memory. An empty file gives an empty string, which parses but has no
  // graph, so parse_onnx_model() rejects it as "not an ONNX model".
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FormatError("cannot read model file " + quoted(path));
  return bytes;
}

// torch.save writes a zip archive; very old versions a bare pickle.
void refuse_pytorch_checkpoint(const std::string& bytes, const std::filesystem::path& path) {
  // compare() on a file shorter than four bytes compares fewer characters and is unequal, so a
  // tiny file is never taken for a zip; on an empty string position 0 is still valid.
  const bool zip = bytes.compare(0, 4, "PK\x03\x04", 4) == 0;
  // The size guard comes first so that the three leading bytes are only indexed when they exist.
  const bool pickle = bytes.size() > 2 && bytes[0] == '\x80' && bytes[1] >= '\x02' && bytes[1] <= '\x05' &&
                      bytes[2] == '\x8a';
  if (zip || pickle)
    throw FormatError(
        "model file " + quoted(path) +
        " is a PyTorch checkpoint; this runtime loads ONNX only. Export it with "
        "`yolo export model=" + path.filename().string() +
        " format=onnx imgsz=<the training image size> opset=12` (opset 12 to 17) and use the "
        ".onnx file in its place");
}

// Dimensions of a graph input/output; -1 where the size is symbolic.
std::vector<std::int64_t> dims_of(const onnx::ValueInfoProto& info) {
  std::vector<std::int64_t> dims;
  // A graph input or output with no tensor type or shape yields an empty list. fix_input_size()
  // then rejects it as not rank 4, and read_output_layout() matches neither rank.
  if (!info.type().has_tensor_type() || !info.type().tensor_type().has_shape()) return dims;
  for (const auto& d : info.type().tensor_type().shape().dim())
    dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
  return dims;
}

// The graph's real inputs: older IR versions also list initializers there.
std::vector<const onnx::ValueInfoProto*> real_inputs(const onnx::GraphProto& graph) {
  std::set<std::string> init;
  for (const auto& t : graph.initializer()) init.insert(t.name());
  std::vector<const onnx::ValueInfoProto*> out;
  for (const auto& in : graph.input())
    if (!init.count(in.name())) out.push_back(&in);
  return out;
}

onnx::ModelProto parse_onnx_model(const std::string& bytes, const std::string& label) {
  onnx::ModelProto model;
  // real_inputs() is empty when every listed input is an initializer. Rejecting that here lets
  // fix_input_size() take front() without a check.
  if (!model.ParseFromString(bytes) || !model.has_graph() || model.graph().node_size() == 0 ||
      model.graph().output_size() == 0 || real_inputs(model.graph()).empty() ||
      model.opset_import_size() == 0)
    throw FormatError("model file " + label + " is not an ONNX model");
  return model;
}

Metadata read_metadata(const onnx::ModelProto& model) {
  Metadata meta;
  for (const auto& p : model.metadata_props()) meta[p.key()] = p.value();
  return meta;
}

// Input: one image batch [1, 3, H, W]. The size comes from the model; only
// a symbolic size falls back to the exporter's `imgsz`. The size found is
// written into the graph, so every engine sees a static input.
cv::Size fix_input_size(onnx::GraphProto& graph, const Metadata& meta, const std::string& label) {
  const onnx::ValueInfoProto& input = *real_inputs(graph).front();
  std::vector<std::int64_t> in_dims = dims_of(input);
  // Only the rank and channels are checked here. A batch other than 1 is not refused but is
  // overwritten to 1 below, and a symbolic channel count is forced to 3.
  if (in_dims.size() != 4 || (in_dims[1] != 3 && in_dims[1] != -1))
    throw FormatError("model " + label + " has input " + input.name() + " of shape " +
                      dims_text(in_dims) + "; expected an image batch [1, 3, H, W]");
  // If either spatial dimension is unknown, both are taken from `imgsz`, even one that was fixed
  // in the graph.
  if (in_dims[2] <= 0 || in_dims[3] <= 0) {
    std::optional<cv::Size> imgsz;
    if (const auto it = meta.find("imgsz"); it != meta.end()) imgsz = parse_imgsz(it->second);
    if (!imgsz)
      throw FormatError("model " + label + " has a dynamic input size " + dims_text(in_dims) +
                        " and no usable `imgsz` metadata");
    in_dims[2] = imgsz->height;
    in_dims[3] = imgsz->width;
  }
  in_dims[0] = 1;
  in_dims[1] = 3;
  // cv::Size is (width, height), so a [1, 3, 480, 640] input becomes Size(640, 480).
  const cv::Size input_size(static_cast<int>(in_dims[3]), static_cast<int>(in_dims[2]));
  const std::string input_name = input.name();
  for (auto& in : *graph.mutable_input()) {
    if (in.name() != input_name) continue;
    auto* shape = in.mutable_type()->mutable_tensor_type()->mutable_shape();
    // Setting dim_value replaces a symbolic dim_param in the same shape entry. Four entries exist
    // because dims_of() read four from this same input.
    for (int i = 0; i < 4; ++i) shape->mutable_dim(i)->set_dim_value(in_dims[static_cast<std::size_t>(i)]);
  }
  return input_size;
}

// Task: from the metadata, else from the number of outputs.
DetectorTask pick_task(const Metadata& meta, const onnx::GraphProto& graph, const std::string& label) {
  const auto it = meta.find("task");
  const std::string task_text = it != meta.end() ? it->second : "";
  if (task_text == "detect") return DetectorTask::kDetect;
  if (task_text == "segment") return DetectorTask::kSegment;
  // Without task metadata, exactly two outputs mean segment. Any other count means detect, and
  // read_output_layout() then checks that there is one.
  if (task_text.empty()) return graph.output_size() == 2 ? DetectorTask::kSegment : DetectorTask::kDetect;
  // A task that is named but is neither "detect" nor "segment" is refused even when the outputs
  // would fit.
  throw FormatError("model " + label + " is a \"" + task_text +
                    "\" model; only detect and segment models are supported");
}

struct OutputLayout {
  std::vector<std::string> output_names;  // head first, then prototypes
  int num_classes = 0;
};

// Output layout: detect [1, 4+nc, N]; segment [1, 4+nc+32, N] and
// prototypes [1, 32, H/4, W/4]. Found by rank, not by position. The class
// count comes from the head's rows, else from the names.
OutputLayout read_output_layout(const onnx::GraphProto& graph, DetectorTask task, cv::Size input_size,
                                const std::map<int, std::string>& names, const std::string& label) {
  const bool segment = task == DetectorTask::kSegment;
  const int expected_outputs = segment ? 2 : 1;
  const std::string task_name = segment ? "segment" : "detect";
  auto layout_error = [&](const std::string& detail) {
    std::string outs;
    for (const auto& o : graph.output()) outs += " " + o.name() + " " + dims_text(dims_of(o));
    return FormatError("model " + label + " does not have the output layout of a YOLO " + task_name +
                       " model (" + detail + "); outputs:" + outs);
  };
  if (graph.output_size() != expected_outputs)
    throw layout_error("expected " + std::to_string(expected_outputs) + " output(s)");
  // Index 0 is the head and index 1 the prototypes. A detect model has only the one slot.
  OutputLayout layout{.output_names = std::vector<std::string>(static_cast<std::size_t>(expected_outputs))};
  std::vector<std::int64_t> head_dims, proto_dims;
  for (const auto& o : graph.output()) {
    const auto d = dims_of(o);
    // Outputs are matched by rank, not by position. Only the first rank-3 output and (for segment)
    // the first rank-4 output are taken, so a graph listing the prototypes first still works.
    if (d.size() == 3 && head_dims.empty()) {
      head_dims = d;
      layout.output_names[0] = o.name();
    } else if (d.size() == 4 && segment && proto_dims.empty()) {
      proto_dims = d;
      layout.output_names[1] = o.name();
    }
  }
  if (head_dims.empty()) throw layout_error("no [1, C, N] detection output");
  const int extra = segment ? kMaskCoefficients : 0;
  if (segment) {
    if (proto_dims.empty()) throw layout_error("no [1, 32, H/4, W/4] prototype output");
    // For a 640x640 input the prototypes must be [1, 32, 160, 160]. A dimension of -1 skips its
    // comparison.
    const std::vector<std::int64_t> want = {1, kMaskCoefficients, input_size.height / 4, input_size.width / 4};
    for (std::size_t i = 0; i < 4; ++i)
      if (proto_dims[i] >= 0 && proto_dims[i] != want[i])
        throw layout_error("prototypes should be " + dims_text(want));
  }
  // A symbolic batch (-1) passes. Only a fixed batch above 1 is refused.
  if (head_dims[0] > 1) throw layout_error("batch size above 1");
  if (head_dims[1] > 0) {
    // For example, a detect head with 84 rows gives 84 - 4 = 80 classes, which must then equal the
    // number of names if any were given.
    layout.num_classes = static_cast<int>(head_dims[1]) - 4 - extra;
    if (layout.num_classes < 1) throw layout_error("too few rows for boxes and class scores");
    if (!names.empty() && static_cast<std::size_t>(layout.num_classes) != names.size())
      throw layout_error("rows for " + std::to_string(layout.num_classes) + " classes but " +
                         std::to_string(names.size()) + " class names");
  } else if (!names.empty()) {
    // When the head's row count is symbolic, the names alone set the class count, and nothing
    // checks it against the graph.
    layout.num_classes = static_cast<int>(names.size());
  } else {
    throw layout_error("the number of classes is neither in the output shape nor in the names");
  }
  return layout;
}

}  // namespace

YoloModel read_yolo_model(const std::filesystem::path& path) {
  const std::string bytes = read_model_file(path);
  refuse_pytorch_checkpoint(bytes, path);
  const std::string label = quoted(path);
  onnx::ModelProto proto = parse_onnx_model(bytes, label);
  const Metadata meta = read_metadata(proto);
  onnx::GraphProto& graph = *proto.mutable_graph();
  // The input is fixed before the layout is read because the prototype check uses input_size.
  const cv::Size input_size = fix_input_size(graph, meta, label);
  const DetectorTask task = pick_task(meta, graph, label);
  std::map<int, std::string> names;
  // parse_names() may return an empty map. In that case the class count has to come from the
  // head's rows.
  if (const auto it = meta.find("names"); it != meta.end()) names = parse_names(it->second);
  OutputLayout layout = read_output_layout(graph, task, input_size, names, label);
  if (names.empty())
    for (int c = 0; c < layout.num_classes; ++c) names[c] = "class" + std::to_string(c);
  return YoloModel{.proto = std::move(proto),
                   .task = task,
                   .input_size = input_size,
                   .names = std::move(names),
                   .num_classes = layout.num_classes,
                   .output_names = std::move(layout.output_names),
                   .label = label,
                   .metadata = meta,
                   .file_sha256 = sha256_hex(bytes)};
}

}  // namespace kx71::detail
