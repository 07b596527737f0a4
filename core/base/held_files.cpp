#include "core/base/held_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace kiv_core::held_files {

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The first descriptor of this process on the file, or -1.
int descriptor_on(dev_t device, ino_t inode) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/fd"));
  if (!dir) return -1;
  const int own = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) == 0 && st.st_dev == device && st.st_ino == inode)
      return static_cast<int>(fd);
  }
  return -1;
}

}  // namespace

std::optional<Whereabouts> find(dev_t device, ino_t inode) {
  const int fd = descriptor_on(device, inode);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (st.st_nlink == 0) return Whereabouts{{}, true};
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link, path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<size_t>(n));
  // The kernel names what it cannot reach from here ("pipe:[…]", a file
  // outside this process's root) without a leading slash.
  if (path.front() != '/') return std::nullopt;
  return Whereabouts{std::move(path), false};
}

bool holds(dev_t device, ino_t inode) { return descriptor_on(device, inode) >= 0; }

bool rename_without_replacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that flag: a second name, then the first one
  // goes; link() never replaces what is there.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

std::optional<std::string> rename_to_free_name(const std::string& from, const std::string& base) {
  for (int n = 1; n < 100; ++n) {
    const std::string to = n == 1 ? base : base + "-" + std::to_string(n);
    if (rename_without_replacing(from, to)) return to;
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

std::optional<std::string> name_in_folder(const std::string& folder, dev_t device, ino_t inode) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  const int at = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    // Folders and links are never the file; an unknown type is looked at.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode)
      return (folder.empty() || folder.back() == '/' ? folder : folder + "/") + entry->d_name;
  }
  return std::nullopt;
}

}  // namespace kiv_core::held_files
