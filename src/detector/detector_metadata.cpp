/*
 * Reads two Python literals from text metadata: parse_names turns a dict such as {0: 'person', 1:
 * 'car'} into a class-index map, and parse_imgsz turns an integer, list or tuple into a cv::Size.
 * Both drive a LiteralReader that walks the text with one position, skipping whitespace before
 * each token and throwing FormatError with the offset and the whole text on failure. parse_names
 * lets that error escape, while parse_imgsz catches it and returns nullopt.
 */
#include "detector/detector_metadata.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "common/errors.h"

namespace kx71::detail {
namespace {

// A small recursive-descent reader over the literal; every failure names
// the position and the whole text so a bad export is easy to spot.
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : text_(text) {}

  // Every token reader calls this first, so whitespace may sit between any two tokens and, through
  // at_end(), after the last.
  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool at_end() {
    skip_space();
    return pos_ >= text_.size();
  }
  bool accept(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!accept(c)) fail(std::string("expected '") + c + "'");
  }

  // Takes an optional sign and then digits. A leading '+' is dropped before from_chars, which does
  // not accept it. A value too large for long long sets ec, so it fails too. On failure pos_ goes
  // back to the token's start, so the reported offset points there.
  long long integer() {
    skip_space();
    std::size_t start = pos_;
    if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    long long value = 0;
    std::string_view digits = text_.substr(start, pos_ - start);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      pos_ = start;
      fail("expected an integer");
    }
    return value;
  }

  // A Python str literal: 'x' or "x", with optional r/u prefix.
  std::string string() {
    skip_space();
    bool raw = false;
    // Any run of r/u letters is consumed, and the string is raw if any of them is r or R.
    while (pos_ < text_.size() && (text_[pos_] == 'r' || text_[pos_] == 'R' || text_[pos_] == 'u' ||
                                   text_[pos_] == 'U')) {
      raw = raw || text_[pos_] == 'r' || text_[pos_] == 'R';
      ++pos_;
    }
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) fail("expected a string");
    const char quote = text_[pos_++];
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated string");
      char c = text_[pos_++];
      if (c == quote) break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("unterminated string");
      char e = text_[pos_++];
      // In a raw string the backslash and the next character are kept, and an escaped quote does
      // not end it: r'a\'b' gives a\'b.
      if (raw) {
        out += '\\';
        out += e;
        continue;
      }
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        // The escaped value is a code point, not a byte: '\xe9' becomes U+00E9, written as the two
        // bytes 0xC3 0xA9.
        case 'x': append_utf8(out, hex(2)); break;
        case 'u': append_utf8(out, hex(4)); break;
        case 'U': append_utf8(out, hex(8)); break;
        default:
          out += '\\';
          out += e;
      }
    }
    return out;
  }

  // Noreturn and const, so the const append_utf8 can call it and no caller goes on after a
  // failure.
  [[noreturn]] void fail(const std::string& what) const {
    throw FormatError("cannot read the model's metadata: " + what + " at offset " +
                      std::to_string(pos_) + " in \"" + std::string(text_) + "\"");
  }

 private:
  std::uint32_t hex(int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      if (pos_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_])))
        fail("bad escape");
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos_++])));
      // The digit is lowered first, so 'A' and 'a' both give 10, and "4e2d" gives 0x4E2D.
      v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return v;
  }

  // Appends code point `cp` as UTF-8. Code points UTF-8 cannot encode
  // (beyond U+10FFFF, or UTF-16 surrogates) are refused rather than written
  // as bytes no decoder accepts.
  void append_utf8(std::string& out, std::uint32_t cp) const {
    if (cp > 0x10FFFF) fail("escape above U+10FFFF");
    if (cp >= 0xD800 && cp <= 0xDFFF) fail("escape of a UTF-16 surrogate");
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Example: U+1F600 becomes the bytes F0 9F 98 80.
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::map<int, std::string> parse_names(std::string_view text) {
  LiteralReader in(text);
  std::map<int, std::string> names;
  in.expect('{');
  // Entries up to the closing brace; a trailing comma is allowed, as in
  // Python. Whichever way the dict ends, the text after it is checked.
  while (!in.accept('}')) {
    long long key = in.integer();
    in.expect(':');
    std::string value = in.string();
    // The key must fit 0..1,000,000, which keeps the cast to int lossless. A repeated key fails
    // rather than overwriting the first.
    if (key < 0 || key > 1'000'000) in.fail("class index out of range");
    if (!names.emplace(static_cast<int>(key), std::move(value)).second)
      in.fail("class index " + std::to_string(key) + " given twice");
    // With no comma the entry must be the last one, so "{0: 'a' 1: 'b'}" fails with "expected
    // '}'". After a comma the loop's accept('}') allows a trailing comma.
    if (!in.accept(',')) {
      in.expect('}');
      break;
    }
  }
  if (!in.at_end()) in.fail("text after the closing brace");
  return names;
}

std::optional<cv::Size> parse_imgsz(std::string_view text) {
  try {
    LiteralReader in(text);
    std::vector<long long> v;
    if (in.accept('[') || in.accept('(')) {
      do {
        v.push_back(in.integer());
      } while (in.accept(','));
      if (!in.accept(']') && !in.accept(')')) return std::nullopt;
    } else {
      v.push_back(in.integer());
    }
    if (!in.at_end()) return std::nullopt;
    // A single value means a square input, so "640" gives 640x640.
    if (v.size() == 1) v.push_back(v[0]);
    // An empty list never reaches here, because integer() throws first. Three or more values, or
    // any value that is zero, negative or above 100000, give nullopt.
    if (v.size() != 2 || v[0] <= 0 || v[1] <= 0 || v[0] > 100000 || v[1] > 100000) return std::nullopt;
    // The first value is the height and the second the width: "[480, 640]" gives width 640 and
    // height 480.
    return cv::Size(static_cast<int>(v[1]), static_cast<int>(v[0]));
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

}  // namespace kx71::detail
