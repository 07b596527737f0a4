#include "entry/shell_module.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// Made at build time by embed_module.cmake.
extern "C" const unsigned char kiv_shell_module_start[];
extern "C" const unsigned char kiv_shell_module_end[];

namespace kiv_desktop_lib {
namespace {

kiv_core::Error load_error(const std::string& reason) {
  return kiv_core::Error("cannot load the shell: " + reason);
}

// Copies the module into a fresh memory file; returns its descriptor. The
// descriptor stays open for the life of the process: debuggers and the
// sanitizers' symbolizer read the module back through /proc/self/fd.
kiv_core::Result<int> module_file() {
  int fd = memfd_create("orvane-shell", MFD_CLOEXEC);
  if (fd < 0) return kiv_core::fail(load_error(std::strerror(errno)));
  const unsigned char* at = kiv_shell_module_start;
  while (at < kiv_shell_module_end) {
    ssize_t n = write(fd, at, static_cast<size_t>(kiv_shell_module_end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string reason = std::strerror(errno);
      close(fd);
      return kiv_core::fail(load_error(reason));
    }
    at += n;
  }
  return fd;
}

}  // namespace

kiv_core::Result<const ShellModule*> load_shell() {
  static const ShellModule* loaded = nullptr;
  if (loaded) return loaded;
  int fd = KIV_TRY(module_file());
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return kiv_core::fail(load_error(dlerror()));
  auto entry = reinterpret_cast<ShellModuleEntry>(dlsym(handle, kShellModuleEntry));
  if (!entry) return kiv_core::fail(load_error(dlerror()));
  loaded = entry();
  return loaded;
}

}  // namespace kiv_desktop_lib
