/*
 * Text rules for parts of a request, each a pure function over string views with no shared state.
 * They cover whether a Host header names a loopback host, which single byte range of a file a
 * Range header asks for, decoding an urlencoded sign-in form, finding one cookie, and comparing
 * secrets in a time that does not depend on where they differ. Text they cannot read gives
 * nullopt, false or the default choice.
 */
#include "operator_view/request_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/sha256.h"

namespace kx71::view_text {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// all_digits makes from_chars cover the whole text with no sign or space. Twenty digits beyond the
// uint64 range come back as out of range, so the result is nullopt.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Four decimal parts of 0..255, the first 127.
bool is_loopback_ipv4_text(std::string_view s) {
  int parts = 0;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // A part longer than three characters is refused before parsing, so "0127" fails. "127.1" ends
    // with two parts and fails, and "127.0.0.1." leaves an empty fifth part that decimal refuses.
    const auto value = part.size() <= 3 ? decimal(part) : std::nullopt;
    if (!value || *value > 255 || (parts == 0 && *value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_loopback_host_header(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // Bracketed IPv6 accepts only the exact text "[::1]", optionally followed by ":" and one to five
  // digits. The port's value is not compared with 65535.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
      if (!all_digits(port) || port.size() > 5) return false;
    }
    return name == "[::1]";
  }
  // The first colon splits name from port. So a bare "::1" leaves an empty name and a port that is
  // not all digits, and is refused. "localhost:" is refused too, because its port is empty.
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!all_digits(port) || port.size() > 5) return false;
  }
  return equals_ignoring_case(name, "localhost") || is_loopback_ipv4_text(name);
}

RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size) {
  using Kind = RangeChoice::Kind;
  // Without a header the default RangeChoice is returned, the same as for any text this function
  // does not understand.
  if (!header) return {};
  std::string_view range_text = trimmed(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (range_text.size() < kUnit.size() || !equals_ignoring_case(range_text.substr(0, kUnit.size()), kUnit)) return {};
  range_text = trimmed(range_text.substr(kUnit.size()));
  // Several ranges would be answered as a multipart body that may be many
  // times the file (ranges can repeat and overlap): one is all a viewer needs.
  if (range_text.find(',') != std::string_view::npos) return {.kind = Kind::kUnsatisfiable};
  const auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = trimmed(range_text.substr(0, dash));
  const std::string_view last_text = trimmed(range_text.substr(dash + 1));
  // For size 1000, "-200" gives first 800 and length 200. "-5000" is clamped to first 0 and length
  // 1000. "-0" is unsatisfiable.
  if (first_text.empty()) {  // "-n": the last n bytes
    const auto suffix = decimal(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {.kind = Kind::kUnsatisfiable};
    const std::uint64_t length = std::min(*suffix, size);
    return {.kind = Kind::kPart, .first = size - length, .length = length};
  }
  const auto first = decimal(first_text);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = decimal(last_text);
    if (!given || *given < *first) return {};
    last = std::min(last, *given);
  }
  if (*first >= size) return {.kind = Kind::kUnsatisfiable};
  return {.kind = Kind::kPart, .first = *first, .length = last - *first + 1};
}

std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A "%" needs two more characters, and base-16 from_chars must consume both. So a trailing
      // "%4" or "%g1" fails the whole text, while "%00" adds a NUL byte.
      if (i + 2 >= text.size()) return std::nullopt;
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Empty parts from "&&" are skipped, and a name without "=" gets an empty value. A repeated name
// keeps its first value, because emplace does not overwrite.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view part = text.substr(0, amp);
    if (!part.empty()) {
      const auto eq = part.find('=');
      const auto name = form_decode(part.substr(0, eq));
      const auto value = form_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      values.emplace(*name, *value);
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return values;
}

// Names match exactly, case included. The first matching pair wins, and its value is returned with
// no unquoting.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    const std::string_view pair = trimmed(header.substr(0, semi));
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
  // Digests have one length whatever the texts, so neither the loop's length
  // nor where the first difference lies depends on the secret.
  const std::string da = sha256_hex(a), db = sha256_hex(b);
  // Every digest byte is folded in by OR of XOR, so the result is zero only when all bytes agree.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < da.size(); ++i) difference |= static_cast<unsigned char>(da[i] ^ db[i]);
  return difference == 0;
}

}  // namespace kx71::view_text
