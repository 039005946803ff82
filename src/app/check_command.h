// `kx71 check`: one timed vision check on a photograph, without the server.
//
// Builds a VisionProcessor from "bestlo.pt", "best.pt" and "affine_matrix.npy"
// in the working directory, runs the whole pipeline on the photograph and
// prints the processor's own lines, then a line of fifty "=" and
// "$$$ [最终统计] 整张图片处理总耗时: {elapsed} 秒 $$$" (four decimals).
// Any error is caught here: "程序启动或执行失败: {e}" is printed instead and no
// timing line follows (on standard error, a hint naming every missing cell
// file when that was the cause).
//
// With --journal the check is recorded like a master's (origin
// `command_line`), and written before the command exits.
//
// When the check gives no result (the photograph cannot be read, no
// workpiece region), the timing lines are printed as usual, then one line on
// standard error saying why, and the exit status is 1.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/cell_recording.h"

namespace CLI {
class App;
}

namespace kx71 {

struct EngineOptions;  // app/cli_support.h

struct CheckCommand {
  std::string image = "./images/20250827_165832.jpg";
  // Print the reply the master would receive as one more line ("nodata" for
  // an empty plan).
  bool print_reply = false;
  std::string result_image;  // where the annotated result goes; empty = the default
  std::optional<std::filesystem::path> workdir;  // changed to before anything is loaded
  RecordingOptions recording;  // --journal...: the check is recorded (origin command_line)
};

// Adds the "check" subcommand to `app`; its options fill `command`, and its
// --engine / --onnxruntime fill `engine` like the same options before
// "check". Returns the subcommand, which tests true after parsing when it was
// given.
CLI::App* add_check_subcommand(CLI::App& app, CheckCommand& command, EngineOptions& engine);

// Returns the process exit status: 0 after a check with a result (with or
// without defects), 1 after the failure line, after a check without a result,
// or when `workdir` cannot be entered.
// `engine` names the detector engine in the check's record.
int run_check_command(const CheckCommand& command, const std::string& engine = {});

}  // namespace kx71
