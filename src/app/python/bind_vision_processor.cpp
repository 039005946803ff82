/*
 * Exposes the VisionProcessor class to Python through pybind11, splitting the binding into
 * construction, attributes, the pipeline and journal, the image check, and the cover and plan
 * helpers, which bind_vision_processor calls in turn. Most bound methods follow the same order:
 * convert the Python arguments while holding the GIL, release the GIL around the C++ call, then
 * convert the result back with the GIL held again. An optional journal per processor lives in a
 * global map keyed by the processor's address and guarded by a mutex. run_full_pipeline looks the
 * journal up and hands it to the recorded check. A journal leaves the map under the lock and is
 * destroyed with the GIL released, whether through disable_journal, a weak reference on the
 * processor's Python object, or an atexit hook.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/cell_recording.h"
#include "app/python/bindings.h"
#include "app/python/conversions.h"
#include "vision/vision_processor.h"

namespace kx71::python {
namespace {

// The journal a host enabled on a processor, by processor. Each lives until
// the host disables it, until the processor's Python object goes, or until
// the interpreter exits; it is closed with the GIL released (its writer
// prints through the host's streams, which takes the GIL).
std::mutex g_journals_mutex;
// Held through a pointer that is never freed, so the map itself is not destroyed during static
// destruction; close_all_journals empties it at exit instead.
auto* g_journals = new std::map<const kx71::VisionProcessor*, std::shared_ptr<kx71::CellRecording>>;

// Returns a shared copy, so the journal stays alive for the caller even if another thread closes
// it meanwhile; nullptr when none is enabled.
std::shared_ptr<kx71::CellRecording> journal_of(const kx71::VisionProcessor& p) {
  std::lock_guard lock(g_journals_mutex);
  const auto it = g_journals->find(&p);
  return it == g_journals->end() ? nullptr : it->second;
}

// The entry is moved out and erased under the lock, so no later lookup finds it, and the
// destruction then runs without the mutex held. With no entry, nothing happens.
void close_journal(const kx71::VisionProcessor* p) {
  std::shared_ptr<kx71::CellRecording> journal;
  {
    std::lock_guard lock(g_journals_mutex);
    const auto it = g_journals->find(p);
    if (it == g_journals->end()) return;
    journal = std::move(it->second);
    g_journals->erase(it);
  }
  // If run_full_pipeline still holds a copy, this reset only drops this holder's reference; the
  // journal ends when the last holder lets go.
  py::gil_scoped_release release;
  journal.reset();  // writes what is queued
}

// Swaps the whole map out under the lock, leaving it empty for any later enable_journal, then
// destroys every journal at once with the GIL released.
void close_all_journals() {
  std::map<const kx71::VisionProcessor*, std::shared_ptr<kx71::CellRecording>> journals;
  {
    std::lock_guard lock(g_journals_mutex);
    journals.swap(*g_journals);
  }
  py::gil_scoped_release release;
  journals.clear();
}

// Both bounds are checked before anything else, so a bad argument raises without touching an
// existing journal. The function then closes any previous journal, builds the new one with the GIL
// released, and keeps it only if journal_open succeeds.
bool enable_journal(py::handle self, const std::filesystem::path& folder, py::handle keep_value,
                    py::handle max_bytes_value) {
  // keep=0 or a negative value raises ValueError here, as does a value above kMostJournalBound;
  // the default 1000 passes unchanged.
  const std::size_t keep = positive_bound_from(keep_value, "keep", kMostJournalBound);
  const std::uint64_t max_bytes = positive_bound_from(max_bytes_value, "max_bytes", kMostJournalBound);
  const auto* processor = self.cast<const kx71::VisionProcessor*>();
  // The old journal is closed here, with the GIL released, rather than dropped by the map
  // assignment below, which would destroy it under the mutex with the GIL held.
  close_journal(processor);
  std::shared_ptr<kx71::CellRecording> journal;
  {
    py::gil_scoped_release release;
    journal = std::make_shared<kx71::CellRecording>(
        kx71::RecordingOptions{
            .journal = folder, .journal_keep = keep, .journal_max_bytes = max_bytes, .http = std::nullopt},
        nullptr, "", "KX71");  // the pipeline names the engine in each record
  }
  // On failure the half-built journal is destroyed without the GIL, and the processor is left with
  // no journal at all, since the old one was already closed.
  if (!journal->journal_open()) {
    py::gil_scoped_release release;
    journal.reset();
    return false;
  }
  {
    std::lock_guard lock(g_journals_mutex);
    (*g_journals)[processor] = std::move(journal);
  }
  // Closed with the processor's Python object (the weak reference keeps
  // itself alive until then).
  py::weakref(self, py::cpp_function([processor](py::handle weak) {
                close_journal(processor);
                weak.dec_ref();
              }))
      .release();
  return true;
}

// One plan setting as an attribute under its system name: read and write
// (an int, clamped to int range as the master's commands clamp) when the
// master may change it, read-only otherwise.
template <kx71::SettingChange change, typename Member>
void bind_plan_setting(py::class_<kx71::VisionProcessor>& processor, const char* name,
                       Member kx71::VisionProcessor::*member) {
  if constexpr (change == kx71::SettingChange::fixed) {
    // The getter returns a copy of the member's value.
    processor.def_property_readonly(name, [member](const kx71::VisionProcessor& p) { return p.*member; });
  } else {
    // Only an atomic int can be changed, so the setter can store a clamped value while a check may
    // be reading it. Setting 2**40, for example, stores INT_MAX.
    static_assert(std::is_same_v<Member, std::atomic<int>>, "a changeable plan setting is a whole number");
    processor.def_property(
        name, [member](const kx71::VisionProcessor& p) { return (p.*member).load(); },
        [member, name](kx71::VisionProcessor& p, py::handle v) { p.*member = clamped_threshold_from(v, name); });
  }
}

// The constructor; the settings left out are those new processors start
// from: the cell's defaults, or a loaded configuration file's.
void bind_construction(py::class_<kx71::VisionProcessor>& processor) {
  // Keyword values left as None keep the value from new_processor_settings, which is read before
  // the GIL is released because the GIL guards it. Model loading in the VisionProcessor
  // constructor then runs without the GIL.
  processor.def(py::init([](const std::filesystem::path& target_model_path,
                            const std::filesystem::path& defect_model_path,
                            const std::filesystem::path& affine_matrix_path, py::handle min_defect_area_value,
                            py::handle min_edge_distance_value) {
                  kx71::CellSettings settings = new_processor_settings();
                  if (!min_defect_area_value.is_none()) {
                    settings.MIN_DEFECT_AREA = clamped_threshold_from(min_defect_area_value, "min_defect_area");
                  }
                  if (!min_edge_distance_value.is_none()) {
                    settings.MIN_EDGE_DISTANCE = clamped_threshold_from(min_edge_distance_value, "min_edge_distance");
                  }
                  py::gil_scoped_release release;
                  return std::make_unique<kx71::VisionProcessor>(target_model_path, defect_model_path,
                                                                 affine_matrix_path, settings);
                }),
                py::arg("target_model_path"), py::arg("defect_model_path"), py::arg("affine_matrix_path"),
                py::arg("min_defect_area") = py::none(), py::arg("min_edge_distance") = py::none());

}

// The paths, the plan's settings, the result path, the matrix and the class
// names.
void bind_attributes(py::class_<kx71::VisionProcessor>& processor) {
  processor.def_property_readonly("TARGET_MODEL_PATH",
                                  [](const kx71::VisionProcessor& p) { return p.TARGET_MODEL_PATH; });
  processor.def_property_readonly("DEFECT_MODEL_PATH",
                                  [](const kx71::VisionProcessor& p) { return p.DEFECT_MODEL_PATH; });
  processor.def_property_readonly("AFFINE_MATRIX_PATH",
                                  [](const kx71::VisionProcessor& p) { return p.AFFINE_MATRIX_PATH; });
// Expands once for each row of KX71_PLAN_SETTINGS. The row's name becomes the attribute name, and
// its CHANGE column picks a read-only or a read-write property.
#define KX71_BIND_PLAN_SETTING(NAME, TYPE, VALUE, BOUND, CHANGE, TEXT) \
  bind_plan_setting<kx71::SettingChange::CHANGE>(processor, #NAME, &kx71::VisionProcessor::NAME);
  KX71_PLAN_SETTINGS(KX71_BIND_PLAN_SETTING)
#undef KX71_BIND_PLAN_SETTING
  processor.def_property(
      "RESULT_IMAGE_PATH", [](const kx71::VisionProcessor& p) { return p.RESULT_IMAGE_PATH.load(); },
      [](kx71::VisionProcessor& p, std::string v) { p.RESULT_IMAGE_PATH = std::move(v); });
  // Read-only view of the loaded matrix; the processor's copy is what counts.
  processor.def_property_readonly("affine_matrix", [](py::object self) {
    const auto& p = self.cast<const kx71::VisionProcessor&>();
    // to_array shares the processor's matrix memory. Marking the view read-only stops Python from
    // writing into the processor's matrix through it.
    py::array view = to_array(p.affine_matrix);
    // With no recorded shape, the view keeps the matrix's own 2-D layout.
    if (!p.affine_matrix_shape.empty()) {
      view = view.attr("reshape")(py::cast(std::vector<py::ssize_t>(p.affine_matrix_shape.begin(),
                                                                    p.affine_matrix_shape.end())));
    }
    view.attr("flags").attr("writeable") = false;
    return view;
  });
  processor.def_property_readonly("CLASS_NAMES", [](const kx71::VisionProcessor& p) { return p.CLASS_NAMES; });

}

// The whole check, and the journal that may record it.
void bind_pipeline(py::class_<kx71::VisionProcessor>& processor) {
  processor.def(
      "run_full_pipeline",
      [](kx71::VisionProcessor& p, const std::string& image_path) {
        // The journal is fetched while the GIL is held. A null pointer passed to
        // run_recorded_check means the check runs unrecorded.
        const std::shared_ptr<kx71::CellRecording> journal = journal_of(p);
        std::string reply;
        {
          py::gil_scoped_release release;
          reply = kx71::run_recorded_check(p, image_path, kx71::CheckOrigin::host, journal.get());
        }
        return reply;
      },
      py::arg("image_path"), "执行完整的视觉处理流程并返回格式化后的坐标字符串。");
  // The default max_bytes is 4 << 30 = 4294967296 bytes, which is 4 GiB.
  processor.def("enable_journal", &enable_journal, py::arg("folder"), py::arg("keep") = 1000,
                py::arg("max_bytes") = std::uint64_t{4} << 30,
                "enable_journal(folder, keep=1000, max_bytes=4 GiB) -> bool\n"
                "\n"
                "Records every later run_full_pipeline of this processor in the journal folder\n"
                "`folder` (created when missing): the check's record, its photograph and its\n"
                "result image, written on a thread of the journal's own after the check returned.\n"
                "Keeps the newest `keep` checks within `max_bytes`. Returns False, after one\n"
                "line on sys.stderr, when the folder cannot be used; checks then run unrecorded.\n"
                "Enabling again replaces the journal. The journal is closed by disable_journal(),\n"
                "when this processor object goes, or at exit.");
  // Calling this when no journal is enabled does nothing.
  processor.def(
      "disable_journal", [](const kx71::VisionProcessor& p) { close_journal(&p); },
      "disable_journal()\n\nWrites what is still queued and stops recording checks.");
  processor.def(
      "flush_journal",
      [](const kx71::VisionProcessor& p) {
        // The wait happens with the GIL released, because the journal's writer takes the GIL to
        // print; holding the GIL here would keep the flush from finishing.
        if (const std::shared_ptr<kx71::CellRecording> journal = journal_of(p)) {
          py::gil_scoped_release release;
          journal->flush();
        }
      },
      "flush_journal()\n\nWaits until every check recorded so far is written.");
}

// The image check and the pixel-to-robot conversion.
void bind_check(py::class_<kx71::VisionProcessor>& processor) {
  processor.def(
      "_pixel_to_robot",
      [](const kx71::VisionProcessor& p, const std::vector<double>& pixel_coord) {
        // The result is copied into a fresh 1-D float64 array whose length is that of the returned
        // vector.
        std::vector<double> robot = p._pixel_to_robot(pixel_coord);
        py::array_t<double> out(static_cast<py::ssize_t>(robot.size()));
        std::copy(robot.begin(), robot.end(), out.mutable_data());
        return out;
      },
      py::arg("pixel_coord"), "使用仿射矩阵将像素坐标转换为机器人坐标。");
  processor.def(
      "_check_image",
      [](kx71::VisionProcessor& p, const std::string& image_path) -> py::object {
        std::optional<kx71::CheckResult> result;
        {
          py::gil_scoped_release release;
          result = p._check_image(image_path);
        }
        // A check that yields no result gives None. Otherwise the tuple is (mask, width, height,
        // rect, image), with both arrays sharing the result's pixels.
        if (!result) return py::none();
        return to_tuple(*result);
      },
      py::arg("image_path"), "执行图像的初步检测，包括读取图像、检测目标区域和瑕疵过滤。");
  processor.def(
      "_create_combined_mask_robust",
      [](kx71::VisionProcessor& p, py::handle sahi_predictions, py::handle image_shape) {
        // Both conversions read Python objects, so they run before the GIL is released.
        const std::vector<kx71::Prediction> predictions = predictions_from(sahi_predictions);
        const cv::Size size = image_size_from(image_shape);
        cv::Mat mask;
        {
          py::gil_scoped_release release;
          mask = p._create_combined_mask_robust(predictions, size);
        }
        return to_array(mask);
      },
      py::arg("sahi_predictions"), py::arg("image_shape"), "从所有SAHI预测中创建一个统一的二值掩码。");
  processor.def(
      "_draw_sahi_masks",
      [](kx71::VisionProcessor& p, py::object image_to_draw_on, py::handle sahi_predictions,
         double alpha) -> py::object {
        // keep holds the array, or its packed copy, that image points into. This keeps that memory
        // valid while the GIL is released.
        py::object keep;
        const cv::Mat image = mat_view(image_to_draw_on, "image_to_draw_on", 3, keep);
        const std::vector<kx71::Prediction> predictions = predictions_from(sahi_predictions);
        cv::Mat drawn;
        {
          py::gil_scoped_release release;
          drawn = p._draw_sahi_masks(image, predictions, alpha);
        }
        // Nothing drawn: the very image the caller passed comes back.
        if (drawn.data == image.data && drawn.size() == image.size()) return image_to_draw_on;
        // Otherwise a new array is returned, sharing the pixels of the drawn matrix.
        return to_array(drawn);
      },
      py::arg("image_to_draw_on"), py::arg("sahi_predictions"), py::arg("alpha") = 0.5,
      "在图像上绘制SAHI预测的分割掩码。");
}

// The rectangle cover and the grinding plan.
void bind_cover_and_plan(py::class_<kx71::VisionProcessor>& processor) {
  processor.def(
      "get_solution_rects",
      [](kx71::VisionProcessor& p, py::handle mask) {
        // As in _draw_sahi_masks, keep holds the array memory that view points into until the call
        // returns.
        py::object keep;
        const cv::Mat view = mat_view(mask, "mask", 1, keep);
        std::vector<kx71::CoverRect> rects;
        {
          py::gil_scoped_release release;
          rects = p.get_solution_rects(view);
        }
        return to_list(rects);
      },
      py::arg("mask"));
  processor.def(
      "solve_with_or_tools",
      [](kx71::VisionProcessor& p, py::handle mask, py::handle tile_sizes, int point_resolution,
         int scan_step, double overlap_ratio, double penalty_factor, double solver_time_limit,
         const std::string& round_name, py::handle previous_rects) {
        py::object keep;
        const cv::Mat view = mat_view(mask, "mask", 1, keep);
        const std::vector<kx71::TileSize> tiles = tile_sizes_from(tile_sizes);
        std::optional<std::vector<kx71::CoverRect>> previous;
        // None leaves previous empty; otherwise each record must be a mapping accepted by
        // cover_rect_from.
        if (!previous_rects.is_none()) previous = cover_rects_from(previous_rects);
        std::vector<kx71::CoverRect> rects;
        {
          py::gil_scoped_release release;
          rects = p.solve_with_or_tools(view, tiles, point_resolution, scan_step, overlap_ratio,
                                        penalty_factor, solver_time_limit, round_name, previous);
        }
        return to_list(rects);
      },
      py::arg("mask"), py::arg("tile_sizes"), py::arg("point_resolution"), py::arg("scan_step"),
      py::arg("overlap_ratio"), py::arg("penalty_factor"), py::arg("solver_time_limit"),
      py::arg("round_name") = "", py::arg("previous_rects") = py::none());
  processor.def(
      "rect_intersection_area",
      [](const kx71::VisionProcessor&, py::handle r1, py::handle r2) {
        // The method is static, so the processor argument is ignored.
        return kx71::VisionProcessor::rect_intersection_area(cover_rect_from(r1), cover_rect_from(r2));
      },
      py::arg("r1"), py::arg("r2"));
  processor.def(
      "_find_optimal_grinding_plan",
      [](kx71::VisionProcessor& p, py::handle check_result) {
        // There are two keep objects because the mask and the image may each need their own packed
        // copy.
        py::object keep_mask, keep_image;
        const kx71::CheckResult result = check_result_from(check_result, keep_mask, keep_image);
        std::vector<kx71::ResultEntry> entries;
        {
          py::gil_scoped_release release;
          entries = p._find_optimal_grinding_plan(result);
        }
        return to_list(entries);
      },
      py::arg("check_result"), "根据初步检测结果，生成最终的打磨方案。");
  processor.def(
      "_calculate_size_from_rules",
      [](const kx71::VisionProcessor&, int dimension) {
        // The method is static; the processor is ignored here as well.
        return kx71::VisionProcessor::_calculate_size_from_rules(dimension);
      },
      py::arg("dimension"), "根据瑕疵尺寸规则计算打磨尺寸。");
  processor.def(
      "_overlap_ratio",
      [](const kx71::VisionProcessor&, py::handle box1, py::handle box2) {
        // Two integer boxes use the plan's exact computation; if either box holds a float, the
        // floating-point path in overlap_ratio_of runs instead.
        return overlap_ratio_of(box_from(box1, "box1"), box_from(box2, "box2"));
      },
      py::arg("box1"), py::arg("box2"), "计算两个矩形的交集 / 小矩形面积");
}

}  // namespace

void bind_vision_processor(py::module_& m) {
  py::class_<kx71::VisionProcessor> processor(
      m, "VisionProcessor",
      "视觉处理类\n"
      "\n"
      "封装所有计算机视觉任务，包括加载模型、检测目标、分析瑕疵、\n"
      "并最终生成一个优化的打磨方案。此类不处理任何网络逻辑。");
  // The class object must exist before any binder adds methods to it.
  bind_construction(processor);
  bind_attributes(processor);
  bind_pipeline(processor);
  bind_check(processor);
  bind_cover_and_plan(processor);

  // After the host hooks' own exit handler was registered, so it runs
  // before it: the journals' last lines still go through the host.
  py::module_::import("atexit").attr("register")(py::cpp_function(close_all_journals));
}

}  // namespace kx71::python
