// The part of ONNX Runtime's C interface this runtime calls (internal).
//
// The library hands out one table of function pointers (OrtApi) through
// OrtGetApiBase()->GetApi(version). The vendor only ever appends to that
// table, so an entry keeps its position in every later library. This file
// declares the entries we call at their documented positions; every entry
// before or between them is an opaque placeholder that is never called.
// kOrtApiVersion is the lowest API version holding all of them (all belong
// to the first version of the table), so any library from 1.0 on serves.
//
// Object types are opaque; the library allocates and releases them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx71::ort {

struct Status;
struct Env;
struct Session;
struct SessionOptions;
struct Value;
struct TypeInfo;
struct TensorTypeAndShapeInfo;
struct MemoryInfo;
struct RunOptions;
struct Allocator;

inline constexpr std::uint32_t kOrtApiVersion = 1;

// Values of the library's enumerations that we pass or compare.
inline constexpr int kLoggingLevelError = 3;          // OrtLoggingLevel
inline constexpr int kGraphOptimizationAll = 99;      // GraphOptimizationLevel
inline constexpr int kArenaAllocator = 1;             // OrtAllocatorType
inline constexpr int kMemTypeDefault = 0;             // OrtMemType
inline constexpr int kTensorElementFloat = 1;         // ONNXTensorElementDataType
inline constexpr int kExecutionSequential = 0;        // ExecutionMode

// A null Status* means success; any other must be released.
using StatusPtr = Status*;

struct Api {
  void* unused_0;  // CreateStatus
  int (*GetErrorCode)(const Status* status);
  const char* (*GetErrorMessage)(const Status* status);
  StatusPtr (*CreateEnv)(int logging_level, const char* log_id, Env** out);
  void* unused_4_7[4];
  StatusPtr (*CreateSessionFromArray)(const Env* env, const void* model_data,
                                      std::size_t model_data_length,
                                      const SessionOptions* options, Session** out);
  StatusPtr (*Run)(Session* session, const RunOptions* run_options,
                   const char* const* input_names, const Value* const* inputs,
                   std::size_t input_count, const char* const* output_names,
                   std::size_t output_count, Value** outputs);
  StatusPtr (*CreateSessionOptions)(SessionOptions** out);
  void* unused_11_12[2];
  StatusPtr (*SetSessionExecutionMode)(SessionOptions* options, int mode);
  void* unused_14_16[3];
  StatusPtr (*DisableMemPattern)(SessionOptions* options);
  void* unused_18_22[5];
  StatusPtr (*SetSessionGraphOptimizationLevel)(SessionOptions* options, int level);
  StatusPtr (*SetIntraOpNumThreads)(SessionOptions* options, int threads);
  StatusPtr (*SetInterOpNumThreads)(SessionOptions* options, int threads);
  void* unused_26_29[4];
  StatusPtr (*SessionGetInputCount)(const Session* session, std::size_t* out);
  StatusPtr (*SessionGetOutputCount)(const Session* session, std::size_t* out);
  void* unused_32;
  StatusPtr (*SessionGetInputTypeInfo)(const Session* session, std::size_t index, TypeInfo** out);
  StatusPtr (*SessionGetOutputTypeInfo)(const Session* session, std::size_t index, TypeInfo** out);
  void* unused_35;
  StatusPtr (*SessionGetInputName)(const Session* session, std::size_t index, Allocator* allocator,
                                   char** out);
  StatusPtr (*SessionGetOutputName)(const Session* session, std::size_t index,
                                    Allocator* allocator, char** out);
  void* unused_38_48[11];
  StatusPtr (*CreateTensorWithDataAsOrtValue)(const MemoryInfo* info, void* data,
                                              std::size_t data_bytes, const std::int64_t* shape,
                                              std::size_t shape_len, int element_type, Value** out);
  void* unused_50;
  StatusPtr (*GetTensorMutableData)(Value* value, void** out);
  void* unused_52_54[3];
  StatusPtr (*CastTypeInfoToTensorInfo)(const TypeInfo* type_info,
                                        const TensorTypeAndShapeInfo** out);
  void* unused_56_59[4];
  StatusPtr (*GetTensorElementType)(const TensorTypeAndShapeInfo* info, int* out);
  StatusPtr (*GetDimensionsCount)(const TensorTypeAndShapeInfo* info, std::size_t* out);
  StatusPtr (*GetDimensions)(const TensorTypeAndShapeInfo* info, std::int64_t* dims,
                             std::size_t dims_len);
  void* unused_63_64[2];
  StatusPtr (*GetTensorTypeAndShape)(const Value* value, TensorTypeAndShapeInfo** out);
  void* unused_66_68[3];
  StatusPtr (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, MemoryInfo** out);
  void* unused_70_75[6];
  StatusPtr (*AllocatorFree)(Allocator* allocator, void* p);
  void* unused_77;
  StatusPtr (*GetAllocatorWithDefaultOptions)(Allocator** out);
  void* unused_79_91[13];
  void (*ReleaseEnv)(Env* env);
  void (*ReleaseStatus)(Status* status);
  void (*ReleaseMemoryInfo)(MemoryInfo* info);
  void (*ReleaseSession)(Session* session);
  void (*ReleaseValue)(Value* value);
  void* unused_97;  // ReleaseRunOptions
  void (*ReleaseTypeInfo)(TypeInfo* type_info);
  void (*ReleaseTensorTypeAndShapeInfo)(TensorTypeAndShapeInfo* info);
  void (*ReleaseSessionOptions)(SessionOptions* options);
};

