// Where the program keeps its files on this machine.
#pragma once

#include <cstddef>
#include <string>

#include "core/base/error.hpp"

namespace kiv_core::paths {

// The app data folder: $XDG_DATA_HOME/com.vexum.kiv, or
// $HOME/.local/share/com.vexum.kiv when XDG_DATA_HOME is unset, empty or
// not absolute. Fails with "no home folder" when HOME is unset too.
// Shared by the desktop app and the assistant server. Creates nothing.
Result<std::string> app_data_dir();

// Creates `dir` and its missing parents with mode 0700 (existing folders
// keep their mode). Fails with "creating {dir}" over the system's message.
Status make_private_dir(const std::string& dir);

// The whole content of the regular file at `path`, at most `limit` bytes.
// The file is opened without blocking, so a named pipe or a device never
// hangs the caller; anything but a regular file (after following links) is
// refused with "not a regular file" ("Is a directory" for a folder), a file
// above `limit` with "larger than {limit} bytes" before anything is read.
// Every failure is "reading {path}" over the reason (the system's message
// for an open or read error). Each caller names its own limit.
Result<std::string> read_file(const std::string& path, size_t limit);

// The largest settings.json either mode reads; a bigger one counts as bad.
inline constexpr size_t kSettingsFileLimit = size_t{1} << 20;

}  // namespace kiv_core::paths
