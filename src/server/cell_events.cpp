/*
 * Keeps the photograph and result image bytes of one check without trusting files that changed
 * under it. The constructor notes each file's state (existence, size, modification time) before
 * the check; collect, called after, keeps the photograph only when its state is unchanged and the
 * result only when its state changed.
 */
#include "server/cell_events.h"

#include <fstream>
#include <system_error>
#include <utility>

namespace kx71 {
namespace {

using FileState = CheckImageCapture::FileState;

// Any error, or a path that is not a regular file, gives the default state, which compares as
// "does not exist".
FileState state_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return {};
  FileState state{.exists = true};
  state.size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  state.modified = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  return state;
}

// The whole file, or nothing when it cannot be read or exceeds `max_bytes`.
std::vector<unsigned char> read_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // An empty file also gives nothing, since size must be above 0.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0 || static_cast<std::uint64_t>(size) > max_bytes) return {};
  in.seekg(0);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return {};
  return bytes;
}

}  // namespace

CheckImageCapture::CheckImageCapture(std::filesystem::path photo, std::filesystem::path result,
                                     std::uint64_t max_bytes)
    : photo_path_(std::move(photo)),
      result_path_(std::move(result)),
      max_bytes_(max_bytes),
      photo_before_(state_of(photo_path_)),
      result_before_(state_of(result_path_)) {}

CheckImages CheckImageCapture::collect() const noexcept {
  CheckImages images;
  try {
    // A photograph absent at the start is never read, even if one appears later.
    if (photo_before_.exists) {
      images.photo = read_bytes(photo_path_, max_bytes_);
      // Rewritten since the check began: not the picture that was checked.
      if (state_of(photo_path_) != photo_before_ || images.photo.size() != photo_before_.size) images.photo.clear();
    }
    // A result left from an earlier check and not rewritten keeps its old state and is not read.
    const FileState result_now = state_of(result_path_);
    if (result_now.exists && result_now != result_before_) images.result = read_bytes(result_path_, max_bytes_);
  } catch (...) {  // bad_alloc: keep what was read
  }
  return images;
}

}  // namespace kx71
