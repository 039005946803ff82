/*
 * Implements the shared command-line helpers: parsing that turns the parser's exceptions into exit
 * statuses, the --engine options, and IPv4 resolution behind the --host validator. It also builds
 * the operator's hints: start_failure_hints rethrows the failure to learn its type, and for a
 * missing file asks missing_cell_files which cell files the folder lacks.
 */
#include "app/cli_support.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <CLI/CLI.hpp>

#include "common/errors.h"
#include "platform/socket_ops.h"
#include "server/socket.h"
#include "vision/cell_files.h"

namespace kx71 {
namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // Puts ", " only between items, so {"a", "b", "c"} gives "a, b, c" and an empty list gives an
  // empty string.
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

// KX71_VERSION is pasted next to the literal " ", so it must expand to a string literal; "kx71"
// gives "kx71 " followed by it.
std::string version_line(const std::string& program) { return program + " " KX71_VERSION; }

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    // --help and --version come here too; exit() prints them (status 0) or
    // the error with a pointer to --help.
    return app.exit(e) == 0 ? 0 : kUsageExitStatus;
  }
}

void add_engine_options(CLI::App& app, EngineOptions& options) {
  app.add_option("--engine", options.engine,
                 "inference engine: auto (ONNX Runtime when its library loads, else OpenCV DNN), onnxruntime, opencv "
                 "or directml (Windows: ONNX Runtime on a DirectX 12 GPU)")
      ->check(CLI::IsMember({"auto", "onnxruntime", "opencv", "directml"}));
  app.add_option("--onnxruntime", options.onnxruntime,
                 "ONNX Runtime library to load (default $KX71_ONNXRUNTIME, else the one scripts/install-deps installed)");
}

std::string resolve_ipv4_or_throw(const std::string& host) {
  std::string why;
  const std::optional<uint32_t> address = platform::resolve_ipv4(host, &why);
  if (!address) throw std::invalid_argument("cannot resolve host '" + host + "' to an IPv4 address: " + why);
  return std::to_string(*address >> 24) + "." + std::to_string(*address >> 16 & 0xFF) + "." +
         std::to_string(*address >> 8 & 0xFF) + "." + std::to_string(*address & 0xFF);
}

CLI::Validator ipv4_host() {
  return CLI::Validator(
      [](std::string& text) {
        try {
          // CLI11 treats an empty return as success and any other text as the failure message; on
          // success the option's text is replaced by the dotted form.
          text = resolve_ipv4_or_throw(text);
          return std::string();
        } catch (const std::invalid_argument& e) {
          return std::string(e.what());
        }
      },
      "ADDRESS|NAME");
}

std::vector<std::string> missing_cell_files(const std::filesystem::path& folder) {
  std::vector<std::string> missing;
  for (const char* name : cell_files::kAll) {
    std::error_code ec;
    // The error_code overload keeps an unreadable path from throwing; such a file counts as
    // missing.
    if (!std::filesystem::exists(folder / name, ec)) missing.emplace_back(name);
  }
  return missing;
}

std::vector<std::string> start_failure_hints(std::exception_ptr cause, const std::string& host,
                                             int port, const std::filesystem::path& folder) {
  if (!cause) return {};
  try {
    std::rethrow_exception(cause);
  } catch (const FileNotFoundError&) {
    const std::vector<std::string> missing = missing_cell_files(folder);
    // A file-not-found error while every cell file is present gets no hint.
    if (missing.empty()) return {};
    return {"kx71: missing in " + folder.string() + ": " + joined(missing),
            "kx71: run kx71 in the cell's folder (the one holding bestlo.pt, best.pt and "
            "affine_matrix.npy) or name it with --workdir DIR"};
  } catch (const SocketError& e) {
    const std::string where = host + ":" + std::to_string(port);
    if (e.problem() == SocketProblem::kAddressInUse) {
      return {"kx71: another program already listens on " + where +
              " (another kx71?); stop it or choose a free port with --port N"};
    }
    // Access denied on a port from 1024 on gets no hint, nor does any other socket problem.
    if (e.problem() == SocketProblem::kAccessDenied && port < 1024) {
      return {"kx71: port " + std::to_string(port) +
              " is below 1024 and needs root; run as root or choose a port from 1024 on with --port N"};
    }
    if (e.problem() == SocketProblem::kAddressNotAvailable) {
      return {"kx71: " + host + " is not an address of this machine; leave --host out (all interfaces) "
              "or give one of this machine's addresses"};
    }
  } catch (...) {
  }
  return {};
}

}  // namespace kx71
