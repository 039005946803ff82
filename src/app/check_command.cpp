#include "app/check_command.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "app/cell_startup.h"
#include "app/cli_support.h"
#include "common/console.h"
#include "vision/cell_files.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

// Watches the check's console lines while it lives (they still go to standard
// output): the pipeline says "图像初步检测失败！" when the check gave no
// result, after an "错误: " line that says why.
class CheckWatch {
 public:
  CheckWatch() {
    set_console_sink([this](ConsoleStream stream, std::string_view text) {
      if (stream == ConsoleStream::out) note(text);
      return false;
    });
  }
  ~CheckWatch() { set_console_sink({}); }
  CheckWatch(const CheckWatch&) = delete;
  CheckWatch& operator=(const CheckWatch&) = delete;

  bool no_result() {
    std::lock_guard lock(mu_);
    return no_result_;
  }
  // The last "错误: " line without its prefix, empty if there was none.
  std::string last_error() {
    std::lock_guard lock(mu_);
    return last_error_;
  }

 private:
  void note(std::string_view text) {
    constexpr std::string_view kError = "错误: ";
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::lock_guard lock(mu_);
    if (text.starts_with(kError)) last_error_ = text.substr(kError.size());
    if (text == "图像初步检测失败！") no_result_ = true;
  }

  std::mutex mu_;  // the sink may be called from any thread
  bool no_result_ = false;
  std::string last_error_;
};

}  // namespace

CLI::App* add_check_subcommand(CLI::App& app, CheckCommand& command, EngineOptions& engine) {
  CLI::App* check = app.add_subcommand(
      "check", "Run one timed check of a photograph (no server) and print its timing");
  check->add_option("image", command.image, "photograph to check (default ./images/20250827_165832.jpg)");
  check->add_flag("--reply", command.print_reply,
                  "also print the reply the master would receive (\"nodata\" when there is nothing to grind)");
  check->add_option("--result", command.result_image,
                    "where the annotated result image is written (default e:/images/checked.jpg)");
  check->add_option("--workdir", command.workdir,
                    "change to this directory first; models, matrix, photo and result paths resolve there")
      ->check(CLI::ExistingDirectory);
  add_engine_options(*check, engine);
  add_journal_options(*check, command.recording);
  check->footer("Exit status: 0 after a check with a result, 1 when the set-up or the check fails "
                "or the check gives no result, 2 for a usage error.");
  return check;
}

int run_check_command(const CheckCommand& command, const std::string& engine) {
  if (!enter_working_folder(command.workdir)) return 1;
  CheckWatch watch;
  // Opened before the models load, so a journal that cannot be used is
  // said at once; destroyed last, after writing the record.
  std::optional<CellRecording> recording;
  if (command.recording.journal) recording.emplace(command.recording, nullptr, engine, "kx71 check");
  try {
    // Timed from before the models load, like the module's stand-alone run:
    // the figure is what an operator waits for one check from a cold start.
    const auto t_total_start = std::chrono::steady_clock::now();
    VisionProcessor processor(cell_files::kRegionModel, cell_files::kDefectModel, cell_files::kAffineMatrix);
    if (!command.result_image.empty()) processor.RESULT_IMAGE_PATH = command.result_image;
    const std::string reply = run_recorded_check(processor, command.image, CheckOrigin::command_line, recording ? &*recording : nullptr);
    const auto t_total_end = std::chrono::steady_clock::now();
    say(std::string(50, '='));
    say("$$$ [最终统计] 整张图片处理总耗时: " +
        fixed4(std::chrono::duration<double>(t_total_end - t_total_start).count()) + " 秒 $$$");
    if (watch.no_result()) {
      const std::string why = watch.last_error();
      say_error("kx71 check: no result, so no reply and no result image: " +
                (why.empty() ? std::string("see the check's lines above") : why));
      return 1;
    }
    if (command.print_reply) say(reply.empty() ? "nodata" : reply);
    return 0;
  } catch (const std::exception& e) {
    say(std::string("程序启动或执行失败: ") + e.what());
    std::error_code ec;
    for (const std::string& hint :
         start_failure_hints(std::current_exception(), "", 0, std::filesystem::current_path(ec))) {
      say_error(hint);
    }
    return 1;
  }
}

}  // namespace kx71
