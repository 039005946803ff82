// A stand-in for an ONNX Runtime library too old for the API version the
// runtime asks for: it exports the entry point, names a version, and offers
// no function table.
#include <cstdint>

namespace {

struct FakeApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

const void* no_api(std::uint32_t) { return nullptr; }
const char* version() { return "0.1.0"; }

const FakeApiBase base{no_api, version};

}  // namespace

extern "C" __attribute__((visibility("default"))) const FakeApiBase* OrtGetApiBase() { return &base; }
