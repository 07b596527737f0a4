/*
 * Replaces a file's content by writing a temporary file in full and renaming it over the target.
 * Until the rename succeeds the target keeps its old content, and every earlier return lets
 * TempFile remove the temporary file.
 */
#include "desktop/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace kiv_desktop_lib {

namespace {

// The new file: closed and removed when dropped, unless kept.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the file; false (errno set) when closing failed.
  bool close() {
    // The descriptor is given up before closing, so the destructor does not close it again even
    // when close reports an error.
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_;
  bool kept_ = false;
};

std::unexpected<ReplaceFailure> failed(std::string step, const std::string& path, int code) {
  return std::unexpected(ReplaceFailure{std::move(step), path, code});
}

// Gives "/a" for "/a/b", "/" for "/a" and "." for a bare name.
std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file(const std::string& target,
                                                 std::string temp_template,
                                                 std::string_view bytes, mode_t mode) {
  // mkostemp writes the chosen name into temp_template, which must end in XXXXXX.
  int fd = ::mkostemp(temp_template.data(), O_CLOEXEC);
  if (fd < 0) return failed("creating a file in", folder_of(temp_template), errno);
  TempFile tmp(std::move(temp_template), fd);
  // A write may take only part of the data: with 10 bytes and a first write of 6, the next starts
  // at offset 6 with 4 left.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(tmp.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("writing", tmp.path(), errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(tmp.fd(), mode) != 0) return failed("setting the mode of", tmp.path(), errno);
  // Syncing before the rename keeps the new name from pointing at data that has not reached the
  // disk.
  if (::fsync(tmp.fd()) != 0) return failed("syncing", tmp.path(), errno);
  if (!tmp.close()) return failed("closing", tmp.path(), errno);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) return failed("replacing", target, errno);
  tmp.keep();
  return {};
}

}  // namespace kiv_desktop_lib
