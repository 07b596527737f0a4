#include "core/base/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kiv_core::paths {

namespace {
constexpr const char* kAppId = "com.vexum.kiv";
}

Result<std::string> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return (std::filesystem::path(xdg) / kAppId).string();
  const char* home = std::getenv("HOME");
  if (!home || !home[0]) return fail("no home folder");
  return (std::filesystem::path(home) / ".local" / "share" / kAppId).string();
}

Status make_private_dir(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path acc;
  for (const auto& piece : p) {
    acc /= piece;
    if (acc.empty() || acc == acc.root_path()) continue;
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(Error(std::strerror(errno)).context("creating " + dir));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Error(std::strerror(ENOTDIR)).context("creating " + dir));
  return {};
}

namespace {

// Closes a file descriptor when it goes.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> read_whole(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a pipe without a writer would otherwise wait for
  // ever; regular files ignore the flag.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > limit)
    return fail("larger than " + std::to_string(limit) + " bytes");
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > limit)
      return fail("larger than " + std::to_string(limit) + " bytes");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const std::string& path, size_t limit) {
  return with_context(read_whole(path, limit), "reading " + path);
}

}  // namespace kiv_core::paths
