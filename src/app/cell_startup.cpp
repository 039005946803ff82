#include "app/cell_startup.h"

#include <string>
#include <system_error>

#include "common/console.h"

namespace kx71 {

void pin_engine_library(EngineOptions& options) {
  if (options.onnxruntime) options.onnxruntime = std::filesystem::absolute(*options.onnxruntime);
}

bool enter_working_folder(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return true;
  std::error_code ec;
  std::filesystem::current_path(*folder, ec);
  if (!ec) return true;
  say_error("kx71: cannot change to " + folder->string() + ": " + ec.message());
  return false;
}

std::optional<Engine> choose_detector_engine(const EngineOptions& options) {
  set_detector_engine(parse_engine(options.engine), options.onnxruntime.value_or(std::filesystem::path{}));
  try {
    return resolve_detector_engine();
  } catch (const EngineUnavailable& e) {
    say_error(std::string("kx71: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace kx71
