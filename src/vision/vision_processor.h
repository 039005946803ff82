// VisionProcessor: all computer-vision work of the grinding cell.
//
// 视觉处理类
//
// 封装所有计算机视觉任务，包括加载模型、检测目标、分析瑕疵、
// 并最终生成一个优化的打磨方案。此类不处理任何网络逻辑。
//
// One instance lives per server. Construction loads the affine matrix, the
// region detector and the defect model (in that order, each checked for
// existence right before its load) and throws on the first failure. After
// construction only MIN_DEFECT_AREA and MIN_EDGE_DISTANCE change. The server
// checks from one thread (the master worker), but a host may call a check from
// several threads (the Python module releases the GIL): image checks take
// turns on one lock, since the networks and the photograph buffer serve one
// check at a time. Cover, plan and conversion keep no state and need none.
//
// This header declares the whole class and every member is defined under
// src/vision; the cover, grinding plan and overlay members are thin forwards
// to the free functions of src/rectangle_cover and src/grinding_plan, which
// never see this class. No engine types (OpenCV DNN, ONNX) appear here.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>

#include "common/check_output.h"
#include "common/check_record.h"
#include "common/shared_setting.h"
#include "grinding_plan/grinding_plan.h"
#include "grinding_plan/result_entry.h"
#include "rectangle_cover/cover_rect.h"
#include "vision/photo_reader.h"
#include "detector/prediction.h"

namespace kx71 {

class Detector;  // detector/detector.h

// The workpiece region: left column, top row, width, height.
struct TargetRect {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const TargetRect&, const TargetRect&) = default;
};

// Result of a successful image check. Width comes before height.
struct CheckResult {
  cv::Mat filtered_mask;  // CV_8UC1, 0/255, height x width
  int width = 0;
  int height = 0;
  TargetRect target_rect;
  cv::Mat image;  // CV_8UC3 BGR, as read, unannotated
};

// What a caller may choose for one run of the pipeline (run_check).
struct PipelineRun {
  // Settings of this run alone. nullopt: settings() as the run starts (as
  // the server's checks do). Given, no shared setting is read or changed, so
  // runs on several threads may each use their own.
  std::optional<CellSettings> settings;
  // Where this run's result image (or no-defect picture) goes; empty:
  // RESULT_IMAGE_PATH.
  std::string result_path;
};

// A processor's attribute for one plan row: constant unless someone may
// change the row while the cell runs.
template <typename T, SettingChange change>
using ProcessorSetting = std::conditional_t<change == SettingChange::fixed, const T, std::atomic<T>>;

// The console line that names a processor's files by their fingerprints:
// "模型指纹: bestlo.pt {12 hex}，best.pt {12 hex} ({task}, {date},
// {version})，affine_matrix.npy {12 hex}" ("-" for an unknown hash; the
// parenthesis lists what the export holds of the three, and is left out when
// it holds none).
std::string fingerprints_line(const CellFingerprints& fingerprints);

class VisionProcessor {
 public:
  // Loads the matrix and both models and fingerprints the three files;
  // prints the six set-up lines (the fifth names the fingerprints).
  // Throws FileNotFoundError for a missing file (at its step), FormatError or
  // the runtime's error for a file that cannot be used.
  VisionProcessor(const std::filesystem::path& target_model_path,
                  const std::filesystem::path& defect_model_path,
                  const std::filesystem::path& affine_matrix_path,
                  int min_defect_area = kDefaultSettings.MIN_DEFECT_AREA,
                  int min_edge_distance = kDefaultSettings.MIN_EDGE_DISTANCE);
  // The same, starting from the plan rows of `settings` (OVERLAP_THRESHOLD
  // among them, which nothing changes later); its cover rows are the
  // module's and are not read here.
  VisionProcessor(const std::filesystem::path& target_model_path,
                  const std::filesystem::path& defect_model_path,
                  const std::filesystem::path& affine_matrix_path, const CellSettings& settings);
  // A processor over ready parts, for tests and embedding: loads and prints
  // nothing; the paths stay empty. `affine_matrix` is any one-channel 2-D
  // matrix (kept as CV_64F; an empty one makes every conversion fail).
  // Throws std::invalid_argument for a missing detector or another matrix.
  VisionProcessor(std::unique_ptr<Detector> target_model,
                  std::unique_ptr<Detector> detection_model, cv::Mat affine_matrix,
                  int min_defect_area = kDefaultSettings.MIN_DEFECT_AREA,
                  int min_edge_distance = kDefaultSettings.MIN_EDGE_DISTANCE);
  ~VisionProcessor();
  VisionProcessor(const VisionProcessor&) = delete;
  VisionProcessor& operator=(const VisionProcessor&) = delete;

