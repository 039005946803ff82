#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kx71::platform {
namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

// flock, not fcntl: an fcntl lock belongs to the process, so a second lock
// taken inside the same process would succeed, and closing any descriptor of
// the file would drop it. A flock lock belongs to the open file.
std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path, std::string_view owner,
                                              std::string* holder) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_errno("cannot open lock file", path);
  FileLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) throw_errno("cannot lock", path);
    if (holder) *holder = read_all(fd);
    return std::nullopt;
  }
  // The text is only a note for whoever is refused: a failure to write it
  // leaves the lock as good.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, owner.data(), owner.size(), 0);
  }
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing the file drops its lock
  handle_ = -1;
}

unsigned long current_process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

}  // namespace kx71::platform
