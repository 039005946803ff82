// The parts of an HTTP request the operator view reads itself, as plain
// text functions (no sockets): the Host header, a Range header, the query
// string, cookies, a form body. Internal to the view; tests call them
// directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kx71::view_text {

// A Host header that names this machine by a loopback name: a numeric IPv4
// address in 127.0.0.0/8 written as four decimal parts, "localhost" (any
// case) or "[::1]", each with or without ":PORT". Names that merely begin
// like one ("127.0.0.1.example", "127.evil.example") are not.
bool is_loopback_host_header(std::string_view host);

// What to send of a file of `size` bytes for a Range header.
struct RangeChoice {
  enum class Kind { kWhole, kPart, kUnsatisfiable } kind = Kind::kWhole;
  std::uint64_t first = 0;   // kPart: the first byte sent
  std::uint64_t length = 0;  // kPart: bytes sent
};

// No header, a unit other than bytes or a malformed range: the whole file
// (a server may ignore such a header). One satisfiable range ("a-b", "a-",
// "-n"): that part. Several ranges, or one that starts past the end: refused
// (416), so an answer is never larger than the file.
RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size);

// "%41+b" -> "A b"; nullopt for a broken escape.
std::optional<std::string> form_decode(std::string_view text);

// "a=1&b=x%20y" -> {a: "1", b: "x y"} (the first of repeated names wins);
// nullopt when a part cannot be decoded.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view text);

// The value of cookie `name` in a Cookie header ("a=1; kx71_view=XYZ").
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// Equal texts, in a time that depends on neither text's content.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace kx71::view_text