  // ---- Pipeline entry ------------------------------------------------------

  // 执行完整的视觉处理流程并返回格式化后的坐标字符串。
  // The image check, the grinding plan and the reply text: "已检测" followed
  // by six comma-separated values per plan entry, or the empty text when the
  // check gives no result or the plan is empty. Errors of the check or the
  // plan reach the caller unchanged. run_check(image_path).record.reply.
  std::string run_full_pipeline(const std::string& image_path);

  // One check, start to end, as one value: the record, the photograph bytes
  // it read and the result image bytes it wrote (common/check_output.h).
  // Console lines are run_full_pipeline's. An error of the check does not
  // leave here: it is in output.error (outcome `error`, the message in
  // outcome_detail) for the caller to rethrow once it recorded the check.
  //
  // The record's photo_path, outcome (boxes, no_defects, below_threshold,
  // none_boxed, no_region,
  // read_failure with the reason, error with the message), region, image
  // size, defect pixels, boxes, unboxed defects, reply, settings in force
  // and engine are filled; photo_size and photo_sha256 are those of the
  // bytes decoded, once the decode succeeded. Its stages are appended in
  // order: "decode", "region model", "slices", "mask" (or "write" of the
  // no-defect picture), "closing", "cover pass 1", "cover pass 2" (each with
  // the solver's status and objective; pass 2 only when it runs), "plan",
  // "overlay", "write" -- as far as the check gets. started_at, ended_at,
  // origin and origin_address are the caller's (started_at is set here, and
  // ended_at as the check ends, for a caller that has no clock of its own).
  CheckOutput run_check(const std::string& image_path, const PipelineRun& run = {});

  // The settings a check started now would use, as one copy: this
  // processor's MIN_DEFECT_AREA, MIN_EDGE_DISTANCE and OVERLAP_THRESHOLD and
  // the module's cover settings (rectangle_cover/two_pass_cover.h). A check
  // takes it once, at its start. Thread-safe.
  CellSettings settings() const;

  // 使用仿射矩阵将像素坐标转换为机器人坐标。
  // affine_matrix · (x, y, 1): one value per matrix row, unrounded. Entries
  // beyond the first two are ignored. Throws std::invalid_argument when
  // pixel_coord has fewer than two entries or the matrix as stored is not
  // 2-D with 3 columns (the message names its shape).
  std::vector<double> _pixel_to_robot(const std::vector<double>& pixel_coord) const;

  // ---- Image check -------------------------------------------------------

  // Reads the photograph, finds the workpiece region and segments defects.
  // Returns nullopt when the image cannot be read or no region is found.
  // The photograph is read with read_photograph (vision/photo_reader.h)
  // under PHOTO_LIMITS: only a regular file of at most 256 MiB, JPEG or PNG,
  // of at most 64 megapixels by its header, complete and undamaged; anything
  // else prints "错误: 无法读取图片 {path}。详情: {reason}" and gives nullopt,
  // and nothing of an earlier check's photograph is used.
  std::optional<CheckResult> _check_image(const std::string& image_path);

  // One 0/255 mask (rows x cols) of all prediction outlines, holes not filled.
  cv::Mat _create_combined_mask_robust(const std::vector<Prediction>& sahi_predictions,
                                       cv::Size image_size);

  // The predictions' polygons filled white and blended onto a copy of the
  // image with weight alpha. Returns the image itself when there are no
  // predictions.
  cv::Mat _draw_sahi_masks(const cv::Mat& image_to_draw_on,
                           const std::vector<Prediction>& sahi_predictions,
                           double alpha = 0.5);

  // ---- Rectangle cover ---------------------------------------------------

  // Overlap of two records in pixels (0 when they only share an edge).
  static std::int64_t rect_intersection_area(const CoverRect& r1, const CoverRect& r2);

  // Exact cover of `mask` by tiles on a grid; see rectangle_cover/cover_solver.h.
  std::vector<CoverRect> solve_with_or_tools(
      const cv::Mat& mask, const std::vector<TileSize>& tile_sizes, int point_resolution,
      int scan_step, double overlap_ratio, double penalty_factor, double solver_time_limit,
      const std::string& round_name = "",
      const std::optional<std::vector<CoverRect>>& previous_rects = std::nullopt);

