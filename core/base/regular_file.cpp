/*
 * Opens a file, checks its kind and size, then reads it in chunks into memory. The checks use the
 * open descriptor, so the file checked is the one read even if the path is replaced meanwhile.
 * UniqueFd closes it on every return.
 */
#include "core/base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/base/unique_fd.hpp"

namespace kiv_core {

namespace {

std::unexpected<FileReadError> system_failure(int code) {
  return std::unexpected(FileReadError{code, std::strerror(code)});
}

std::unexpected<FileReadError> too_large(size_t limit) {
  return std::unexpected(FileReadError{0, "larger than " + std::to_string(limit) + " bytes"});
}

}  // namespace

std::expected<FileBytes, FileReadError> read_regular_file(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a pipe without a writer would otherwise wait for
  // ever; regular files ignore the flag.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (f.get() < 0) return system_failure(errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return system_failure(errno);
  // A folder can be opened read-only without an error, so its usual message is supplied here.
  if (S_ISDIR(st.st_mode)) return system_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{0, "not a regular file"});
  if (static_cast<uint64_t>(st.st_size) > limit) return too_large(limit);
  FileBytes out;
  out.mode = st.st_mode & 07777;
  // Comes after the size check, so the memory reserved stays within `limit`. The size is only a
  // hint; reading goes on until read returns 0.
  out.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.bytes.size() + static_cast<size_t>(n) > limit) return too_large(limit);
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kiv_core
