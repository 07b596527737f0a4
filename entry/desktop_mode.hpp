// The desktop mode of the executable: the shell, the runtime's setup step
// and the command dispatcher, put together.
#pragma once

namespace kiv_desktop_lib {

// Runs the desktop application until it quits, then closes its store;
// returns the exit code.
// Options: "--hidden" (start with the main window hidden; not in
// development mode) and "--automation" (development mode only: WebDriver
// may drive the web views).
int run_desktop(int argc, char** argv);

}  // namespace kiv_desktop_lib
