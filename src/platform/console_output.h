// Writing text to the process's standard output and error streams.
//
// Text is UTF-8 throughout. On POSIX it goes out as bytes. On Windows a
// stream that is a console receives it as Unicode (WriteConsoleW), so Chinese
// text reads right in cmd.exe and PowerShell whatever their code page; a
// stream redirected to a file or pipe receives the UTF-8 bytes unchanged.
#pragma once

#include <string_view>

namespace kx71::platform {

enum class StdStream { out, err };

// Writes all of `utf8` with as few system calls as the platform allows (one
// for a line of ordinary length), so a line reaches a pipe or log whole.
// Retries interrupted and short writes; a stream that is gone is ignored.
// Callers serialise their own lines; this adds no lock.
void write_std_stream(StdStream stream, std::string_view utf8) noexcept;

// True when `stream` goes to a terminal (a console window on Windows), not
// to a file or pipe: where a progress bar redrawn in place makes sense.
bool is_terminal(StdStream stream) noexcept;

// Sets the console's code pages to UTF-8 where the platform has them
// (Windows), for text that other code writes through the C runtime. Call
// once, early in main(). No effect on POSIX.
void use_utf8_console() noexcept;

}  // namespace kx71::platform
