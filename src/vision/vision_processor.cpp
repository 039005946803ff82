// VisionProcessor set-up: settings, the affine matrix and the two models.
#include "vision/vision_processor.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/console.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "detector/detector.h"
#include "detector/npy.h"
#include "vision/cell_files.h"

namespace kx71 {
namespace {

// Existence only, not readability: a directory or an unreadable file passes
// here and fails in its load step with the loader's own error.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Read whole, not streamed through the digest: the matrix is a few hundred
// bytes. Throws FileNotFoundError naming the file when it cannot be read.
std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in && !in.eof()) throw FileNotFoundError("cannot read '" + path.string() + "'");
  return sha256_hex(bytes);
}

ModelFingerprint fingerprint_of(const Detector& detector) {
  const std::map<std::string, std::string> meta = detector.metadata();
  const auto entry = [&](const char* key) {
    const auto it = meta.find(key);
    return it == meta.end() ? std::string() : it->second;
  };
  return ModelFingerprint{.sha256 = detector.file_sha256(),
                          .task = entry("task"),
                          .names = entry("names"),
                          .imgsz = entry("imgsz"),
                          .date = entry("date"),
                          .version = entry("version")};
}

// A hash as the console shows it: enough digits to tell two files apart
// by eye; the record keeps all 64.
std::string short_hash(const std::string& sha256) { return sha256.empty() ? "-" : sha256.substr(0, 12); }

}  // namespace

std::string fingerprints_line(const CellFingerprints& f) {
  std::string line = "模型指纹: " + std::string(cell_files::kRegionModel) + " " + short_hash(f.region_model.sha256) +
                     "，" + cell_files::kDefectModel + " " + short_hash(f.defect_model.sha256);
  const ModelFingerprint& d = f.defect_model;
  std::string about;
  for (const std::string* part : {&d.task, &d.date, &d.version}) {
    if (part->empty()) continue;
    about += (about.empty() ? "" : ", ") + *part;
  }
  if (!about.empty()) line += " (" + about + ")";
  return line + "，" + cell_files::kAffineMatrix + " " + short_hash(f.affine_matrix_sha256);
}

VisionProcessor::VisionProcessor(const std::filesystem::path& target_model_path,
                                 const std::filesystem::path& defect_model_path,
                                 const std::filesystem::path& affine_matrix_path,
                                 int min_defect_area, int min_edge_distance)
    : VisionProcessor(target_model_path, defect_model_path, affine_matrix_path,
                      CellSettings{.MIN_DEFECT_AREA = min_defect_area, .MIN_EDGE_DISTANCE = min_edge_distance}) {}

VisionProcessor::VisionProcessor(const std::filesystem::path& target_model_path,
                                 const std::filesystem::path& defect_model_path,
                                 const std::filesystem::path& affine_matrix_path, const CellSettings& settings)
    : TARGET_MODEL_PATH(target_model_path),
      DEFECT_MODEL_PATH(defect_model_path),
      AFFINE_MATRIX_PATH(affine_matrix_path),
      MIN_DEFECT_AREA(settings.MIN_DEFECT_AREA),
      MIN_EDGE_DISTANCE(settings.MIN_EDGE_DISTANCE),
      OVERLAP_THRESHOLD(settings.OVERLAP_THRESHOLD) {
  // Setting the attributes above prints and loads nothing, so the banner
  // still comes first on the console.
  say("--- 正在初始化视觉处理模块 ---");
  _load_models_and_data();
  say("--- 视觉处理模块初始化完成 ---");
}

VisionProcessor::VisionProcessor(std::unique_ptr<Detector> target_model_in,
                                 std::unique_ptr<Detector> detection_model_in,
                                 cv::Mat affine_matrix_in, int min_defect_area,
                                 int min_edge_distance)
    : MIN_DEFECT_AREA(min_defect_area),
      MIN_EDGE_DISTANCE(min_edge_distance),
      target_model(std::move(target_model_in)),
      detection_model(std::move(detection_model_in)),
      affine_matrix(std::move(affine_matrix_in)) {
  if (!target_model || !detection_model) {
    throw std::invalid_argument("VisionProcessor needs both a region and a defect detector");
  }
  if (affine_matrix.dims > 2 || affine_matrix.channels() != 1) {
    throw std::invalid_argument("VisionProcessor needs the affine matrix as one 2-D channel");
  }
  affine_matrix.convertTo(affine_matrix, CV_64F);
  affine_matrix_shape = {std::uint64_t(affine_matrix.rows), std::uint64_t(affine_matrix.cols)};
  CLASS_NAMES = detection_model->names();
  FINGERPRINTS.region_model = fingerprint_of(*target_model);
  FINGERPRINTS.defect_model = fingerprint_of(*detection_model);
}

VisionProcessor::~VisionProcessor() = default;

void VisionProcessor::_load_models_and_data() {
  // Each file is checked right before its own load, in this order, so an
  // operator sees exactly which step of the start-up failed.
  if (!file_exists(AFFINE_MATRIX_PATH)) {
    throw FileNotFoundError("仿射矩阵文件未找到: '" + AFFINE_MATRIX_PATH.string() + "'");
  }
  // Any plain numeric array loads; a shape that cannot convert a pixel
  // position is reported by each conversion.
  NpyArray matrix = read_npy(AFFINE_MATRIX_PATH);
  FINGERPRINTS.affine_matrix_sha256 = file_sha256(AFFINE_MATRIX_PATH);
  affine_matrix = matrix.values;
  affine_matrix_shape = std::move(matrix.shape);
  say("仿射矩阵加载成功。");

  if (!file_exists(TARGET_MODEL_PATH)) {
    throw FileNotFoundError("目标检测模型未找到: '" + TARGET_MODEL_PATH.string() + "'");
  }
  target_model = load_detector(TARGET_MODEL_PATH);
  FINGERPRINTS.region_model = fingerprint_of(*target_model);
  say("目标检测模型加载成功。");

  if (!file_exists(DEFECT_MODEL_PATH)) {
    throw FileNotFoundError("瑕疵检测模型未找到: '" + DEFECT_MODEL_PATH.string() + "'");
  }
  const std::string device = cuda_usable() ? "cuda:0" : "cpu";
  detection_model = load_detector(DEFECT_MODEL_PATH, device);
  CLASS_NAMES = detection_model->names();
  FINGERPRINTS.defect_model = fingerprint_of(*detection_model);
  say("瑕疵检测模型加载成功。");
}

}  // namespace kx71
