// The program's arguments as UTF-8.
//
// On Windows main()'s argv comes through the ANSI code page, which turns
// what it cannot spell (a Chinese folder name, say) into '?'; this reads the
// wide command line instead. On POSIX the arguments are already the bytes
// given.
#pragma once

#include <string>
#include <vector>

namespace kx71::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace kx71::platform
