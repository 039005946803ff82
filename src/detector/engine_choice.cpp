#include "detector/engine_choice.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <opencv2/core/cuda.hpp>
#if KX71_WITH_OPENCV_DNN
#include <opencv2/dnn.hpp>
#endif

#include "common/console.h"
#include "detector/detector_engine.h"
#include "platform/dynamic_library.h"
#include "platform/environment.h"
#include "platform/processors.h"

#ifndef KX71_ONNXRUNTIME_DEFAULT
#define KX71_ONNXRUNTIME_DEFAULT ""
#endif
#ifndef KX71_ONNXRUNTIME_FILE
#define KX71_ONNXRUNTIME_FILE "libonnxruntime.so.1"
#endif

namespace kx71 {
namespace {

// Process-wide state lives in one struct per concern, each with the mutex
// that guards it, reached through a function-local static (made on first
// use, so no order of static initialisation matters).

struct EngineSettings {
  // Guards every member below. Held while resolve_detector_engine() loads
  // the library, so the decision is made once.
  std::mutex mutex;
  Engine engine = Engine::kAuto;
  std::filesystem::path library;  // empty: $KX71_ONNXRUNTIME, else the default
  std::optional<Engine> resolved;
};
EngineSettings& engine_settings() {
  static EngineSettings s;
  return s;
}

struct PoolSetting {
  std::mutex mutex;  // guards `size`
  int size = 0;      // 0: automatic
};
PoolSetting& pool_setting() {
  static PoolSetting s;
  return s;
}

struct CudaProbe {
  // Guards `probe`, and is held while it runs, so a test's probe never
  // runs while it is being replaced.
  std::mutex mutex;
  std::function<bool()> probe;  // empty: the real query
};
CudaProbe& cuda_probe() {
  static CudaProbe p;
  return p;
}

bool real_cuda_query() {
#if KX71_WITH_OPENCV_DNN
  try {
    if (cv::cuda::getCudaEnabledDeviceCount() <= 0) return false;
    return !cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA).empty();
  } catch (const cv::Exception&) {
    return false;  // OpenCV built without CUDA support
  }
#else
  return false;  // only OpenCV DNN runs models on the GPU
#endif
}

// The library an installed program or module carries, else the build's
// default. An installed copy comes first so that a program moved away from
// its build (or a build tree gone) never falls back to OpenCV DNN silently:
// beside this module (the Python package folder, the Windows program's
// folder), then <prefix>/lib/kx71 for a program in <prefix>/bin. With
// neither there, the default, so a failure names the place a build expects.
std::filesystem::path shipped_or_default_library() {
  const std::filesystem::path here = platform::directory_of_this_module();
  if (!here.empty()) {
    const std::filesystem::path file = KX71_ONNXRUNTIME_FILE;
    for (const std::filesystem::path& shipped : {here / file, here.parent_path() / "lib" / "kx71" / file}) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(shipped, ec)) return shipped;
    }
  }
  const std::filesystem::path fallback = KX71_ONNXRUNTIME_DEFAULT;
  if (fallback.empty() || fallback.is_absolute()) return fallback;
  return here / fallback;
}

// Needs engine_settings().mutex.
std::filesystem::path library_path_locked(const EngineSettings& s) {
  if (!s.library.empty()) return s.library;
  if (const auto env = platform::environment_variable("KX71_ONNXRUNTIME"); env && !env->empty()) return *env;
  return shipped_or_default_library();
}

}  // namespace

Engine parse_engine(const std::string& name) {
  if (name == "auto") return Engine::kAuto;
  if (name == "onnxruntime") return Engine::kOnnxRuntime;
  if (name == "opencv") return Engine::kOpenCv;
  if (name == "directml") return Engine::kDirectMl;
  throw std::invalid_argument("unknown engine \"" + name + "\" (auto, onnxruntime, opencv or directml)");
}

std::string engine_name(Engine engine) {
  switch (engine) {
    case Engine::kOnnxRuntime: return "ONNX Runtime";
    case Engine::kOpenCv: return "OpenCV DNN";
    case Engine::kDirectMl: return "ONNX Runtime with DirectML";
    case Engine::kAuto: break;
  }
  return "auto";
}

void set_detector_engine(Engine engine, const std::filesystem::path& onnxruntime_library) {
  EngineSettings& s = engine_settings();
  std::lock_guard lock(s.mutex);
  s.engine = engine;
  s.library = onnxruntime_library;
  s.resolved.reset();
}

