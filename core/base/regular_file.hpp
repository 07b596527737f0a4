// Reading a whole regular file without ever blocking on a pipe or device,
// within a size limit: the one reader behind the settings, the imports and
// Claude's settings file.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace kiv_core {

// A regular file's content and its permission bits (07777).
struct FileBytes {
  std::string bytes;
  unsigned mode = 0;
};

// Why a file could not be read: the bare reason (the system's message,
// "not a regular file", "Is a directory" for a folder, "larger than {limit}
// bytes") and the errno of the system call that failed, 0 for the others.
struct FileReadError {
  int code = 0;
  std::string reason;
};

// The whole content of the regular file at `path` (links followed), at most
// `limit` bytes. Opened without blocking, so a named pipe or a device never
// hangs the caller; a file above `limit` is refused before anything is read,
// and one that grows past it while read is refused too.
std::expected<FileBytes, FileReadError> read_regular_file(const std::string& path, size_t limit);

}  // namespace kiv_core
