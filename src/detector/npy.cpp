/*
 * Reads NumPy .npy images into doubles. parse_npy checks the fixed prefix and takes the header
 * length from it: two little-endian bytes for version 1, four for versions 2 and 3. HeaderParser
 * turns the header text into a map from key to HeaderValue, and the descr, fortran_order and shape
 * entries are taken from that map. parse_descr maps descr to a Dtype, the element count is checked
 * against int and against the payload size, and decode() converts each element, visited in C order
 * whatever the stored order. read_npy loads a whole file and hands it to parse_npy; each fault
 * goes through fail().
 */
#include "detector/npy.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "common/errors.h"

namespace kx71 {
namespace {

// Marked noreturn so that functions such as parse_descr may end in a call to it with no return
// statement; the file name is put before every message.
[[noreturn]] void fail(const std::string& name, const std::string& fault) {
  throw FormatError(name + ": not a usable .npy matrix: " + fault);
}

// The header is a Python dict literal such as
//   {'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }
// This parses exactly that subset: string keys; string, bool or tuple-of-int
// values. Anything else is a format error.
struct HeaderValue {
  // Says which of the other fields carries the value; only that one is filled in.
  enum Kind { kString, kBool, kTuple } kind = kString;
  std::string text;
  bool flag = false;
  // The tuple's entries; empty for "()", which is the shape of a scalar.
  std::vector<std::uint64_t> dims;
};

// A recursive-descent parser over s_ with cursor i_. name_ is a reference, so the parser must not
// outlive the caller's string; parse_npy uses it only as a temporary.
class HeaderParser {
 public:
  HeaderParser(std::string_view s, const std::string& name) : s_(s), name_(name) {}

  // A comma followed by '}' is accepted, as in "{'a': True, }", because the loop goes back round
  // and meets the '}'; "{}" gives an empty map. After the dict only blanks may remain, which takes
  // in the newline and space padding of the format.
  std::map<std::string, HeaderValue> parse_dict() {
    std::map<std::string, HeaderValue> out;
    expect('{');
    for (;;) {
      skip_space();
      if (peek() == '}') { ++i_; break; }
      std::string key = parse_string();
      expect(':');
      HeaderValue v = parse_value();
      if (!out.emplace(key, std::move(v)).second) fail(name_, "duplicate header key '" + key + "'");
      skip_space();
      if (peek() == ',') { ++i_; continue; }
      expect('}');
      break;
    }
    skip_space();
    if (i_ != s_.size()) fail(name_, "trailing characters after the header dictionary");
    return out;
  }

 private:
  // Yields '\0' past the end, and no rule of the parser expects that character, so running off the
  // header is reported as malformed and never reads past s_.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  void expect(char c) {
    skip_space();
    if (peek() != c) fail(name_, std::string("malformed header: expected '") + c + "'");
    ++i_;
  }
  // Either quote may open a string, which then ends at the first matching quote; the other quote
  // may appear inside, as in "it's".
  std::string parse_string() {
    skip_space();
    char q = peek();
    if (q != '\'' && q != '"') fail(name_, "malformed header: expected a quoted string");
    ++i_;
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] != q) {
      if (s_[i_] == '\\') fail(name_, "malformed header: escapes are not supported");
      ++i_;
    }
    if (i_ >= s_.size()) fail(name_, "malformed header: unterminated string");
    std::string out(s_.substr(start, i_ - start));
    ++i_;
    return out;
  }
  // True and False are matched by prefix only. In "Truex" the 'x' is left behind, and parse_dict
  // then rejects it at its next expect. "(2 3)" fails because ')' is expected after 2, while
  // "(3,)" and "()" both parse.
  HeaderValue parse_value() {
    skip_space();
    HeaderValue v;
    char c = peek();
    if (c == '\'' || c == '"') {
      v.kind = HeaderValue::kString;
      v.text = parse_string();
    } else if (s_.substr(i_, 4) == "True") {
      v.kind = HeaderValue::kBool; v.flag = true; i_ += 4;
    } else if (s_.substr(i_, 5) == "False") {
      v.kind = HeaderValue::kBool; v.flag = false; i_ += 5;
    } else if (c == '(') {
      v.kind = HeaderValue::kTuple;
      ++i_;
      for (;;) {
        skip_space();
        if (peek() == ')') { ++i_; break; }
        v.dims.push_back(parse_uint());
        skip_space();
        if (peek() == ',') { ++i_; continue; }
        expect(')');
        break;
      }
    } else if (c == '[') {
      fail(name_, "structured arrays are not supported");
    } else {
      fail(name_, "malformed header: unexpected value");
    }
    return v;
  }
  std::uint64_t parse_uint() {
    skip_space();
    if (peek() < '0' || peek() > '9') fail(name_, "malformed header: shape must hold non-negative integers");
    std::uint64_t v = 0;
    while (peek() >= '0' && peek() <= '9') {
      unsigned d = static_cast<unsigned>(peek() - '0');
      // The test v > (max - d) / 10 holds exactly when v * 10 + d would exceed the uint64 maximum,
      // so the value is refused before it can wrap.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fail(name_, "shape dimension too large");
      v = v * 10 + d;
      ++i_;
    }
    if (peek() == 'L') ++i_;  // Python 2 long suffix, written by very old numpy
    return v;
  }

  // A view of the caller's buffer; it does not own the characters.
  std::string_view s_;
  const std::string& name_;
  size_t i_ = 0;
};

