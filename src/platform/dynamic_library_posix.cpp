#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>

namespace kx71::platform {

DynamicLibrary DynamicLibrary::open_or_throw(const std::filesystem::path& path) {
  ::dlerror();  // clear a message left by an earlier call
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw LibraryLoadError(why ? why : "unknown dlopen error");
  }
  return DynamicLibrary(handle);
}

void* DynamicLibrary::find_symbol(const char* name) const { return ::dlsym(handle_, name); }

void DynamicLibrary::release(void* handle) noexcept { ::dlclose(handle); }

std::filesystem::path directory_of_this_module() {
  Dl_info info{};
  link_map* module = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&directory_of_this_module), &info,
                reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
      !info.dli_fname)
    return {};
  // For the program itself the loader gives argv[0], which is a bare name
  // when it was found on PATH and relative to a folder the program may have
  // left; the kernel knows the file.
  const bool main_program = module != nullptr && module->l_name[0] == '\0';
  std::error_code ec;
  const std::filesystem::path file =
      std::filesystem::canonical(main_program ? "/proc/self/exe" : info.dli_fname, ec);
  return ec ? std::filesystem::path() : file.parent_path();
}

}  // namespace kx71::platform
