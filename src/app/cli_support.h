// Command-line support shared by kx71 and kx71-client: parsing with the
// usual exit statuses, --version, host names, and the operator's hints after
// a failed start-up.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace kx71 {

// Exit status of both programs for a usage error (unknown option, bad value).
inline constexpr int kUsageExitStatus = 2;

// "{program} {version}", the line --version prints.
std::string version_line(const std::string& program);

// Parses the command line. Returns nullopt when the program should go on,
// else its exit status: 0 after --help or --version (printed by the parser),
// kUsageExitStatus after a usage error (the parser's message and a pointer
// to --help on standard error), whatever the parser's own error code is.
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv);

// The inference engine options; kx71 takes them before and after `check`.
struct EngineOptions {
  std::string engine = "auto";                     // auto, onnxruntime, opencv or directml
  std::optional<std::filesystem::path> onnxruntime;  // library to load
};

// Adds --engine and --onnxruntime to `app`, filling `options`.
void add_engine_options(CLI::App& app, EngineOptions& options);

// Dotted IPv4 text for `host`: an IPv4 address as it is, a host name
// ("localhost") resolved to its first IPv4 address. Throws
// std::invalid_argument naming the host and the resolver's reason.
std::string resolve_ipv4_or_throw(const std::string& host);

// A validator for a --host option: replaces the text by resolve_ipv4_or_throw()
// of it, or fails the parse (a usage error) with its message.
CLI::Validator ipv4_host();

// The cell's set-up files (matrix, region detector, defect model, in their
// load order) that do not exist in `folder`.
std::vector<std::string> missing_cell_files(const std::filesystem::path& folder);

// What a start-up failure means for the operator and what to do: the lines
// to print after the failure line, empty when there is nothing to add.
// `cause` is the error that ended the start-up; `host` and `port` are the
// listener's settings; `folder` is where the cell's files were looked for.
// Covers missing cell files (all of them named at once, with the folder and
// --workdir), a port in use and a port below 1024 without root.
std::vector<std::string> start_failure_hints(std::exception_ptr cause, const std::string& host,
                                             int port, const std::filesystem::path& folder);

}  // namespace kx71
