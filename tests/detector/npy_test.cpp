// The .npy reader: accepted layouts and shapes, clean refusal of bad files.
#include "detector/npy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"

namespace kx71 {
namespace {

// Builds an .npy image: magic, version, header length, the header dict padded
// to a multiple of 64 and ending in "\n", then the raw payload.
std::vector<unsigned char> npy(const std::string& dict, const std::string& payload, int major = 1) {
  // The header starts as the dict text alone; spaces and a final newline are added next so the
  // payload begins on a 64-byte boundary.
  std::string header = dict;
  // The fixed prefix is six magic bytes, two version bytes and the length field, which takes two
  // bytes in version 1 and four otherwise, giving 10 or 12.
  size_t prefix = major == 1 ? 10 : 12;
  while ((prefix + header.size() + 1) % 64 != 0) header += ' ';
  // Pads until prefix, header and newline fill a multiple of 64: with prefix 10 and a 60-character
  // dict, 57 spaces make 10 + 60 + 57 + 1 = 128.
  header += '\n';
  // The magic is followed by the major version byte and a zero minor byte.
  std::string out = "\x93NUMPY";
  out += static_cast<char>(major);
  out += '\0';
  // The header length is written little-endian, low byte first; versions 2 and 3 both take the
  // four-byte field.
  size_t n = header.size();
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  if (major != 1) {
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 24) & 0xff);
  }
  // The payload is appended as given, unchecked against the shape, so tests can build files whose
  // data is too short or too long.
  out += header + payload;
  return {out.begin(), out.end()};
}

template <typename T>
std::string raw(std::initializer_list<T> values, bool big_endian = false) {
  std::string out;
  for (T v : values) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (big_endian) std::reverse(b, b + sizeof(T));
    out.append(b, sizeof(T));
  }
  return out;
}

TEST(NpyReader, ReadsLayoutsAndTypesAsDoubles) {
  struct Case {
    const char* name;
    std::vector<unsigned char> file;
  };
  const std::string c_order = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";
  // Every case encodes the same 2 x 3 matrix, varying the version, byte order, storage order,
  // element type and key order; the Fortran case stores columns 1 4, 2 5, 3 6, which read back as
  // rows 1 2 3 and 4 5 6.
  const Case cases[] = {
      {"f8 C order v1", npy(c_order, raw<double>({1, 2, 3, 4, 5, 6}))},
      {"f8 C order v2", npy(c_order, raw<double>({1, 2, 3, 4, 5, 6}), 2)},
      {"f8 C order v3", npy(c_order, raw<double>({1, 2, 3, 4, 5, 6}), 3)},
      {"f4 big endian", npy("{'descr': '>f4', 'fortran_order': False, 'shape': (2, 3), }",
                            raw<float>({1, 2, 3, 4, 5, 6}, true))},
      {"f8 Fortran order", npy("{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }",
                               raw<double>({1, 4, 2, 5, 3, 6}))},
      {"i8", npy("{'descr': '<i8', 'fortran_order': False, 'shape': (2, 3), }",
                 raw<std::int64_t>({1, 2, 3, 4, 5, 6}))},
      {"u1", npy("{'descr': '|u1', 'fortran_order': False, 'shape': (2, 3), }",
                 raw<std::uint8_t>({1, 2, 3, 4, 5, 6}))},
      {"i2 big endian", npy("{'descr': '>i2', 'fortran_order': False, 'shape': (2, 3), }",
                            raw<std::int16_t>({1, 2, 3, 4, 5, 6}, true))},
      {"keys in another order", npy("{'shape': (2, 3), 'fortran_order': False, 'descr': '<f8'}",
                                    raw<double>({1, 2, 3, 4, 5, 6}))},
  };
  // A zero infinity norm demands exact equality, which holds because these small integers are
  // exact in every type used.
  const cv::Mat expected = (cv::Mat_<double>(2, 3) << 1, 2, 3, 4, 5, 6);
  for (const Case& c : cases) {
    const NpyArray a = parse_npy(c.file, "m.npy");
    EXPECT_EQ(a.shape, (std::vector<std::uint64_t>{2, 3})) << c.name;
    const cv::Mat& m = a.values;
    ASSERT_EQ(m.type(), CV_64F) << c.name;
    ASSERT_EQ(m.size(), expected.size()) << c.name;
    EXPECT_EQ(cv::norm(m, expected, cv::NORM_INF), 0) << c.name;
  }
}

TEST(NpyReader, KeepsSignAndPrecision) {
  const cv::Mat m = parse_npy(npy("{'descr': '<i4', 'fortran_order': False, 'shape': (1, 2), }",
                                  raw<std::int32_t>({-7, 2147483647})),
                              "m.npy")
                        .values;
  EXPECT_EQ(m.at<double>(0, 0), -7);
  // 2147483647 is the largest int32, and a double holds it exactly, so a reader that went through
  // float would fail here.
  EXPECT_EQ(m.at<double>(0, 1), 2147483647.0);
  const cv::Mat h = parse_npy(npy("{'descr': '<f2', 'fortran_order': False, 'shape': (1, 2), }",
                                  raw<std::uint16_t>({0x3C00, 0xC100})),  // 1.0, -2.5
                              "m.npy")
                        .values;
  EXPECT_EQ(h.at<double>(0, 0), 1.0);
  EXPECT_EQ(h.at<double>(0, 1), -2.5);
}

