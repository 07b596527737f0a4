// Replacing a file whole, so that a reader sees the old bytes or the new
// ones and never a mix: the Claude settings file and the installed program
// are written this way.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace kiv_desktop_lib {

// Where replacing a file stopped: the step ("creating a file in",
// "writing", "setting the mode of", "syncing", "closing", "replacing"), the
// path it was working on and the system's errno.
struct ReplaceFailure {
  std::string step;
  std::string path;
  int code = 0;
};

// Writes `bytes` to a new file named after `temp_template` (a path ending in
// "XXXXXX", in the folder of `target`), gives it `mode`, syncs it, closes it
// and renames it over `target`. On any failure the new file is removed and
// `target` is left as it was.
std::expected<void, ReplaceFailure> replace_file(const std::string& target,
                                                 std::string temp_template,
                                                 std::string_view bytes, mode_t mode);

}  // namespace kiv_desktop_lib
