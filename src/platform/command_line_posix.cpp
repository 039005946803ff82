/*
 * Returns argv unchanged, one string per argument, as given.
 */
#include "platform/command_line.h"

namespace kx71::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace kx71::platform
