// A shared library (.so / .dll) loaded at run time.
//
// Open one with DynamicLibrary::open_or_throw(); look functions up with
// find_symbol(). The library is closed when the object is destroyed, unless
// keep_loaded() was called: a library that starts threads or keeps
// thread-local state (ONNX Runtime does) must stay mapped for the life of the
// process once it has been used.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kx71::platform {

// Thrown when a library cannot be loaded; what() is the platform's own
// message text (dlerror() on POSIX; FormatMessage text and the error code on
// Windows), without the path.
class LibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DynamicLibrary {
 public:
  // Loads `path` and everything it needs, resolving all symbols now. On
  // Windows the DLLs it depends on are searched for in its own folder first.
  // Throws LibraryLoadError.
  static DynamicLibrary open_or_throw(const std::filesystem::path& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of exported function `name`, or nullptr when the library
  // does not export it.
  void* find_symbol(const char* name) const;

  // The library stays loaded after this object is gone.
  void keep_loaded() noexcept { keep_ = true; }

 private:
  explicit DynamicLibrary(void* handle) noexcept : handle_(handle) {}
  void close() noexcept;
  // Unloads `handle` (the platform's own call).
  static void release(void* handle) noexcept;

  void* handle_ = nullptr;
  bool keep_ = false;
};

// The folder of the program or shared library (.so, .pyd) this code is
// linked into, so files shipped beside it can be found whatever the working
// directory and however the program was started (found on PATH, through a
// symbolic link: the real file's folder). Empty when the platform cannot
// tell.
std::filesystem::path directory_of_this_module();

}  // namespace kx71::platform
