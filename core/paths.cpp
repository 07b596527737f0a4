/*
 * Locates the data folder from the environment, creates folders one path piece at a time and reads
 * files through raw POSIX calls, reporting failures as results.
 */
#include "core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    // The root is never created: for /a/b, mkdir runs on /a and then on /a/b.
    if (acc.empty() || acc == acc.root_path()) continue;
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(Error(std::strerror(errno)).context("creating " + dir));
  }
  // EEXIST is also what mkdir gives when a plain file has the name, so the full path must still
  // prove to be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Error(std::strerror(ENOTDIR)).context("creating " + dir));
  return {};
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // A read may return fewer bytes than asked; only 0 means the end.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kiv_core::paths
