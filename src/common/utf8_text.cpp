#include "common/utf8_text.h"

#include <cstdio>

namespace kx71 {
namespace {

std::string hex_byte(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// What a byte allows as the start of a UTF-8 sequence: its length (0 for a
// byte that starts none) and the range of the byte after it, which excludes
// overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Utf8Lead utf8_lead(unsigned char c) {
  if (c < 0x80) return {.len = 1};
  if (c >= 0xC2 && c <= 0xDF) return {.len = 2};
  if (c >= 0xE0 && c <= 0xEF) {
    return {.len = 3, .lo = static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
            .hi = static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    return {.len = 4, .lo = static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
            .hi = static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

bool utf8_continuation_ok(const Utf8Lead& lead, size_t k, unsigned char b) {
  return k == 1 ? b >= lead.lo && b <= lead.hi : b >= 0x80 && b <= 0xBF;
}

}  // namespace

std::string decode_utf8_strict(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  auto fail = [&](size_t pos, const char* reason) -> void {
    throw DecodeError("'utf-8' codec can't decode byte " + hex_byte(s[pos]) + " in position " +
                      std::to_string(pos) + ": " + reason);
  };
  while (i < n) {
    const Utf8Lead lead = utf8_lead(s[i]);
    if (lead.len == 0) fail(i, "invalid start byte");
    for (size_t k = 1; k < lead.len; ++k) {
      if (i + k >= n) fail(i, "unexpected end of data");
      if (!utf8_continuation_ok(lead, k, s[i + k])) fail(i, "invalid continuation byte");
    }
    i += lead.len;
  }
  return std::string(bytes);
}

size_t incomplete_utf8_tail(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // The start of the last character lies at most three bytes back.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char c = s[n - back];
    if (c >= 0x80 && c <= 0xBF) continue;  // a continuation byte: look further back
    const Utf8Lead lead = utf8_lead(c);
    if (lead.len <= back) return 0;  // complete, or no start byte at all
    for (size_t k = 1; k < back; ++k) {
      if (!utf8_continuation_ok(lead, k, s[n - back + k])) return 0;
    }
    return back;
  }
  return 0;
}

}  // namespace kx71