// The element families that decode() handles. This is separate from HeaderValue::Kind.
enum class Kind { kBool, kInt, kUInt, kFloat };

struct Dtype {
  Kind kind;
  unsigned size;   // bytes per element
  bool big_endian; // byte order of the stored elements
};

// descr has the form order, type code, byte count, for example "<i2" (little-endian 2-byte int) or
// ">f4". The count must be a single digit from 1 to 8, so "<f16" is refused. '|' and '=' take the
// machine's own order.
Dtype parse_descr(const std::string& d, const std::string& name) {
  // This runs before the length check so that the two-character "|O" gets the object message and
  // not the generic one.
  if (d.size() >= 2 && d[1] == 'O') fail(name, "object arrays are not accepted");
  if (d.size() < 3) fail(name, "unsupported dtype '" + d + "'");
  char order = d[0];
  bool big;
  if (order == '<') big = false;
  else if (order == '>') big = true;
  else if (order == '|' || order == '=') big = (std::endian::native == std::endian::big);
  else fail(name, "unsupported dtype '" + d + "'");
  char code = d[1];
  std::string digits = d.substr(2);
  if (digits.size() != 1 || digits[0] < '1' || digits[0] > '8') fail(name, "unsupported dtype '" + d + "'");
  unsigned size = static_cast<unsigned>(digits[0] - '0');
  switch (code) {
    case 'b':
      if (size == 1) return {.kind = Kind::kBool, .size = 1, .big_endian = big};
      break;
    case 'i':
      if (size == 1 || size == 2 || size == 4 || size == 8)
        return {.kind = Kind::kInt, .size = size, .big_endian = big};
      break;
    case 'u':
      if (size == 1 || size == 2 || size == 4 || size == 8)
        return {.kind = Kind::kUInt, .size = size, .big_endian = big};
      break;
    case 'f':
      if (size == 2 || size == 4 || size == 8) return {.kind = Kind::kFloat, .size = size, .big_endian = big};
      break;
    case 'O':
      fail(name, "object arrays are not accepted");
    default:
      break;
  }
  fail(name, "unsupported dtype '" + d + "'");
}

// Decodes IEEE binary16 (1 sign, 5 exponent, 10 mantissa bits). Subnormals are mant * 2^-24. For
// normal values (1024 + mant) * 2^(exp - 25) equals (1 + mant/1024) * 2^(exp - 15). For example,
// 0x3C00 gives exp 15 and mant 0, so 1024 * 2^-10 = 1.0.
double half_to_double(std::uint16_t h) {
  int sign = (h >> 15) & 1;
  int exp = (h >> 10) & 0x1f;
  int mant = h & 0x3ff;
  double v;
  if (exp == 0) v = std::ldexp(static_cast<double>(mant), -24);
  else if (exp == 31) v = mant ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else v = std::ldexp(static_cast<double>(mant | 0x400), exp - 25);
  return sign ? -v : v;
}

// Reverses the bytes of big-endian elements so that b is always little-endian, then assembles them
// into u. t.size is at most 8 by parse_descr, which is what b holds.
double decode(const unsigned char* p, const Dtype& t) {
  unsigned char b[8];
  for (unsigned k = 0; k < t.size; ++k) b[k] = t.big_endian ? p[t.size - 1 - k] : p[k];
  // b now holds the value little-endian.
  std::uint64_t u = 0;
  for (unsigned k = 0; k < t.size; ++k) u |= static_cast<std::uint64_t>(b[k]) << (8 * k);
  switch (t.kind) {
    case Kind::kBool: return u != 0 ? 1.0 : 0.0;
    case Kind::kUInt: return static_cast<double>(u);
    case Kind::kInt: {
      // Sign-extends narrower ints. For example, the 2-byte value 0xFFFF has bit 15 set, so every
      // bit above 16 is set too and the result is -1.
      if (t.size < 8 && (u >> (8 * t.size - 1)) & 1) u |= ~std::uint64_t{0} << (8 * t.size);
      return static_cast<double>(static_cast<std::int64_t>(u));
    }
    case Kind::kFloat:
      if (t.size == 2) return half_to_double(static_cast<std::uint16_t>(u));
      if (t.size == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(u)));
      return std::bit_cast<double>(u);
  }
  return 0.0;
}

}  // namespace

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string out = "(";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k > 0) out += ", ";
    out += std::to_string(shape[k]);
  }
  // Writes a one-element tuple with a trailing comma, as Python does, so {3} gives "(3,)".
  return out + (shape.size() == 1 ? ",)" : ")");
}

