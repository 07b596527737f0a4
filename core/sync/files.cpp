// Attachment files from other devices: their paths checked piece by piece
// and their bytes saved without following a link.

#include "core/sync/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/base/paths.hpp"

namespace kiv_core::sync {

namespace {

Status io_error(const std::error_code& ec) { return fail(ec.message()); }

Status io_errno() { return fail(std::strerror(errno)); }

// Writes all bytes to a new file at `path` (mode 0600 whatever the umask, as
// every attachment copy), refusing to follow a symbolic link there.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  constexpr mode_t kCopyMode = 0600;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCopyMode);
  if (fd < 0) return io_errno();
  if (::fchmod(fd, kCopyMode) != 0) {
    int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::strerror(saved));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(std::strerror(saved));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return io_errno();
  return {};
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
  fs::path partial = dest;
  partial.replace_extension("partial");
  auto leftover = fs::symlink_status(partial, ec);
  if (!ec && leftover.type() != fs::file_type::not_found) {
    // A partial file left by an earlier, interrupted save (or a link put
    // there): remove the entry itself, never what it points to.
    if (::unlink(partial.c_str()) != 0) return io_errno();
  }
  KIV_TRY(write_new_file(partial, bytes));
  if (::rename(partial.c_str(), dest.c_str()) != 0) {
    auto err = io_errno();
    ::unlink(partial.c_str());
    return err;
  }
  return {};
}

}  // namespace kiv_core::sync
