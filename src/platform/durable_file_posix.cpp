/*
 * Implements durable writes and whole-file reads on POSIX with raw descriptors. write_file_durably
 * creates the temporary exclusively, writes it, fsyncs and closes it, renames it and then flushes
 * the parent folder through sync_directory, so the rename itself reaches the disk. Descriptor
 * closes on every exit path, and opens, reads and writes retry on EINTR.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kx71::platform {
namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Closes the descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error shows here).
  int close_now() {
    const int rc = ::close(fd_);
    // Set to -1 even when close fails, so the destructor never closes the number again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void write_all(int fd, std::span<const unsigned char> bytes, const std::filesystem::path& path) {
  const unsigned char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_file_durably(const std::filesystem::path& temporary, const std::filesystem::path& final_path,
                        std::span<const unsigned char> bytes) {
  // With O_EXCL an existing temporary fails here, before the try, so a file this call did not
  // create is never unlinked.
  Descriptor fd(open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
  if (fd.get() < 0) throw_errno("cannot create", temporary);
  try {
    write_all(fd.get(), bytes, temporary);
    // fsync comes before the rename, so the final name never points at bytes not yet on disk.
    if (::fsync(fd.get()) != 0) throw_errno("cannot flush", temporary);
    if (fd.close_now() != 0) throw_errno("cannot close", temporary);
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) throw_errno("cannot rename to", final_path);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Runs outside the try: if it throws, the rename has already happened, final_path exists and
  // there is no temporary left to remove.
  sync_directory(final_path.parent_path());
}

void sync_directory(const std::filesystem::path& folder) {
  // A bare file name's folder is the empty path: the current folder.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  Descriptor fd(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) throw_errno("cannot open folder", dir);
  // EINVAL from fsync on the folder is let pass; any other failure throws.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) throw_errno("cannot flush folder", dir);
}

std::vector<unsigned char> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  Descriptor fd(open_retrying(path.c_str(), O_RDONLY));
  if (fd.get() < 0) throw_errno("cannot open", path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_errno("cannot examine", path);
  if (!S_ISREG(info.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a file " + path.string());
  // Checked against the size at open; a file that grows later is read only up to that size,
  // because the buffer holds st_size bytes.
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    throw std::length_error(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", path);
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace kx71::platform
