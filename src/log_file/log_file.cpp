#include "log_file/log_file.h"

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "common/console.h"

namespace kx71 {

struct LogFile::Impl {
  std::shared_ptr<spdlog::logger> logger;
};

namespace {

std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

std::shared_ptr<spdlog::logger> open_logger_or_throw(const LogFileOptions& options) {
  const std::string name = utf8_text(options.path);
  const std::filesystem::path folder = options.path.parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    throw LogFileError("cannot open the log file " + name + ": the folder " + utf8_text(folder) + " does not exist");
  }
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
  try {
    // The native name: spdlog's file names are wide on Windows
    // (SPDLOG_WCHAR_FILENAMES), as non-ASCII folders need.
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        options.path.native(), static_cast<std::size_t>(options.max_bytes), options.keep);
  } catch (const spdlog::spdlog_ex& e) {
    throw LogFileError("cannot open the log file " + name + ": " + e.what());
  }
  // Not registered with spdlog's registry: this logger belongs to the
  // LogFile alone.
  auto logger = std::make_shared<spdlog::logger>("kx71", std::move(sink));
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v", spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  // A full disk must not end the server, and spdlog's own complaint would go
  // to standard error past the console, into the middle of its lines: the
  // console still carries every line.
  logger->set_error_handler([](const std::string&) {});
  return logger;
}

void write_lines(spdlog::logger& logger, ConsoleStream stream, std::string_view text) {
  const std::string_view tag = stream == ConsoleStream::out ? "out " : "err ";
  std::string line;
  for (;;) {
    const std::size_t end = text.find('\n');
    line.assign(tag);
    line.append(text.substr(0, end));
    logger.log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

LogFile::LogFile(const LogFileOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->logger = open_logger_or_throw(options);
  set_console_tap([logger = impl_->logger](ConsoleStream stream, std::string_view line) {
    try {
      write_lines(*logger, stream, line);
    } catch (...) {  // out of memory for the line: the console still has it
    }
  });
}

LogFile::~LogFile() {
  set_console_tap({});
  impl_->logger->flush();
}

}  // namespace kx71
