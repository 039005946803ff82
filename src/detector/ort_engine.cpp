// The ONNX Runtime engine: the library loaded at run time (never linked, so
// KX71 starts without it), one session per network instance.
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "detector/detector_engine.h"
#include "detector/error_text.h"
#include "detector/ort_api.h"
#include "platform/dynamic_library.h"

namespace kx71::detail {
namespace {

// ---- The library ----------------------------------------------------------

struct Library {
  // The file the library was opened from, handed back by load_onnxruntime.
  std::filesystem::path path;
  std::string version;
  // open_library throws instead of returning a null table, so every Library it returns has this
  // set.
  const ort::Api* api = nullptr;
  // Null after open_library; load_onnxruntime fills it through CreateEnv before storing the
  // Library.
  ort::Env* env = nullptr;  // one environment per process, as the library wants
  // The DirectML provider's entry point; null in a library built without it
  // (every one but the Windows library).
  ort::AppendDirectMlFn append_directml = nullptr;
};

// Opens `path` and fetches its function table. The handle is never closed
// once the table is fetched: the library keeps threads and thread-local
// state that must not vanish under them.
Library open_library(const std::filesystem::path& path) {
  // Shared by the filesystem checks, so an unreadable path reads as missing or as no directory
  // instead of throwing filesystem_error.
  std::error_code ec;
  if (path.empty()) throw EngineUnavailable("no ONNX Runtime library path is set");
  if (!std::filesystem::exists(path, ec))
    throw EngineUnavailable("ONNX Runtime library not found: " + quoted(path));
  // A directory passes exists() but cannot be loaded, so it is rejected here with a message that
  // names the cause.
  if (std::filesystem::is_directory(path, ec))
    throw EngineUnavailable("ONNX Runtime library " + quoted(path) + " is a directory");
  // Kept in an optional so the try block can wrap the emplace alone and turn LibraryLoadError into
  // EngineUnavailable.
  std::optional<platform::DynamicLibrary> handle;
  try {
    handle.emplace(platform::DynamicLibrary::open_or_throw(path));
  } catch (const platform::LibraryLoadError& e) {
    throw EngineUnavailable("cannot load ONNX Runtime library " + quoted(path) + ": " + e.what());
  }
  // Until the table is fetched, a failure closes the library again.
  auto fail = [&](const std::string& why) {
    // Builds the exception for the caller to throw, so every message below names the path in the
    // same form.
    return EngineUnavailable("ONNX Runtime library " + quoted(path) + " " + why);
  };
  // find_symbol yields an untyped address; the cast assumes the export has the ApiBase signature
  // declared in ort_api.h.
  auto get_base = reinterpret_cast<ort::GetApiBaseFn>(handle->find_symbol(ort::kGetApiBaseSymbol));
  if (!get_base) throw fail(std::string("does not export ") + ort::kGetApiBaseSymbol);
  const ort::ApiBase* base = get_base();
  // Both function pointers are called just below, so a base lacking either is rejected before any
  // call.
  if (!base || !base->GetApi || !base->GetVersionString)
    throw fail(std::string("returned no API base from ") + ort::kGetApiBaseSymbol);
  // Used only in messages and in the probe result; a null string becomes "?".
  const char* version = base->GetVersionString();
  // The DirectML symbol is looked up while the handle is still held; a null result is kept and
  // reported only when a session asks for DirectML.
  Library lib{.path = path,
              .version = version ? version : "?",
              .api = base->GetApi(ort::kOrtApiVersion),
              .append_directml =
                  reinterpret_cast<ort::AppendDirectMlFn>(handle->find_symbol(ort::kAppendDirectMlSymbol))};
  // GetApi returns null for a version the library does not serve.
  if (!lib.api)
    throw fail("(version " + lib.version + ") does not offer API version " +
               std::to_string(ort::kOrtApiVersion) + "; it is too old or not ONNX Runtime");
  // Reached only after every check passes; from here the pointers stored in the Library stay valid
  // for the rest of the process.
  handle->keep_loaded();
  return lib;
}

// Throws `Error` with `what` and the status message when `status` is an
// error; releases the status either way.
template <typename Error = FormatError>
void check(const ort::Api& api, ort::StatusPtr status, const std::string& what) {
  // Null is the library's success value, so most calls return here.
  if (!status) return;
  // The message comes from the status, so it is copied into `text` before ReleaseStatus.
  const char* message = api.GetErrorMessage(status);
  std::string text = what + ": " + (message ? message : "(no message)");
  api.ReleaseStatus(status);
  // Error defaults to FormatError; callers choose EngineUnavailable when the runtime cannot serve
  // at all and std::runtime_error inside forward.
  throw Error(text);
}

// The library of this process, once loaded; never unloaded (see
// open_library).
struct LoadedLibrary {
  std::mutex mutex;  // guards `library`
  // Set once by load_onnxruntime and never reset, so the reference library() returns stays valid
  // after its lock is released.
  std::optional<Library> library;
};
LoadedLibrary& loaded_library() {
  // A function-local static: constructed on first use, thread-safe, independent of static
  // initialisation order.
  static LoadedLibrary l;
  return l;
}

const Library& library() {
  LoadedLibrary& l = loaded_library();
  std::lock_guard lock(l.mutex);
  // Precondition for every engine and for check_directml: load_onnxruntime has succeeded earlier
  // in this process.
  if (!l.library) throw EngineUnavailable("the ONNX Runtime library is not loaded");
  return *l.library;
}

// ---- The engine ----------------------------------------------------------

// Adds DirectML on the first adapter to `options`. Throws EngineUnavailable
// when the library lacks the provider or the machine a DirectX 12 device.
void append_directml(const Library& lib, ort::SessionOptions* options) {
  const ort::Api& a = *lib.api;
  if (!lib.append_directml)
    throw EngineUnavailable("ONNX Runtime library " + quoted(lib.path) + " has no DirectML provider (no " +
                            ort::kAppendDirectMlSymbol + ")");
  // What the provider requires of every session it runs.
  check<EngineUnavailable>(a, a.SetSessionExecutionMode(options, ort::kExecutionSequential),
                           "ONNX Runtime sequential execution for DirectML");
  check<EngineUnavailable>(a, a.DisableMemPattern(options), "ONNX Runtime memory patterns off for DirectML");
  // Device 0 is the first adapter; the call creates the DirectX 12 device at once, so a machine
  // without one fails here rather than later.
  check<EngineUnavailable>(a, lib.append_directml(options, 0),
                           "DirectML cannot run here (it needs a DirectX 12 GPU and its driver)");
}

// Deleter holding a Release entry from the API table, so one template serves every library object
// type; null pointers are skipped.
template <typename T>
struct Releaser {
  void (*release)(T*) = nullptr;
  void operator()(T* p) const {
    if (p) release(p);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Releaser<T>>;

// One ONNX Runtime session for one model, fed a single 1x3xHxW float batch; forward reuses its
// members, so calls on one instance must not overlap.
class OrtEngine final : public ForwardEngine {
 public:
  OrtEngine(const std::string& model_bytes, cv::Size input,
            const std::vector<std::string>& output_names, int threads, bool directml, std::string label)
      : lib_(library()), api_(*lib_.api), label_(std::move(label)) {
    const ort::Api& a = api_;
    ort::SessionOptions* raw_options = nullptr;
    check<EngineUnavailable>(a, a.CreateSessionOptions(&raw_options), "ONNX Runtime session options");
    // Wrapped at once, so any later throw in the constructor still releases the options.
    const Owned<ort::SessionOptions> options(raw_options, {a.ReleaseSessionOptions});
    // These checks use the default FormatError, unlike the EngineUnavailable above.
    check(a, a.SetSessionGraphOptimizationLevel(options.get(), ort::kGraphOptimizationAll),
          "ONNX Runtime optimisation level");
    check(a, a.SetIntraOpNumThreads(options.get(), threads), "ONNX Runtime intra-op threads");
    // Must precede CreateSessionFromArray, since providers are fixed when the session is created.
    if (directml) append_directml(lib_, options.get());
    ort::Session* raw_session = nullptr;
    check(a,
          a.CreateSessionFromArray(lib_.env, model_bytes.data(), model_bytes.size(), options.get(),
                                   &raw_session),
          "ONNX Runtime cannot load model " + label_);
    // Assigned here instead of in the initialiser list because the release entry comes from the
    // table.
    session_ = Owned<ort::Session>(raw_session, {a.ReleaseSession});

    ort::MemoryInfo* raw_info = nullptr;
    // CPU memory description used by forward to wrap input blobs in place.
    check(a, a.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &raw_info),
          "ONNX Runtime memory info");
    memory_ = Owned<ort::MemoryInfo>(raw_info, {a.ReleaseMemoryInfo});

    std::size_t inputs = 0;
    check(a, a.SessionGetInputCount(session_.get(), &inputs), "ONNX Runtime input count");
    // Exactly one input is accepted, since forward always binds one name and one tensor.
    if (inputs != 1)
      throw FormatError("model " + label_ + " has " + std::to_string(inputs) +
                        " inputs in ONNX Runtime; expected one image batch");
    input_name_ = name_of(0, true);
    const std::vector<std::int64_t> dims = tensor_dims(0, true);
    // cv::Size stores width first; Size(640, 480) gives {1, 3, 480, 640}.
    const std::vector<std::int64_t> want = {1, 3, input.height, input.width};
    bool fits = dims.size() == 4;
    // A negative dimension is symbolic and accepts any value: model {-1, 3, -1, -1} fits want {1,
    // 3, 640, 640}, while {1, 1, 640, 640} fails at index 1.
    for (std::size_t i = 0; fits && i < 4; ++i) fits = dims[i] < 0 || dims[i] == want[i];
    if (!fits)
      throw FormatError("model " + label_ + " has input " + input_name_ + " of shape " +
                        dims_text(dims) + " in ONNX Runtime; expected " + dims_text(want));
    // The concrete shape is kept even when the model leaves dimensions open, since the input
    // tensor needs fixed sizes.
    input_shape_ = want;

    std::size_t outputs = 0;
    check(a, a.SessionGetOutputCount(session_.get(), &outputs), "ONNX Runtime output count");
    std::vector<std::string> session_outputs;
    for (std::size_t i = 0; i < outputs; ++i) session_outputs.push_back(name_of(i, false));
    // Only requested outputs must exist, in any order; extra model outputs are allowed and never
    // fetched.
    for (const std::string& wanted : output_names) {
      bool found = false;
      for (const std::string& have : session_outputs) found = found || have == wanted;
      if (!found)
        throw FormatError("model " + label_ + " has no output \"" + wanted + "\" in ONNX Runtime");
    }
    output_names_ = output_names;
    // These pointers refer into output_names_' strings, so output_names_ must not change after
    // this loop.
    for (const std::string& n : output_names_) output_name_ptrs_.push_back(n.c_str());
  }

  // Returns views into library memory, valid only until the next forward or the engine's
  // destruction.
  const std::vector<cv::Mat>& forward(const cv::Mat& blob) override {
    const ort::Api& a = api_;
    // The blob must hold exactly C*H*W floats in one block; for a 640x640 input that is 3*640*640
    // = 1228800 elements.
    if (blob.dims != 4 || blob.type() != CV_32F || !blob.isContinuous() ||
        blob.total() != static_cast<std::size_t>(input_shape_[1] * input_shape_[2] * input_shape_[3]))
      throw std::invalid_argument("ONNX Runtime forward of " + label_ +
                                  " needs a continuous float blob " + dims_text(input_shape_));
    ort::Value* raw_input = nullptr;
    check<std::runtime_error>(
        a,
        a.CreateTensorWithDataAsOrtValue(memory_.get(), const_cast<float*>(blob.ptr<float>()),
                                         blob.total() * sizeof(float), input_shape_.data(),
                                         input_shape_.size(), ort::kTensorElementFloat, &raw_input),
        "ONNX Runtime input tensor of " + label_);
    const Owned<ort::Value> input(raw_input, {a.ReleaseValue});

    outputs_.clear();  // views into the values released next
    values_.clear();
    // Null entries ask Run to allocate each output itself.
    std::vector<ort::Value*> raw_outputs(output_names_.size(), nullptr);
    const char* input_name = input_name_.c_str();
    const ort::Value* input_ptr = input.get();
    const ort::StatusPtr status =
        a.Run(session_.get(), nullptr, &input_name, &input_ptr, 1, output_name_ptrs_.data(),
              output_name_ptrs_.size(), raw_outputs.data());
    // Outputs are owned before the status is checked, so values Run did create are released even
    // on failure; null entries pass through Releaser untouched.
    for (ort::Value* v : raw_outputs) values_.emplace_back(v, Releaser<ort::Value>{a.ReleaseValue});
    check<std::runtime_error>(a, status, "ONNX Runtime forward of " + label_ + " failed");

    for (std::size_t i = 0; i < values_.size(); ++i) {
      ort::TensorTypeAndShapeInfo* raw_info = nullptr;
      check<std::runtime_error>(a, a.GetTensorTypeAndShape(values_[i].get(), &raw_info),
                                "ONNX Runtime output shape of " + label_);
      const Owned<ort::TensorTypeAndShapeInfo> info(raw_info, {a.ReleaseTensorTypeAndShapeInfo});
      int type = 0;
      check<std::runtime_error>(a, a.GetTensorElementType(info.get(), &type),
                                "ONNX Runtime output type of " + label_);
      if (type != ort::kTensorElementFloat)
        throw FormatError("model " + label_ + " output " + output_names_[i] +
                          " is not float (element type " + std::to_string(type) + ")");
      const std::vector<std::int64_t> dims = read_dims(info.get());
      std::vector<int> sizes;
      for (std::int64_t d : dims) {
        // A negative size or one too large for cv::Mat's int sizes is rejected.
        if (d < 0 || d > INT32_MAX)
          throw FormatError("model " + label_ + " output " + output_names_[i] + " has shape " +
                            dims_text(dims));
        sizes.push_back(static_cast<int>(d));
      }
      void* data = nullptr;
      check<std::runtime_error>(a, a.GetTensorMutableData(values_[i].get(), &data),
                                "ONNX Runtime output data of " + label_);
      // A scalar output has no dimensions; it becomes a one-element 1-D Mat, as cv::Mat needs at
      // least one dimension.
      if (sizes.empty()) sizes.push_back(1);
      // The Mat wraps the tensor memory without copying and never frees it; values_[i] owns it.
      outputs_.emplace_back(static_cast<int>(sizes.size()), sizes.data(), CV_32F, data);
    }
    return outputs_;
  }

 private:
  // Two calls: the count sizes the vector, then GetDimensions fills it; symbolic dimensions come
  // back negative.
  std::vector<std::int64_t> read_dims(const ort::TensorTypeAndShapeInfo* info) const {
    std::size_t count = 0;
    check(api_, api_.GetDimensionsCount(info, &count), "ONNX Runtime dimension count of " + label_);
    std::vector<std::int64_t> dims(count);
    check(api_, api_.GetDimensions(info, dims.data(), count), "ONNX Runtime dimensions of " + label_);
    return dims;
  }

  // The library allocates the name; it is copied into a std::string and the buffer returned
  // through AllocatorFree.
  std::string name_of(std::size_t index, bool input) const {
    const ort::Api& a = api_;
    ort::Allocator* allocator = nullptr;
    check(a, a.GetAllocatorWithDefaultOptions(&allocator), "ONNX Runtime allocator");
    char* name = nullptr;
    check(a,
          input ? a.SessionGetInputName(session_.get(), index, allocator, &name)
                : a.SessionGetOutputName(session_.get(), index, allocator, &name),
          "ONNX Runtime name of model " + label_);
    // A null name becomes an empty string.
    std::string text = name ? name : "";
    check(a, a.AllocatorFree(allocator, name), "ONNX Runtime free");
    return text;
  }

  std::vector<std::int64_t> tensor_dims(std::size_t index, bool input) const {
    const ort::Api& a = api_;
    ort::TypeInfo* raw_type = nullptr;
    check(a,
          input ? a.SessionGetInputTypeInfo(session_.get(), index, &raw_type)
                : a.SessionGetOutputTypeInfo(session_.get(), index, &raw_type),
          "ONNX Runtime type of model " + label_);
    const Owned<ort::TypeInfo> type(raw_type, {a.ReleaseTypeInfo});
    const ort::TensorTypeAndShapeInfo* tensor = nullptr;  // owned by `type`
    check(a, a.CastTypeInfoToTensorInfo(type.get(), &tensor), "ONNX Runtime tensor info of " + label_);
    // A null result means the input is not a tensor.
    if (!tensor) throw FormatError("model " + label_ + " has a non-tensor input in ONNX Runtime");
    int element = 0;
    check(a, a.GetTensorElementType(tensor, &element), "ONNX Runtime element type of " + label_);
    if (element != ort::kTensorElementFloat)
      throw FormatError("model " + label_ + " takes element type " + std::to_string(element) +
                        " as input; expected float");
    return read_dims(tensor);
  }

  // Refers into the process-wide Library, which is never unloaded.
  const Library& lib_;
  const ort::Api& api_;
  const std::string label_;
  Owned<ort::Session> session_;
  Owned<ort::MemoryInfo> memory_;
  std::string input_name_;
  // Always {1, 3, height, width} after construction.
  std::vector<std::int64_t> input_shape_;
  std::vector<std::string> output_names_;
  std::vector<const char*> output_name_ptrs_;
  std::vector<Owned<ort::Value>> values_;  // outputs of the last forward
  // Declared last so it is destroyed first, before the values_ its Mats point into.
  std::vector<cv::Mat> outputs_;           // views of values_
};

}  // namespace

// Opens the library only to read its version: no environment is created and nothing is stored,
// though the handle stays loaded.
std::string probe_onnxruntime(const std::filesystem::path& library_file) {
  return open_library(library_file).version;
}

// Loads once per process; later calls return the first library's path and version even when given
// another file.
OnnxRuntimeLibrary load_onnxruntime(const std::filesystem::path& library_file) {
  LoadedLibrary& l = loaded_library();
  std::lock_guard lock(l.mutex);
  if (!l.library) {
    Library lib = open_library(library_file);
    // The environment is created before the Library is stored, so a failing CreateEnv stores
    // nothing and a later call tries again.
    check<EngineUnavailable>(*lib.api, lib.api->CreateEnv(ort::kLoggingLevelError, "kx71", &lib.env),
                             "ONNX Runtime environment");
    l.library = std::move(lib);
  }
  return OnnxRuntimeLibrary{.path = l.library->path, .version = l.library->version};
}

// Throws EngineUnavailable when no library is loaded or DirectML cannot run, and FormatError when
// the model does not match `input` or `output_names`.
std::unique_ptr<ForwardEngine> make_onnxruntime_engine(const std::string& model_bytes,
                                                       cv::Size input,
                                                       const std::vector<std::string>& output_names,
                                                       int threads, bool directml,
                                                       const std::string& model_label) {
  return std::make_unique<OrtEngine>(model_bytes, input, output_names, threads, directml, model_label);
}

// Appends DirectML to throwaway session options, so the device test runs without any model; throws
// EngineUnavailable where DirectML cannot run.
void check_directml() {
  const Library& lib = library();
  const ort::Api& a = *lib.api;
  ort::SessionOptions* raw_options = nullptr;
  check<EngineUnavailable>(a, a.CreateSessionOptions(&raw_options), "ONNX Runtime session options");
  const Owned<ort::SessionOptions> options(raw_options, {a.ReleaseSessionOptions});
  append_directml(lib, options.get());
}

}  // namespace kx71::detail
