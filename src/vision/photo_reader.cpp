#include "vision/photo_reader.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/errors.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

const char kUnreadable[] = "无法读取或文件已损坏。";
const char kDamaged[] = "文件不完整或已损坏: ";

[[noreturn]] void refuse(const std::string& detail) { throw FormatError(detail); }

std::string kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory: return "目录";
    case fs::file_type::fifo: return "管道";
    case fs::file_type::character: return "字符设备";
    case fs::file_type::block: return "块设备";
    case fs::file_type::socket: return "套接字";
    default: return "未知类型";
  }
}

// The file's bytes, at most limits.max_file_bytes of them. Only a regular
// file is opened: a FIFO would block the check until a writer comes, a
// device like /dev/zero never ends. The size is checked before and while
// reading, since a camera may still be writing the file.
std::vector<uchar> read_bounded(const std::string& path, const PhotoLimits& limits) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) throw FileNotFoundError(kUnreadable);
  if (ec) refuse(std::string(kUnreadable) + " " + ec.message());
  if (status.type() != fs::file_type::regular) {
    refuse("不是普通文件（" + kind_of(status.type()) + "），不读取。");
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > limits.max_file_bytes) {
    refuse("文件过大: " + std::to_string(size) + " 字节，上限 " +
           std::to_string(limits.max_file_bytes) + " 字节。");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError(kUnreadable);
  std::vector<uchar> bytes;
  if (!ec) bytes.reserve(size);
  std::array<char, 1 << 16> chunk;
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + in.gcount());
    if (bytes.size() > limits.max_file_bytes) {
      refuse("文件过大: 超过上限 " + std::to_string(limits.max_file_bytes) + " 字节。");
    }
  }
  if (in.bad()) refuse(kUnreadable);
  if (bytes.empty()) refuse(std::string(kDamaged) + "文件为空。");
  return bytes;
}

void check_pixels(std::uint64_t width, std::uint64_t height, const PhotoLimits& limits) {
  if (width * height > limits.max_pixels) {
    refuse("图片过大: " + std::to_string(width) + "×" + std::to_string(height) + " 像素，上限 " +
           std::to_string(limits.max_pixels) + " 像素。");
  }
}

bool starts_with(const std::vector<uchar>& bytes, std::initializer_list<uchar> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Formats OpenCV reads but the photograph is never in; named so the refusal
// says what the file is.
const char* other_format(const std::vector<uchar>& b) {
  if (starts_with(b, {'B', 'M'})) return "BMP";
  if (starts_with(b, {'I', 'I', 42, 0}) || starts_with(b, {'M', 'M', 0, 42})) return "TIFF";
  if (b.size() >= 12 && starts_with(b, {'R', 'I', 'F', 'F'}) && std::memcmp(&b[8], "WEBP", 4) == 0)
    return "WebP";
  if (starts_with(b, {0xFF, 0x4F, 0xFF, 0x51}) ||
      starts_with(b, {0, 0, 0, 12, 'j', 'P', ' ', ' '}))
    return "JPEG 2000";
  return nullptr;
}

// ---- JPEG ----------------------------------------------------------------

// libjpeg's error manager, extended: errors jump back to the guarded call,
// warnings about damaged pixel data are counted and the first one kept.
struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  // Set by the decode once it reads the rows of a picture stored in one scan:
  // from then on a missing end marker or stray bytes before a marker cost no
  // pixel as long as they come while the last row band is read or after it.
  bool rows_of_single_scan;
  int data_warnings;
  char first_warning[JMSG_LENGTH_MAX];
  char error[JMSG_LENGTH_MAX];
};

// True when every row band but the last one has been read in full: a fault
// of the stream found now lies behind the data of all rows before it. The
// decoder still notices data that the last band lacks (its bit reader then
// warns that the data segment ended early), so such a fault alone leaves the
// pixels exactly as the intact file's.
bool in_or_past_last_row_band(const jpeg_decompress_struct& cinfo) {
  return cinfo.input_iMCU_row + 1 >= cinfo.total_iMCU_rows;
}

void on_jpeg_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  cinfo->err->format_message(cinfo, errors->error);
  std::longjmp(errors->jump, 1);
}

void on_jpeg_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  // Unknown revisions and colour-transform or ICC details are about the
  // metadata. A file that ends without its end marker, or has stray bytes
  // before it (common in camera firmware: "1 extraneous bytes before marker
  // 0xd9"), is complete when that comes at the end of the rows. Every other
  // warning means the image data is cut or damaged and the decoder filled in
  // what it lacked.
  switch (cinfo->err->msg_code) {
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
      return;
    case JWRN_EXTRANEOUS_DATA:
      // Stray bytes before a restart marker may be data the decoder lost
      // its way in; only those before the end marker are tolerated.
      if (cinfo->err->msg_parm.i[1] != JPEG_EOI) break;
      [[fallthrough]];
    case JWRN_JPEG_EOF:
      if (errors->rows_of_single_scan &&
          in_or_past_last_row_band(*reinterpret_cast<j_decompress_ptr>(cinfo))) {
        return;
      }
      break;
    default:
      break;
  }
  if (errors->data_warnings++ == 0) cinfo->err->format_message(cinfo, errors->first_warning);
}

