// The wall clock broken down in the machine's local time zone.
#pragma once

#include <ctime>

namespace kx71::platform {

// `t` in local time; thread-safe (no shared static buffer). A time the
// platform cannot convert gives a zeroed std::tm.
std::tm local_time(std::time_t t) noexcept;

}  // namespace kx71::platform
