// `kx71 check`: one timed vision check on a photograph, without the server.
//
// Builds a VisionProcessor from "bestlo.pt", "best.pt" and "affine_matrix.npy"
// in the working directory, runs the whole pipeline on the photograph and
// prints the processor's own lines, then a line of fifty "=" and
// "$$$ [最终统计] 整张图片处理总耗时: {elapsed} 秒 $$$" (four decimals).
// Any error is caught here: "程序启动或执行失败: {e}" is printed instead and no
// timing line follows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace kx71 {

struct CheckCommand {
  std::string image = "./images/20250827_165832.jpg";
  bool print_reply = false;  // print the reply text as one more line
  std::string result_image;  // where the annotated result goes; empty = the default
  std::optional<std::filesystem::path> workdir;  // changed to before anything is loaded
};

// Adds the "check" subcommand to `app`; its options fill `command`. Returns
// the subcommand, which tests true after parsing when it was given.
CLI::App* add_check_subcommand(CLI::App& app, CheckCommand& command);

// Returns the process exit status: 0 after a completed run (whatever the
// check found), 1 after the failure line (or when `workdir` cannot be
// entered).
int run_check_command(const CheckCommand& command);

}  // namespace kx71