// Runs `step` (libjpeg calls only; no object with a destructor may be alive
// in it, since an error leaves it by longjmp). False when libjpeg raised an
// error; its text is then in errors.error.
template <typename Step>
bool jpeg_guarded(JpegErrors& errors, Step&& step) {
  if (setjmp(errors.jump) != 0) return false;
  step();
  return true;
}

class JpegDecompressor {
 public:
  JpegDecompressor() {
    std::memset(&errors_, 0, sizeof errors_);
    std::memset(&cinfo_, 0, sizeof cinfo_);
    cinfo_.err = jpeg_std_error(&errors_.mgr);
    errors_.mgr.error_exit = on_jpeg_error;
    errors_.mgr.emit_message = on_jpeg_message;
    if (!jpeg_guarded(errors_, [this] { jpeg_create_decompress(&cinfo_); })) fail();
    created_ = true;
  }
  ~JpegDecompressor() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  jpeg_decompress_struct& cinfo() { return cinfo_; }

  template <typename Step>
  void run(Step&& step) {
    if (!jpeg_guarded(errors_, std::forward<Step>(step))) fail();
  }

  // Called once the header is read, before the rows are: see JpegErrors.
  void reading_rows_of_single_scan() { errors_.rows_of_single_scan = true; }

  // Refuses the picture when the decoder had to make up for missing or
  // broken data.
  void check_data_warnings() const {
    if (errors_.data_warnings > 0) refuse(std::string(kDamaged) + errors_.first_warning);
  }

 private:
  [[noreturn]] void fail() const { refuse(std::string(kDamaged) + errors_.error); }

  JpegErrors errors_;
  jpeg_decompress_struct cinfo_;
  bool created_ = false;
};

std::uint16_t get_u16(const uchar* p, bool intel) {
  return intel ? std::uint16_t(p[0] | p[1] << 8) : std::uint16_t(p[0] << 8 | p[1]);
}
std::uint32_t get_u32(const uchar* p, bool intel) {
  return intel ? std::uint32_t(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24)
               : std::uint32_t(std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}

// The EXIF orientation (1-8; 1 = as stored) found where OpenCV's JPEG reader
// looks for it: the first APP1 segment, its TIFF header six bytes in, the
// entries of the first directory in order, the first orientation tag
// (0x0112) read in full. 0 when there is none.
int exif_orientation(const jpeg_decompress_struct& cinfo) {
  jpeg_saved_marker_ptr app1 = cinfo.marker_list;
  while (app1 && app1->marker != JPEG_APP0 + 1) app1 = app1->next;
  if (!app1 || app1->data_length <= 6) return 0;
  const uchar* tiff = app1->data + 6;
  const std::size_t size = app1->data_length - 6;
  if (size < 8) return 0;
  bool intel;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    intel = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    intel = false;
  } else {
    return 0;
  }
  if (get_u16(tiff + 2, intel) != 42) return 0;
  std::size_t offset = get_u32(tiff + 4, intel);
  if (offset > size || size - offset < 2) return 0;
  const std::size_t entries = get_u16(tiff + offset, intel);
  offset += 2;
  constexpr std::size_t kEntrySize = 12;
  for (std::size_t i = 0; i < entries; ++i, offset += kEntrySize) {
    if (offset > size || size - offset < 10) return 0;
    if (get_u16(tiff + offset, intel) == 0x0112) return get_u16(tiff + offset + 8, intel);
  }
  return 0;
}

// Turns the stored picture upright as its EXIF orientation says, the way
// cv::imread does.
void apply_orientation(int orientation, cv::Mat& image) {
  switch (orientation) {
    case 2: cv::flip(image, image, 1); break;
    case 3: cv::flip(image, image, -1); break;
    case 4: cv::flip(image, image, 0); break;
    case 5: image = image.t(); break;
    case 6: image = image.t(); cv::flip(image, image, 1); break;
    case 7: image = image.t(); cv::flip(image, image, -1); break;
    case 8: image = image.t(); cv::flip(image, image, 0); break;
    default: break;  // 1 (as stored), missing or unknown
  }
}

