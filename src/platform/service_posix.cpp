/*
 * Gives the POSIX side of the service calls: every service operation throws ServiceError, while
 * the program's path comes from the /proc/self/exe link and program data lives under /var/lib.
 */
#include "platform/service.h"

namespace kx71::platform {
namespace {

[[noreturn]] void windows_only() {
  throw ServiceError("services are Windows-only: on Linux run kx71 under systemd or a shell script");
}

}  // namespace

int run_service(const std::string&, const std::function<int(ServiceSession&)>&) { windows_only(); }

void install_service(const ServiceRegistration&) { windows_only(); }

void remove_service(const std::string&) { windows_only(); }

void reload_service(const std::string&) { windows_only(); }

std::filesystem::path running_program() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::filesystem::path program_data_folder() { return "/var/lib"; }

}  // namespace kx71::platform