Engine resolve_detector_engine() {
  EngineSettings& s = engine_settings();
  std::lock_guard lock(s.mutex);
  if (s.resolved) return *s.resolved;
  if (s.engine == Engine::kOpenCv) {
    if (!detail::kOpenCvDnnBuilt)
      throw EngineUnavailable("OpenCV DNN is not part of this build; the models run on ONNX Runtime");
    say_error("inference engine: OpenCV DNN (chosen)");
    return *(s.resolved = Engine::kOpenCv);
  }
  if (s.engine == Engine::kDirectMl) {
    if (!detail::kDirectMlBuilt)
      throw EngineUnavailable(
          "DirectML (ONNX Runtime on a DirectX 12 GPU) runs on Windows only; here the engines are auto, "
          "onnxruntime and opencv");
    const detail::OnnxRuntimeLibrary lib = detail::load_onnxruntime(library_path_locked(s));
    detail::check_directml();
    say_error("inference engine: ONNX Runtime " + lib.version + " with DirectML from " + lib.path.string() +
              " (chosen)");
    return *(s.resolved = Engine::kDirectMl);
  }
  try {
    const detail::OnnxRuntimeLibrary lib = detail::load_onnxruntime(library_path_locked(s));
    say_error("inference engine: ONNX Runtime " + lib.version + " from " + lib.path.string() +
              (s.engine == Engine::kAuto ? " (auto: its library loads)" : " (chosen)"));
    return *(s.resolved = Engine::kOnnxRuntime);
  } catch (const EngineUnavailable& e) {
    if (s.engine == Engine::kOnnxRuntime) throw;
    if (!detail::kOpenCvDnnBuilt)
      throw EngineUnavailable(std::string(e.what()) +
                              " (and OpenCV DNN, the fallback, is not part of this build)");
    say_error(std::string("inference engine: OpenCV DNN (auto: ") + e.what() + ")");
    return *(s.resolved = Engine::kOpenCv);
  }
}

void set_detector_pool_size(int size) {
  if (size < 0)
    throw std::invalid_argument("pool size must be 0 (automatic) or positive, got " +
                                std::to_string(size));
  PoolSetting& p = pool_setting();
  std::lock_guard lock(p.mutex);
  p.size = size;
}

bool cuda_usable() {
  CudaProbe& c = cuda_probe();
  std::lock_guard lock(c.mutex);
  return c.probe ? c.probe() : real_cuda_query();
}

void set_cuda_probe(std::function<bool()> probe) {
  CudaProbe& c = cuda_probe();
  std::lock_guard lock(c.mutex);
  c.probe = std::move(probe);
}

namespace detail {

int available_processors() { return platform::available_processors(); }

int pool_size_for(Engine engine, std::size_t model_bytes, cv::Size input) {
  {
    PoolSetting& p = pool_setting();
    std::lock_guard lock(p.mutex);
    if (p.size > 0) return p.size;
  }
  if (const auto env = platform::environment_variable("KX71_DETECTOR_POOL"); env && !env->empty()) {
    char* end = nullptr;
    const long n = std::strtol(env->c_str(), &end, 10);
    if (*end != '\0' || n < 0 || n > 1024)
      throw std::invalid_argument(
          "KX71_DETECTOR_POOL must be a number of networks from 0 to 1024, got \"" + *env + "\"");
    if (n > 0) return static_cast<int>(n);
  }
  const int cores = available_processors();
  const std::size_t per_network =
      4 * model_bytes + std::size_t{64} * static_cast<std::size_t>(input.area());
  const auto fit = static_cast<int>(
      std::min<std::size_t>(kPoolMemoryBudget / std::max<std::size_t>(per_network, 1), 1024));
  const int automatic = std::min(cores, fit);
  // ONNX Runtime: a few sessions sharing the threads measured faster than
  // one with all of them (2 on 2 cores, 4 on 8); each session costs more
  // memory than an OpenCV network, so no more than 4.
  return std::max(1, engine == Engine::kOnnxRuntime ? std::min(4, automatic) : automatic);
}

std::filesystem::path onnxruntime_library_path() {
  EngineSettings& s = engine_settings();
  std::lock_guard lock(s.mutex);
  return library_path_locked(s);
}

}  // namespace detail
}  // namespace kx71
