// This machine's name, as a cell names itself to the plant by default.
#pragma once

#include <string>

namespace kx71::platform {

// The host name (POSIX: gethostname; Windows: the computer's DNS host name),
// "" when the system gives none. Never throws but std::bad_alloc.
std::string host_name();

}  // namespace kx71::platform
