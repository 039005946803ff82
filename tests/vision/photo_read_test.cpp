// Reading the photograph: pixels exactly as cv::imread gives them, refusal of
// cut, damaged, oversized and non-file input, and no trace of an earlier
// photograph after a failed read.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "check_support.h"
#include "common/console.h"
#include "common/errors.h"
#include "support/demo_cell.h"
#include "vision/photo_reader.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uchar>;

// Built from a build-time macro, so the test reads the demo photograph from the source tree.
const fs::path kDemoPhoto = fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg";

// Reads the whole file. A missing or unreadable file gives an empty vector, because the stream
// then yields no characters.
Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates, so a shorter case written to a reused path leaves none of a longer earlier one
// behind.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A failed encode is recorded as a test failure, and the empty byte vector is still returned.
Bytes encode(const std::string& ext, const cv::Mat& image, const std::vector<int>& params = {}) {
  Bytes bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes, params)) << ext;
  return bytes;
}

// randu's upper bound is exclusive, giving values 0 to 255, and the blur then smooths them.
cv::Mat noise(cv::Size size, int type = CV_8UC3) {
  cv::Mat m(size, type);
  cv::randu(m, 0, 256);
  cv::GaussianBlur(m, m, {5, 5}, 0);  // something a camera could see
  return m;
}

// n must not exceed the vector's size.
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The JPEG with an EXIF segment right after SOI that gives `orientation`,
// in Motorola or Intel byte order.
Bytes with_orientation(const Bytes& jpeg, int orientation, bool intel) {
  // Writes a 16-bit value in the chosen byte order. For example, 0x0112 becomes {0x12, 0x01} in
  // Intel order and {0x01, 0x12} in Motorola order.
  const auto u16 = [intel](int v) {
    return intel ? Bytes{uchar(v), uchar(v >> 8)} : Bytes{uchar(v >> 8), uchar(v)};
  };
  // The TIFF header holds the byte-order mark, the number 42, and a 4-byte offset of 8 to the
  // first directory, which follows immediately.
  Bytes tiff = intel ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
  tiff = concat(tiff, u16(42));
  tiff = concat(tiff, intel ? Bytes{8, 0, 0, 0} : Bytes{0, 0, 0, 8});  // first directory
  tiff = concat(tiff, u16(1));                                         // one entry
  tiff = concat(tiff, u16(0x0112));                                    // orientation
  tiff = concat(tiff, u16(3));                                         // SHORT
  tiff = concat(tiff, intel ? Bytes{1, 0, 0, 0} : Bytes{0, 0, 0, 1});  // count
  // The SHORT value fills the first two bytes of the 4-byte value field, and the rest is zero
  // padding.
  tiff = concat(tiff, concat(u16(orientation), Bytes{0, 0}));
  tiff = concat(tiff, Bytes{0, 0, 0, 0});  // no next directory
  const Bytes exif = concat(Bytes{'E', 'x', 'i', 'f', 0, 0}, tiff);
  // A JPEG segment length counts its own two bytes plus the payload, not the marker. Here the TIFF
  // part is 26 bytes and the EXIF payload 32, so the length is 34.
  const std::size_t length = exif.size() + 2;
  Bytes out = {0xFF, 0xD8, 0xFF, 0xE1, uchar(length >> 8), uchar(length)};
  out = concat(out, exif);
  // The original SOI is dropped because a new one was written at the front.
  return concat(out, Bytes(jpeg.begin() + 2, jpeg.end()));
}

