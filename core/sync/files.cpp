// Attachment files from other devices: their paths checked piece by piece
// and their bytes saved without following a link.

#include "core/sync/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/base/paths.hpp"
#include "core/store/store.hpp"

namespace kiv_core::sync {

namespace {

Status io_error(const std::error_code& ec) { return fail(ec.message()); }

// Writes all bytes to a new file at `path` (mode 0600 whatever the umask, as
// every attachment copy) and flushes it, refusing to follow a symbolic link
// there or to replace anything. Fails with the system's errno; a file it
// made is removed again.
int write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  constexpr mode_t kCopyMode = 0600;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCopyMode);
  if (fd < 0) return errno;
  auto failed = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  };
  if (::fchmod(fd, kCopyMode) != 0) return failed(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return err;
  }
  return 0;
}

// Writes the bytes to a new temporary file beside `dest` and returns its
// path: `dest` with the extension of its name replaced by "partial" when
// that name is free, else that name with a fresh id before ".partial". An
// entry already at the first name may be a received attachment called so,
// or another save under way, so it is never removed or written through.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& dest,
                                              std::string_view bytes) {
  std::filesystem::path partial = dest;
  partial.replace_extension("partial");
  if (partial != dest) {
    int err = write_new_file(partial, bytes);
    if (err == 0) return partial;
    if (err != EEXIST) return fail(std::strerror(err));
  }
  std::filesystem::path own = partial;
  own.replace_extension(store::new_id() + ".partial");
  if (int err = write_new_file(own, bytes); err != 0) return fail(std::strerror(err));
  return own;
}

// Renames `from` to `to` unless something exists at `to`; false (and errno
// EEXIST) when it does. Where the file system cannot refuse a replacement
// itself, a hard link stands in; where it has no links either, the check
// made just before has to do.
bool rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

Result<std::vector<std::string>> path_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view piece = path.substr(start, i - start);
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find(':') != std::string_view::npos || piece.find('\0') != std::string_view::npos)
      return fail(std::string(kBadFilePath));
    pieces.emplace_back(piece);
    start = i + 1;
  }
  return pieces;
}

Status save_file(const std::filesystem::path& files_dir, const FileBlob& blob) {
  namespace fs = std::filesystem;
  auto pieces = KIV_TRY(path_pieces(blob.path));
  fs::path dest = files_dir;
  std::error_code ec;
  for (size_t k = 0; k < pieces.size(); ++k) {
    dest /= pieces[k];
    if (k + 1 < pieces.size()) {
      // A folder on the way must not lead elsewhere.
      auto st = fs::symlink_status(dest, ec);
      if (!ec && fs::is_symlink(st)) return fail(std::string(kBadFilePath));
    }
  }
  auto existing = fs::symlink_status(dest, ec);
  if (!ec && existing.type() != fs::file_type::not_found) return {};
  if (ec && ec != std::errc::no_such_file_or_directory) return io_error(ec);

  // The attachment folders are private (0700), like the copies in them.
  KIV_TRY(kiv_core::paths::make_private_dir(dest.parent_path().string()));
  std::string bytes = KIV_TRY(base64_decode(blob.data));
  fs::path temp = KIV_TRY(write_temporary(dest, bytes));
  if (!rename_unless_taken(temp, dest)) {
    int err = errno;
    ::unlink(temp.c_str());
    // Another save of the same file got there first: it stays untouched.
    if (err == EEXIST) return {};
    return fail(std::strerror(err));
  }
  return {};
}

}  // namespace kiv_core::sync
