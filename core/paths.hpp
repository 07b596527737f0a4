// Where the program keeps its files on this machine.
#pragma once

#include <string>

#include "core/error.hpp"

namespace kiv_core::paths {

// The app data folder: $XDG_DATA_HOME/com.vexum.kiv, or
// $HOME/.local/share/com.vexum.kiv when XDG_DATA_HOME is unset, empty or
// not absolute. Fails with "no home folder" when HOME is unset too.
// Shared by the desktop app and the assistant server. Creates nothing.
Result<std::string> app_data_dir();

// Creates `dir` and its missing parents with mode 0700 (existing folders
// keep their mode). Fails with "creating {dir}" over the system's message.
Status make_private_dir(const std::string& dir);

// The whole content of the file at `path`. Fails with the system's message
// ("No such file or directory").
Result<std::string> read_file(const std::string& path);

}  // namespace kiv_core::paths