  // Two-pass cover of a defect mask with the module settings current at the
  // call; never throws.
  std::vector<CoverRect> get_solution_rects(const cv::Mat& mask);

  // ---- Grinding plan -------------------------------------------------------

  // 根据初步检测结果，生成最终的打磨方案。
  // Closing, cover (get_solution_rects), segmentation and selection, overlay;
  // writes the annotated picture to RESULT_IMAGE_PATH when the plan gets that
  // far. One entry per final box, largest first; empty when there is nothing
  // to grind. Reads MIN_DEFECT_AREA, MIN_EDGE_DISTANCE and OVERLAP_THRESHOLD
  // once per plan. See grinding_plan/grinding_plan.h.
  std::vector<ResultEntry> _find_optimal_grinding_plan(const CheckResult& check_result);

  // 根据瑕疵尺寸规则计算打磨尺寸。
  static int _calculate_size_from_rules(int dimension);

  // 计算两个矩形的交集 / 小矩形面积
  // Boxes are (x, y, w, h); 0.0 when they only touch.
  static double _overlap_ratio(const cv::Rect& box1, const cv::Rect& box2);

  // ---- Attributes, in construction order ----------------------------------

  const std::filesystem::path TARGET_MODEL_PATH;
  const std::filesystem::path DEFECT_MODEL_PATH;
  const std::filesystem::path AFFINE_MATRIX_PATH;
  // The plan's settings, one attribute per plan row of the cell's table
  // (common/cell_settings.h) under its system name: MIN_DEFECT_AREA and
  // MIN_EDGE_DISTANCE, atomic since the master changes them at run time, and
  // the constant OVERLAP_THRESHOLD.
#define KX71_PROCESSOR_SETTING(NAME, TYPE, VALUE, BOUND, CHANGE, TEXT) \
  ProcessorSetting<TYPE, SettingChange::CHANGE> NAME{kDefaultSettings.NAME};
  KX71_PLAN_SETTINGS(KX71_PROCESSOR_SETTING)
#undef KX71_PROCESSOR_SETTING
  // Where the annotated result (or the no-defect picture) is written. A host
  // may replace it while a check runs; each check reads it once, whole.
  SharedSetting<std::string> RESULT_IMAGE_PATH{"e:/images/checked.jpg"};
  // What the image check reads (defaults: 256 MiB file, 64 megapixels); set
  // before the first check.
  PhotoLimits PHOTO_LIMITS;

  std::unique_ptr<Detector> target_model;     // region detector
  std::unique_ptr<Detector> detection_model;  // defect segmentation model
  // CV_64F: rows x cols for a 2-D array, otherwise its values in one row;
  // affine_matrix_shape is the shape as stored in the file.
  cv::Mat affine_matrix;
  std::vector<std::uint64_t> affine_matrix_shape;
  std::map<int, std::string> CLASS_NAMES;     // defect model's class names
  // The files as loaded: their SHA-256 and the models' export metadata.
  // Every check's record carries this copy. Empty for a processor built from
  // parts, except what its detectors know of themselves.
  CellFingerprints FINGERPRINTS;

 private:
  // 从磁盘加载所有必要的模型和数据文件。
  void _load_models_and_data();

  // _check_image writing a no-defect picture to `result_path` and filling
  // the check's part of `output` (the photograph's bytes among it).
  std::optional<CheckResult> check_image(const std::string& image_path,
                                         const std::string& result_path, CheckOutput& output);
  // run_check's plan of a check that found the region: the grinding plan,
  // the record's outcome and reply.
  void plan_check(const CheckResult& check, const CellSettings& settings, const std::string& result_path,
                  CheckOutput& output);

  // The last check's decoded photograph. The next check decodes into the
  // same pixels when no result still holds them: for a 12-megapixel
  // photograph, fresh memory costs several times the decode itself. Emptied
  // by a failed read, so a failure never hands back the last picture.
  cv::Mat photo_buffer_;
  // Guards photo_buffer_ and both detectors (target_model,
  // detection_model): held for the whole of one image check, so checks of
  // one processor take turns (see the class comment).
  std::mutex check_mutex_;
};

}  // namespace kx71