NpyArray parse_npy(std::span<const unsigned char> data, const std::string& name) {
  static const unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  // Ten bytes is the smallest prefix: six of magic, two of version and two of length.
  if (data.size() < 10) fail(name, "file too short for an .npy header");
  if (std::memcmp(data.data(), kMagic, 6) != 0) fail(name, "bad magic (not an .npy file)");
  // The minor version data[7] appears only in the error message.
  unsigned major = data[6];
  size_t header_len;
  size_t header_start;
  if (major == 1) {
    header_len = data[8] | (static_cast<size_t>(data[9]) << 8);
    header_start = 10;
  } else if (major == 2 || major == 3) {
    if (data.size() < 12) fail(name, "file too short for an .npy header");
    header_len = data[8] | (static_cast<size_t>(data[9]) << 8) | (static_cast<size_t>(data[10]) << 16) |
                 (static_cast<size_t>(data[11]) << 24);
    header_start = 12;
  } else {
    fail(name, "unsupported format version " + std::to_string(major) + "." + std::to_string(data[7]));
  }
  // Written as a subtraction so that header_start + header_len cannot overflow; data.size() >=
  // header_start is already known.
  if (header_len > data.size() - header_start) fail(name, "truncated header");
  std::string_view header(reinterpret_cast<const char*>(data.data() + header_start), header_len);
  // The header ends with a newline and is padded with spaces; both are blanks to the parser.
  auto dict = HeaderParser(header, name).parse_dict();

  // Returns a reference into dict, which lives to the end of parse_npy; a missing key or a value
  // of the wrong kind fails.
  auto field = [&](const char* key, HeaderValue::Kind kind) -> const HeaderValue& {
    auto it = dict.find(key);
    if (it == dict.end()) fail(name, std::string("header lacks '") + key + "'");
    if (it->second.kind != kind) fail(name, std::string("header field '") + key + "' has the wrong type");
    return it->second;
  };
  Dtype type = parse_descr(field("descr", HeaderValue::kString).text, name);
  bool fortran = field("fortran_order", HeaderValue::kBool).flag;
  const auto& shape = field("shape", HeaderValue::kTuple).dims;
  // Element count, refused beyond int so that the values fit one matrix row.
  const std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  // Starting at 1 gives a scalar "()" one element, and any zero dimension makes the count 0.
  std::uint64_t count = 1;
  for (std::uint64_t d : shape) {
    if (d > kMaxCount) fail(name, "shape " + shape_text(shape) + " too large");
    count *= d;  // both factors <= 2^31 - 1 here: no overflow
    if (count > kMaxCount) fail(name, "shape " + shape_text(shape) + " too large");
  }
  // This cannot wrap because of the truncation check above.
  size_t payload = data.size() - header_start - header_len;
  // The payload must be exactly count * size bytes, so trailing bytes are refused too. For
  // example, shape (2, 3) with "<f8" needs 48.
  if (count > payload / type.size || count * type.size != payload) {
    fail(name, "data size " + std::to_string(payload) + " bytes does not match shape " +
                   shape_text(shape));
  }

  NpyArray out;
  out.shape = shape;
  const int n = static_cast<int>(count);
  // A 2-D shape keeps rows x cols, even (0, 5). Any other shape becomes 1 x n, or 0 x 0 when n is
  // 0.
  const bool matrix = shape.size() == 2;
  out.values = matrix ? cv::Mat(static_cast<int>(shape[0]), static_cast<int>(shape[1]), CV_64F)
                      : cv::Mat(n > 0 ? 1 : 0, n, CV_64F);
  if (n == 0) return out;
  // Strides of the stored layout, in elements, per dimension.
  std::vector<std::uint64_t> stride(shape.size(), 1);
  if (fortran) {
    for (size_t k = 1; k < shape.size(); ++k) stride[k] = stride[k - 1] * shape[k - 1];
  } else {
    for (size_t k = shape.size(); k-- > 1;) stride[k - 1] = stride[k] * shape[k];
  }
  const unsigned char* p = data.data() + header_start + header_len;
  double* dst = out.values.ptr<double>();  // freshly allocated: continuous
  // index steps like an odometer with the last dimension fastest, so dst is filled in C order
  // while `at` follows the stored layout. For a Fortran (2, 3) array, i = 1 is index (0, 1) and
  // reads stored element 0 * 1 + 1 * 2 = 2.
  std::vector<std::uint64_t> index(shape.size(), 0);  // C-order multi-index
  for (int i = 0; i < n; ++i) {
    std::uint64_t at = 0;
    for (size_t k = 0; k < shape.size(); ++k) at += index[k] * stride[k];
    dst[i] = decode(p + at * type.size, type);
    for (size_t k = shape.size(); k-- > 0;) {
      if (++index[k] < shape[k]) break;
      index[k] = 0;
    }
  }
  return out;
}

// Reads the whole file into memory. Reaching end of file is normal; only bad() counts as a read
// error.
NpyArray read_npy(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FormatError(path.string() + ": cannot open the file for reading");
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FormatError(path.string() + ": read error");
  return parse_npy(bytes, path.string());
}

}  // namespace kx71