// Positions in the table, checked against the documented order.
#define KX71_ORT_AT(member, index) \
  static_assert(offsetof(Api, member) == (index) * sizeof(void*), #member " out of place")
KX71_ORT_AT(GetErrorCode, 1);
KX71_ORT_AT(CreateEnv, 3);
KX71_ORT_AT(CreateSessionFromArray, 8);
KX71_ORT_AT(Run, 9);
KX71_ORT_AT(CreateSessionOptions, 10);
KX71_ORT_AT(SetSessionExecutionMode, 13);
KX71_ORT_AT(DisableMemPattern, 17);
KX71_ORT_AT(SetSessionGraphOptimizationLevel, 23);
KX71_ORT_AT(SessionGetInputCount, 30);
KX71_ORT_AT(SessionGetInputTypeInfo, 33);
KX71_ORT_AT(SessionGetInputName, 36);
KX71_ORT_AT(CreateTensorWithDataAsOrtValue, 49);
KX71_ORT_AT(GetTensorMutableData, 51);
KX71_ORT_AT(CastTypeInfoToTensorInfo, 55);
KX71_ORT_AT(GetTensorElementType, 60);
KX71_ORT_AT(GetTensorTypeAndShape, 65);
KX71_ORT_AT(CreateCpuMemoryInfo, 69);
KX71_ORT_AT(AllocatorFree, 76);
KX71_ORT_AT(GetAllocatorWithDefaultOptions, 78);
KX71_ORT_AT(ReleaseEnv, 92);
KX71_ORT_AT(ReleaseValue, 96);
KX71_ORT_AT(ReleaseTypeInfo, 98);
KX71_ORT_AT(ReleaseSessionOptions, 100);
#undef KX71_ORT_AT

// What OrtGetApiBase() returns.
struct ApiBase {
  const Api* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// The library's one exported entry point.
using GetApiBaseFn = const ApiBase* (*)();
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";

// Exported by the Windows library built with DirectML (absent elsewhere):
// adds the DirectML provider on the adapter `device_id` to a session's
// options. It makes the DirectX 12 device at once, so it fails where there
// is none. Sessions with it must run sequentially without memory patterns.
using AppendDirectMlFn = StatusPtr (*)(SessionOptions* options, int device_id);
inline constexpr const char* kAppendDirectMlSymbol = "OrtSessionOptionsAppendExecutionProvider_DML";

}  // namespace kx71::ort
