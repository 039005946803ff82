// Numbers as text, the same under every C and C++ locale.
//
// printf, iostreams and std::to_string(double) follow the process's locale,
// and a host may set one with a decimal comma (a Python program calling
// locale.setlocale(LC_ALL, "de_DE.UTF-8")): the robot would then receive
// "-48,00" and its field list would break. Every number the system writes to
// a peer, the console or a file goes through these instead; none of them ever
// looks at a locale.
#pragma once

#include <string>

namespace kx71 {

// `value` in fixed-point notation with `decimals` digits after a '.',
// rounded from the exact binary value with ties to even: what "%.*f" prints
// in the C locale ("0.1235" for 0.12345 with 4, "-0.00" for -0.001 with 2,
// "inf", "nan"). `decimals` is clamped to 0..100.
std::string format_fixed(double value, int decimals);

// The shortest text that reads back as `value` ("0.1", "-1", "1e+20",
// "inf", "nan"), for values quoted in messages.
std::string format_shortest(double value);

// `value` rounded to `decimals` places and written as an integer times a
// power of ten without any decimal point: 29.5 with 3 -> "29500e-3". For
// readers that parse with the C library (strtod, atof) in whatever locale the
// process has at that moment: under a comma-decimal locale they stop at a
// '.' (or refuse the text), but read this form alike in every locale.
// Throws std::domain_error for a value that is not finite or whose scaled
// integer does not fit in 64 bits; `decimals` is clamped to 0..15.
std::string format_for_locale_reader(double value, int decimals);

}  // namespace kx71
