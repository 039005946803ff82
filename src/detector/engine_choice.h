// Engine choice, process-wide: which inference engine runs the detectors
// loaded from now on, which ONNX Runtime library it loads, how many network
// instances a segmentation detector keeps, and whether a CUDA GPU can run
// OpenCV DNN. Set by the launcher before any model loads (the processor
// loads its models while the server is being constructed); every function
// here may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "detector/detector_types.h"

namespace kx71 {

// "auto", "onnxruntime", "opencv" or "directml"; throws std::invalid_argument
// otherwise.
Engine parse_engine(const std::string& name);

// Chooses the engine of detectors loaded from now on, and the ONNX Runtime
// library to load (empty: $KX71_ONNXRUNTIME, else the default: on Linux the
// library installed by scripts/install-deps, on Windows onnxruntime.dll
// beside the program or module). Forgets an earlier resolve_detector_engine()
// decision; a library already loaded stays loaded.
void set_detector_engine(Engine engine, const std::filesystem::path& onnxruntime_library = {});

// Decides which engine runs, once: kOnnxRuntime loads the library and
// throws EngineUnavailable (the path and the reason) when it cannot;
// kAuto takes ONNX Runtime when its library loads and OpenCV DNN otherwise
// (never DirectML: auto stays on the processor). kDirectMl loads the library
// and makes DirectML's device once; it throws EngineUnavailable where the
// library has no DirectML provider, the machine no DirectX 12 device (as
// under wine), and on any system but Windows.
// Prints one notice line on the error stream saying which engine runs and
// why. Returns kOnnxRuntime, kOpenCv or kDirectMl; later calls return the same until
// set_detector_engine(). load_detector() calls it. In a build without OpenCV
// DNN (Windows) there is no fallback: kOpenCv, and kAuto without a loadable
// library, throw EngineUnavailable.
Engine resolve_detector_engine();

// "ONNX Runtime", "OpenCV DNN" or "ONNX Runtime with DirectML".
std::string engine_name(Engine engine);

// Pool size of segmentation detectors loaded from now on (0: automatic,
// also when unset: $KX71_DETECTOR_POOL if set, else from the logical
// processors and a memory budget; see README). Throws std::invalid_argument
// for a negative size.
void set_detector_pool_size(int size);

// True when OpenCV can run DNN on a CUDA GPU here (never in a build without
// OpenCV DNN). Tests may replace the
// probe with set_cuda_probe(); passing nullptr restores the real query.
bool cuda_usable();
void set_cuda_probe(std::function<bool()> probe);

namespace detail {

// Logical processors this process may run on (its CPU affinity, so a
// `taskset` limit counts), at least 1.
int available_processors();

// How many network instances a segmentation detector keeps for
// predict_all(): set_detector_pool_size(), else $KX71_DETECTOR_POOL, else
// automatic. Automatic on OpenCV DNN: one per available processor, as many
// as fit a memory budget of kPoolMemoryBudget at an estimated
// 4 x model bytes + 64 bytes per input pixel each (about 77 MB measured for
// YOLOv8n-seg at 640 x 640). Automatic on ONNX Runtime: the same, but at
// most 4 sessions; the processors are shared out among them as threads.
// Throws std::invalid_argument for a $KX71_DETECTOR_POOL that is not a
// number from 0 to 1024.
inline constexpr std::size_t kPoolMemoryBudget = std::size_t{512} << 20;
int pool_size_for(Engine engine, std::size_t model_bytes, cv::Size input);

// The library path for the current settings: the one set with
// set_detector_engine(), else $KX71_ONNXRUNTIME, else a copy shipped with
// this program or module (beside it, or in <prefix>/lib/kx71 for a program
// in <prefix>/bin), else the place the build found it.
std::filesystem::path onnxruntime_library_path();

}  // namespace detail
}  // namespace kx71
