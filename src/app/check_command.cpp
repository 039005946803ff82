#include "app/check_command.h"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "common/console.h"
#include "vision/vision_processor.h"

namespace kx71 {

CLI::App* add_check_subcommand(CLI::App& app, CheckCommand& command) {
  CLI::App* check = app.add_subcommand(
      "check", "Run one timed check of a photograph (no server) and print its timing");
  check->add_option("image", command.image, "photograph to check (default ./images/20250827_165832.jpg)");
  check->add_flag("--reply", command.print_reply, "also print the reply text the master would receive");
  check->add_option("--result", command.result_image,
                    "where the annotated result image is written (default e:/images/checked.jpg)");
  check->add_option("--workdir", command.workdir,
                    "change to this directory first; models, matrix, photo and result paths resolve there")
      ->check(CLI::ExistingDirectory);
  return check;
}

int run_check_command(const CheckCommand& command) {
  if (command.workdir) {
    std::error_code ec;
    std::filesystem::current_path(*command.workdir, ec);
    if (ec) {
      say_error("kx71: cannot change to " + command.workdir->string() + ": " + ec.message());
      return 1;
    }
  }
  try {
    // Timed from before the models load, like the module's stand-alone run:
    // the figure is what an operator waits for one check from a cold start.
    const auto t_total_start = std::chrono::steady_clock::now();
    VisionProcessor processor("bestlo.pt", "best.pt", "affine_matrix.npy");
    if (!command.result_image.empty()) processor.RESULT_IMAGE_PATH = command.result_image;
    const std::string reply = processor.run_full_pipeline(command.image);
    const auto t_total_end = std::chrono::steady_clock::now();
    say(std::string(50, '='));
    say("$$$ [最终统计] 整张图片处理总耗时: " +
        fixed4(std::chrono::duration<double>(t_total_end - t_total_start).count()) + " 秒 $$$");
    if (command.print_reply) say(reply);
    return 0;
  } catch (const std::exception& e) {
    say(std::string("程序启动或执行失败: ") + e.what());
    return 1;
  }
}

}  // namespace kx71
