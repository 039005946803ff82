// The start-up steps that kx71 and its subcommands share: the working folder
// and the detector engine.
#pragma once

#include <filesystem>
#include <optional>

#include "app/cli_support.h"
#include "detector/detector.h"

namespace kx71 {

// Makes a relative --onnxruntime library path absolute, relative to where
// kx71 was started: called before any --workdir applies.
void pin_engine_library(EngineOptions& options);

// Changes to `folder` when one is given. Returns false after the line
// "kx71: cannot change to {folder}: {reason}" on standard error.
bool enter_working_folder(const std::optional<std::filesystem::path>& folder);

// Chooses the engine of the detectors loaded from now on (and loads its
// library): done before any processor is built, since the processor loads
// its models as it is constructed. Returns the engine that runs, or nullopt
// after the line "kx71: {reason}" on standard error.
std::optional<Engine> choose_detector_engine(const EngineOptions& options);

}  // namespace kx71
