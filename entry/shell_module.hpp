// Loading the shell module that travels inside the executable.
//
// The module's bytes are part of the executable (made at build time from
// desktop/shell); they are copied into an anonymous memory file and opened
// with dlopen from there. So GTK and WebKit are mapped only in desktop
// mode, and the installed program (and what self-update replaces) stays one
// file.
#pragma once

#include "core/base/error.hpp"
#include "desktop/shell/shell.hpp"

namespace kiv_desktop_lib {

// The shell's table, loading the module on the first call (main thread).
// Fails with "cannot load the shell: {reason}" when the memory file cannot
// be made or the module or one of its libraries does not load.
kiv_core::Result<const ShellModule*> load_shell();

}  // namespace kiv_desktop_lib
