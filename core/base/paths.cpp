/*
 * Finds the app data folder from the environment, makes private folders and reads whole files
 * through read_regular_file, putting the path concerned over the reason when making or reading
 * fails.
 */
#include "core/base/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/regular_file.hpp"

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
    // The first piece of an absolute path is the root itself, which needs no mkdir.
    if (acc.empty() || acc == acc.root_path()) continue;
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(Error(std::strerror(errno)).context("creating " + dir));
  }
  // EEXIST also comes back when a plain file has the name, so the end result is checked. stat
  // follows links, so a link to a folder passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Error(std::strerror(ENOTDIR)).context("creating " + dir));
  return {};
}

Result<std::string> read_file(const std::string& path, size_t limit) {
  auto file = read_regular_file(path, limit);
  if (!file) return fail(Error(std::move(file.error().reason)).context("reading " + path));
  return std::move(file->bytes);
}

}  // namespace kiv_core::paths