cv::Mat decode_jpeg(const std::vector<uchar>& bytes, const PhotoLimits& limits, cv::Mat& buffer) {
  JpegDecompressor jpeg;
  jpeg_decompress_struct& cinfo = jpeg.cinfo();
  try {
    jpeg.run([&] {
      jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
      jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
      jpeg_read_header(&cinfo, TRUE);
    });
  } catch (const FormatError&) {
    // libjpeg refuses sides beyond 65500 itself; when the frame header was
    // read, say that the picture is too large rather than damaged.
    check_pixels(cinfo.image_width, cinfo.image_height, limits);
    throw;
  }
  check_pixels(cinfo.image_width, cinfo.image_height, limits);
  // Read now: finishing the decode frees the saved segments.
  const int orientation = exif_orientation(cinfo);
  if (cinfo.num_components == 4) {
    // CMYK: OpenCV's own conversion, into fresh memory (an empty result
    // cannot be mistaken for an old picture there).
    jpeg.check_data_warnings();
    cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (image.empty()) refuse(kUnreadable);
    return image;
  }
  cinfo.out_color_space = JCS_EXT_BGR;
  cinfo.out_color_components = 3;
  // A picture in several scans (progressive) is read whole before the first
  // row comes out, and a stream that ends between its scans lacks detail in
  // every row: no fault of the stream is harmless there.
  bool single_scan = false;
  jpeg.run([&] { single_scan = !jpeg_has_multiple_scans(&cinfo); });
  if (single_scan) jpeg.reading_rows_of_single_scan();
  jpeg.run([&] { jpeg_start_decompress(&cinfo); });
  if (cinfo.output_components != 3) refuse(std::string(kDamaged) + "unexpected colour layout");

  if (buffer.u && CV_XADD(&buffer.u->refcount, 0) != 1) buffer.release();
  buffer.create(int(cinfo.output_height), int(cinfo.output_width), CV_8UC3);
  cv::Mat& pixels = buffer;
  jpeg.run([&] {
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = pixels.ptr<uchar>(int(cinfo.output_scanline));
      if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    }
    // Reads on to the end marker, so data cut after the last row is seen.
    if (cinfo.output_scanline == cinfo.output_height) jpeg_finish_decompress(&cinfo);
  });
  if (cinfo.output_scanline != cinfo.output_height) {
    refuse(std::string(kDamaged) + "the decoder stopped before the last row");
  }
  jpeg.check_data_warnings();

  cv::Mat image = buffer;
  apply_orientation(orientation, image);
  return image;
}

// ---- PNG -----------------------------------------------------------------

std::uint32_t be32(const uchar* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Walks the chunks from the signature to IEND: a PNG whose last chunk is
// cut, or that ends without IEND, is incomplete. The header's size is
// checked against the limits before anything is decoded.
cv::Mat decode_png(const std::vector<uchar>& bytes, const PhotoLimits& limits) {
  constexpr std::size_t kSignature = 8, kChunkFrame = 12;  // length, type, CRC
  const std::size_t n = bytes.size();
  std::size_t at = kSignature;
  if (n < at + kChunkFrame + 13 || std::memcmp(&bytes[at + 4], "IHDR", 4) != 0 ||
      be32(&bytes[at]) != 13) {
    refuse(std::string(kDamaged) + "PNG 缺少 IHDR 头。");
  }
  check_pixels(be32(&bytes[at + 8]), be32(&bytes[at + 12]), limits);
  for (;;) {
    if (n - at < kChunkFrame) refuse(std::string(kDamaged) + "PNG 在 IEND 之前结束。");
    const std::uint64_t length = be32(&bytes[at]);
    if (length > n - at - kChunkFrame) {
      refuse(std::string(kDamaged) + "PNG 数据块超出文件末尾。");
    }
    const bool end = std::memcmp(&bytes[at + 4], "IEND", 4) == 0;
    at += kChunkFrame + length;
    if (end) break;
  }
  cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
  if (image.empty()) refuse(kUnreadable);
  return image;
}

}  // namespace

std::vector<unsigned char> read_photo_bytes(const std::string& path, const PhotoLimits& limits) {
  return read_bounded(path, limits);
}

cv::Mat decode_photograph(const std::vector<unsigned char>& bytes, const PhotoLimits& limits,
                          cv::Mat& buffer) {
  try {
    if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return decode_jpeg(bytes, limits, buffer);
    if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) {
      buffer.release();
      return decode_png(bytes, limits);
    }
    if (const char* format = other_format(bytes)) {
      refuse(std::string("不支持的图片格式 ") + format + "，只读取 JPEG 和 PNG。");
    }
    refuse(kUnreadable);
  } catch (...) {
    // A decode that failed half-way leaves a mix of two pictures in the
    // buffer; the next photograph gets fresh memory.
    buffer.release();
    throw;
  }
}

cv::Mat read_photograph(const std::string& path, const PhotoLimits& limits, cv::Mat& buffer) {
  std::vector<uchar> bytes;
  try {
    bytes = read_bounded(path, limits);
  } catch (...) {
    buffer.release();
    throw;
  }
  return decode_photograph(bytes, limits, buffer);
}

}  // namespace kx71