// The JPEG with the size in its frame header replaced.
Bytes with_frame_size(Bytes jpeg, int width, int height) {
  // Walks marker segments from just after SOI. Each segment is FF, a marker byte, and a big-endian
  // length that includes itself. The at + 9 bound keeps bytes at + 5 to at + 8 inside the vector.
  for (std::size_t at = 2; at + 9 < jpeg.size();) {
    const uchar marker = jpeg[at + 1];
    // Markers C0 to C2 are the baseline, extended and progressive frame headers. After the length
    // and a precision byte come the height (at + 5, at + 6) and the width (at + 7, at + 8), both
    // big-endian.
    if (marker >= 0xC0 && marker <= 0xC2) {
      jpeg[at + 5] = uchar(height >> 8);
      jpeg[at + 6] = uchar(height);
      jpeg[at + 7] = uchar(width >> 8);
      jpeg[at + 8] = uchar(width);
      return jpeg;
    }
    // Skips the two marker bytes plus the segment length to reach the next marker.
    at += 2 + std::size_t(jpeg[at + 2] << 8 | jpeg[at + 3]);
  }
  // Records the failure but carries on, returning the bytes unchanged.
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A unique folder per process and clock reading. It is created on construction and removed at
// scope end, with removal errors ignored.
struct TempDir {
  TempDir() {
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path = fs::temp_directory_path() /
                  ("kx71-photo-" + std::to_string(::getpid()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
};

// The detail text read_photograph refuses `path` with, or "" when it reads.
std::string refusal(const fs::path& path, const PhotoLimits& limits, cv::Mat& buffer) {
  // Any std::exception counts as a refusal. The buffer is taken by reference so the caller can
  // look at what the read left in it.
  try {
    read_photograph(path.string(), limits, buffer);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// rfind from position 0 can only match at the start, so this is a prefix test.
bool starts(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// cv::Size is width then height, so the image is 97 wide and 61 high. A rotation missed or applied
// wrongly would then show as a size mismatch.
TEST(PhotoRead, PixelsAreThoseOfImread) {
  TempDir dir;
  const cv::Mat odd = noise({97, 61});  // not square: turns change the shape
  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"baseline", encode(".jpg", odd, {cv::IMWRITE_JPEG_QUALITY, 90})},
      {"progressive", encode(".jpg", odd, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"restart markers", encode(".jpg", odd, {cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
      {"grey", encode(".jpg", noise({97, 61}, CV_8UC1))},
      {"png", encode(".png", odd)},
      {"grey png", encode(".png", noise({97, 61}, CV_8UC1))},
      {"demo photograph", file_bytes(kDemoPhoto)},
  };
  // Every orientation from 1 to 8 is built from the baseline JPEG. Even orientations use Intel
  // order and odd ones Motorola order, so both byte orders are covered. The expected pixels come
  // from cv::imread, which applies the EXIF orientation by default.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    cases.push_back({"EXIF orientation " + std::to_string(orientation),
                     with_orientation(cases[0].bytes, orientation, orientation % 2 == 0)});
  }
  cv::Mat buffer;
  for (const Case& c : cases) {
    const fs::path path = dir.path / "photo";
    write_bytes(path, c.bytes);
    const cv::Mat want = cv::imread(path.string());
    ASSERT_FALSE(want.empty()) << c.name;
    // Default limits are used, and one buffer is reused across all cases.
    const cv::Mat got = read_photograph(path.string(), {}, buffer);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    ASSERT_EQ(got.type(), CV_8UC3) << c.name;
    // A NORM_INF of 0 means every channel of every pixel is identical.
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << c.name;
  }
}

TEST(PhotoRead, CutDamagedAndOversizedPicturesAreRefused) {
  TempDir dir;
  const Bytes jpeg = encode(".jpg", noise({640, 480}), {cv::IMWRITE_JPEG_QUALITY, 95});
  const Bytes progressive = encode(".jpg", noise({640, 480}), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const Bytes png = encode(".png", noise({320, 240}));
  const std::string damaged = "文件不完整或已损坏: ";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string detail;  // beginning of the refusal's text
  };
  // Each detail is only a prefix. Cases expecting just the damaged prefix check the category of
  // the refusal, not the decoder's message. The 30000 × 30000 case is 900000000 pixels against the
  // 64000000 limit quoted in the text.
  const Case kCases[] = {
      {"text", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'}, "无法读取或文件已损坏。"},
      {"empty file", Bytes{}, damaged + "文件为空。"},
      {"JPEG header alone", head(jpeg, 600), damaged},
      {"SOI and zeros", concat(Bytes{0xFF, 0xD8, 0xFF}, Bytes(100, 0)), damaged},
      {"JPEG cut mid-scan", head(jpeg, jpeg.size() / 2), damaged + "Premature end of JPEG file"},
      {"JPEG cut inside its last row band", head(jpeg, jpeg.size() - 64),
       damaged + "Corrupt JPEG data: premature end of data segment"},
      {"progressive JPEG without its end marker (a missing scan looks the same)",
       head(progressive, progressive.size() - 2), damaged + "Premature end of JPEG file"},
      {"JPEG cut and closed with an end marker",
       concat(head(jpeg, jpeg.size() / 2), Bytes{0xFF, 0xD9}), damaged + "Corrupt JPEG data"},
      {"JPEG claiming 30000x30000", with_frame_size(jpeg, 30000, 30000),
       "图片过大: 30000×30000 像素，上限 64000000 像素。"},
      {"JPEG claiming 65535x65535", with_frame_size(jpeg, 65535, 65535),
       "图片过大: 65535×65535 像素"},
      {"PNG cut", head(png, png.size() / 2), damaged},
      {"PNG without IEND", head(png, png.size() - 12), damaged},
      {"PNG header alone", head(png, 33), damaged},
      {"BMP", encode(".bmp", noise({64, 48})), "不支持的图片格式 BMP"},
  };
  for (const Case& c : kCases) {
    const fs::path path = dir.path / "photo.jpg";
    write_bytes(path, c.bytes);
    // Pre-filled pixels stand for an earlier photograph. Every refusal must leave the buffer
    // empty, not holding these pixels.
    cv::Mat buffer(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));  // an earlier photograph
    const std::string why = refusal(path, {}, buffer);
    EXPECT_TRUE(starts(why, c.detail)) << c.name << ": \"" << why << "\"";
    EXPECT_TRUE(buffer.empty()) << c.name << ": the earlier pixels survived";
  }
}

// The JPEG with `stray` bytes put before its end marker and, when
// `end_marker` is false, the marker itself taken away.
Bytes with_end(const Bytes& jpeg, const Bytes& stray, bool end_marker) {
  // Precondition: the input ends with the FF D9 end marker.
  EXPECT_TRUE(jpeg.size() > 2 && jpeg[jpeg.size() - 2] == 0xFF && jpeg.back() == 0xD9);
  // Drops the end marker, appends the stray bytes, and puts the marker back only when asked.
  Bytes out = concat(head(jpeg, jpeg.size() - 2), stray);
  return end_marker ? concat(out, Bytes{0xFF, 0xD9}) : out;
}

// Faults of the stream after the last pixel's data, as cameras write them:
// the pixels are exactly the intact file's, so the photograph is read.
TEST(PhotoRead, AJpegWhoseOnlyFaultFollowsItsPixelDataIsRead) {
  TempDir dir;
  struct Source {
    const char* name;
    Bytes jpeg;
  };
  const Source kSources[] = {
      {"baseline", encode(".jpg", noise({640, 480}), {cv::IMWRITE_JPEG_QUALITY, 95})},
      {"restart markers", encode(".jpg", noise({97, 61}), {cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
      {"grey", encode(".jpg", noise({97, 61}, CV_8UC1))},
      {"demo photograph", file_bytes(kDemoPhoto)},
  };
  struct Fault {
    const char* name;
    Bytes stray;
    bool end_marker;
  };
  const Fault kFaults[] = {
      {"no end marker", {}, false},
      {"one stray byte before the end marker", {0x00}, true},
      {"three stray bytes before the end marker", {0x12, 0x34, 0x56}, true},
      {"a stray byte and no end marker", {0x00}, false},
  };
  cv::Mat buffer;
  for (const Source& source : kSources) {
    write_bytes(dir.path / "intact.jpg", source.jpeg);
    // The clone gives intact its own pixels, independent of the buffer that later reads reuse.
    const cv::Mat intact = read_photograph((dir.path / "intact.jpg").string(), {}, buffer).clone();
    for (const Fault& fault : kFaults) {
      const std::string name = std::string(source.name) + ", " + fault.name;
      const fs::path path = dir.path / "photo.jpg";
      write_bytes(path, with_end(source.jpeg, fault.stray, fault.end_marker));
      cv::Mat got;
      // First the read must raise nothing. Then the pixels are taken from a second read and
      // compared.
      EXPECT_EQ(refusal(path, {}, buffer), "") << name;
      ASSERT_NO_THROW(got = read_photograph(path.string(), {}, buffer)) << name;
      ASSERT_EQ(got.size(), intact.size()) << name;
      EXPECT_EQ(cv::norm(got, intact, cv::NORM_INF), 0.0) << name;
    }
  }
}

TEST(PhotoRead, OnlyBoundedRegularFilesAreRead) {
  TempDir dir;
  const Bytes jpeg = encode(".jpg", noise({200, 100}));
  write_bytes(dir.path / "photo.jpg", jpeg);
  fs::create_directory(dir.path / "folder");
  // The default limits; the cases below override one field with C++20 designated initializers.
  const PhotoLimits defaults;
  struct Case {
    const char* name;
    fs::path path;
    PhotoLimits limits;
    std::string detail;  // beginning of the refusal; "" = read
  };
  // The file and pixel limits each get a pair of cases one apart. The JPEG is 200 × 100 = 20000
  // pixels, so a limit of 19999 refuses it and 20000 reads it, and likewise for the byte size.
  // Both limits are therefore inclusive.
  std::vector<Case> cases = {
      {"directory", dir.path / "folder", defaults, "不是普通文件（目录）"},
      {"missing", dir.path / "none.jpg", defaults, "无法读取或文件已损坏。"},
      {"one byte over the file limit", dir.path / "photo.jpg",
       {.max_file_bytes = jpeg.size() - 1, .max_pixels = defaults.max_pixels},
       "文件过大: " + std::to_string(jpeg.size()) + " 字节，上限 " +
           std::to_string(jpeg.size() - 1) + " 字节。"},
      {"file at the limit", dir.path / "photo.jpg",
       {.max_file_bytes = jpeg.size(), .max_pixels = defaults.max_pixels}, ""},
      {"one pixel over the limit", dir.path / "photo.jpg",
       {.max_file_bytes = defaults.max_file_bytes, .max_pixels = 200 * 100 - 1},
       "图片过大: 200×100 像素，上限 19999 像素。"},
      {"pixels at the limit", dir.path / "photo.jpg",
       {.max_file_bytes = defaults.max_file_bytes, .max_pixels = 200 * 100}, ""},
  };
#ifndef _WIN32
  // A pipe and an endless device: opening or reading either would block or
  // never end.
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading with no writer would block.
  cases.push_back({"FIFO", dir.path / "fifo", defaults, "不是普通文件（管道）"});
  // Reading /dev/zero would never reach an end of file.
  cases.push_back({"endless device", "/dev/zero", defaults, "不是普通文件（字符设备）"});
#endif
  for (const Case& c : cases) {
    cv::Mat buffer;
    // The read runs on its own thread so a blocking open cannot hang the test. The lambda captures
    // c and buffer by reference, and both outlive the future because get is called before the loop
    // iteration ends.
    auto read = std::async(std::launch::async, [&] { return refusal(c.path, c.limits, buffer); });
    // Without the 20-second wait, get alone would hang forever on a reader blocked on the FIFO.
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
#ifndef _WIN32
      // A reader blocked on the FIFO: give it a writer so the test ends.
      const int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
#endif
      ADD_FAILURE() << c.name << ": the read blocked";
    }
    // Waits for the read to finish, which the FIFO release above makes possible.
    const std::string why = read.get();
    if (c.detail.empty()) {
      EXPECT_EQ(why, "") << c.name;
    } else {
      EXPECT_TRUE(starts(why, c.detail)) << c.name << ": \"" << why << "\"";
    }
  }
}

// A processor that has checked a good photograph must not answer an
// unreadable one with anything of it: the reply is empty ("nodata" to the
// master), the read-failure line says why, and no picture is written.
TEST(PhotoRead, FailedReadAfterAGoodCheckGivesNothingOfIt) {
  // The processor is built from the demo files. The cell is the working directory while it lives.
  testing::CheckCell cell;
  VisionProcessor& p = cell.processor();
  const fs::path photo = cell.dir() / "e:/images/waitCheck.jpg";
  const fs::path checked = cell.dir() / "e:/images/checked.jpg";
  const Bytes good = file_bytes(kDemoPhoto);
  write_bytes(photo, good);
  std::string first;
  {
    ConsoleCapture console;
    // A successful first check gives the processor an earlier result that a later failed read
    // could leak.
    first = p.run_full_pipeline(photo.string());
  }
  // A reply beginning with this prefix is the successful-check reply.
  ASSERT_TRUE(starts(first, "已检测")) << first;

  const Bytes small = encode(".jpg", noise({64, 48}));
  struct Case {
    const char* name;
    Bytes bytes;
    std::string detail;
  };
  const Case kCases[] = {
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "无法读取或文件已损坏。"},
      {"JPEG cut to its header", head(good, 600), "文件不完整或已损坏: "},
      {"SOI and zeros", concat(Bytes{0xFF, 0xD8, 0xFF}, Bytes(100, 0)), "文件不完整或已损坏: "},
      {"small JPEG claiming 65535x65535", with_frame_size(small, 65535, 65535), "图片过大: "},
      {"photograph still being written", head(good, good.size() * 2 / 3), "文件不完整或已损坏: "},
  };
  for (const Case& c : kCases) {
    write_bytes(photo, c.bytes);
    // Removing the result image first means its absence afterwards shows this run wrote none.
    fs::remove(checked);
    ConsoleCapture console;
    EXPECT_EQ(p.run_full_pipeline(photo.string()), "") << c.name;
    const std::string said = console.text();
    // The console must begin with the read-failure line: the photograph's path followed by the
    // start of the refusal detail.
    const std::string line = "错误: 无法读取图片 " + photo.string() + "。详情: " + c.detail;
    EXPECT_TRUE(starts(said, line)) << c.name << ":\n" << said;
    // The check-failure line must appear as a line of its own somewhere in the output.
    EXPECT_NE(said.find("\n图像初步检测失败！\n"), std::string::npos) << c.name << ":\n" << said;
    EXPECT_FALSE(fs::exists(checked)) << c.name;
  }

  // Once the good photograph is back, the reply must equal the first one, so the failed reads
  // changed nothing the check depends on.
  write_bytes(photo, good);
  ConsoleCapture console;
  EXPECT_EQ(p.run_full_pipeline(photo.string()), first);
}

// The camera's usual stream faults cost no pixel: the check of such a
// photograph replies and draws exactly what the intact one gives.
TEST(PhotoRead, ACheckOfAPhotographWithAFaultAfterItsPixelsIsTheIntactOnes) {
  testing::CheckCell cell;
  VisionProcessor& p = cell.processor();
  const fs::path photo = cell.dir() / "e:/images/waitCheck.jpg";
  const fs::path checked = cell.dir() / "e:/images/checked.jpg";
  const Bytes good = file_bytes(kDemoPhoto);
  // Returns the reply and the result image's bytes. A run that writes no image gives empty bytes,
  // because the file was removed first.
  const auto check = [&](const Bytes& bytes) {
    write_bytes(photo, bytes);
    fs::remove(checked);
    ConsoleCapture quiet;
    return std::pair{p.run_full_pipeline(photo.string()), file_bytes(checked)};
  };
  const auto [intact_reply, intact_image] = check(good);
  ASSERT_TRUE(starts(intact_reply, "已检测")) << intact_reply;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case kCases[] = {
      {"no end marker", with_end(good, {}, false)},
      {"one stray byte before the end marker", with_end(good, {0x00}, true)},
  };
  for (const Case& c : kCases) {
    const auto [reply, image] = check(c.bytes);
    EXPECT_EQ(reply, intact_reply) << c.name;
    // The result files are compared byte for byte.
    EXPECT_TRUE(image == intact_image) << c.name << ": the result image differs";
  }
}

}  // namespace
}  // namespace kx71