// Any plain numeric shape loads; the values come in C order whatever the
// stored order, so a caller can tell the shape and still read every value.
TEST(NpyReader, AcceptsEveryShape) {
  struct Case {
    const char* name;
    std::vector<unsigned char> file;
    std::vector<std::uint64_t> shape;
    const char* text;
    std::vector<double> values;  // C order
    // Width comes first: a 1-D array of 3 becomes one row of 3 columns, a 3-D array is flattened
    // to one row, and shape (0, 3) keeps 3 columns with 0 rows.
    cv::Size size;               // of `values`
  };
  const Case cases[] = {
      {"scalar", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (), }", raw<double>({4.5})),
       {}, "()", {4.5}, {1, 1}},
      {"1-D", npy("{'descr': '<i4', 'fortran_order': False, 'shape': (3,), }", raw<std::int32_t>({1, 2, 3})),
       {3}, "(3,)", {1, 2, 3}, {3, 1}},
      {"2 x 2", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }", raw<double>({1, 2, 3, 4})),
       {2, 2}, "(2, 2)", {1, 2, 3, 4}, {2, 2}},
      {"3-D C order",
       npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3, 1), }", raw<double>({1, 2, 3, 4, 5, 6})),
       {2, 3, 1}, "(2, 3, 1)", {1, 2, 3, 4, 5, 6}, {6, 1}},
      // Element (i, j, k) holds 6i + 2j + k and sits at i + 2j + 6k in Fortran order.
      {"3-D Fortran order",
       npy("{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3, 2), }",
           raw<double>({0, 6, 2, 8, 4, 10, 1, 7, 3, 9, 5, 11})),
       {2, 3, 2}, "(2, 3, 2)", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {12, 1}},
      {"no elements", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (0, 3), }", ""),
       {0, 3}, "(0, 3)", {}, {3, 0}},
  };
  for (const Case& c : cases) {
    const NpyArray a = parse_npy(c.file, "m.npy");
    EXPECT_EQ(a.shape, c.shape) << c.name;
    EXPECT_EQ(shape_text(a.shape), c.text) << c.name;
    ASSERT_EQ(a.values.type(), CV_64F) << c.name;
    ASSERT_EQ(a.values.size(), c.size) << c.name;
    ASSERT_EQ(a.values.total(), c.values.size()) << c.name;
    // Indexing through ptr<double>() reads the matrix as one run of values in C order, so the
    // result must be continuous.
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(a.values.ptr<double>()[i], c.values[i]) << c.name << " value " << i;
    }
  }
}

TEST(NpyReader, RefusesMalformedFilesNamingFileAndFault) {
  const std::string ok_dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";
  const std::string six = raw<double>({1, 2, 3, 4, 5, 6});
  std::vector<unsigned char> truncated = npy(ok_dict, six);
  // Cutting to 30 bytes ends the file inside the header, which is at least 64 bytes long.
  truncated.resize(30);
  std::vector<unsigned char> bad_magic = npy(ok_dict, six);
  // Overwriting a single magic byte is enough to be refused.
  bad_magic[1] = 'X';
  struct Case {
    const char* name;
    std::vector<unsigned char> file;
    const char* fault;
  };
  const Case cases[] = {
      {"empty file", {}, "too short"},
      {"truncated header", truncated, "truncated header"},
      {"wrong magic", bad_magic, "bad magic"},
      {"3-D data shorter than shape",
       npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2, 3), }", six),
       "does not match shape (2, 2, 3)"},
      {"element count beyond int",
       npy("{'descr': '|u1', 'fortran_order': False, 'shape': (65536, 65536), }", six), "too large"},
      {"object dtype", npy("{'descr': '|O', 'fortran_order': False, 'shape': (2, 3), }", six), "object"},
      {"structured dtype", npy("{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (2, 3), }", six),
       "structured"},
      {"data shorter than shape", npy(ok_dict, six.substr(0, 40)), "does not match"},
      {"data longer than shape", npy(ok_dict, six + six), "does not match"},
      {"huge shape", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (99999999999, 3), }", six),
       "too large"},
      {"missing descr", npy("{'fortran_order': False, 'shape': (2, 3), }", six), "descr"},
      {"unknown version", [&] { auto f = npy(ok_dict, six); f[6] = 9; return f; }(), "version"},
      {"garbage header", npy("not a dict", six), "malformed header"},
  };
  for (const Case& c : cases) {
    try {
      // Every refusal must be a FormatError naming the file passed here; any other exception type
      // escapes the catch and fails the test.
      parse_npy(c.file, "affine_matrix.npy");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FormatError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("affine_matrix.npy"), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.fault), std::string::npos) << c.name << ": " << what;
    }
  }
}

}  // namespace
}  // namespace kx71
