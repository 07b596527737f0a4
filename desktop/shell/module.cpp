// The shell module's one exported function (see ShellModule).
#include "desktop/shell/shell.hpp"

extern "C" __attribute__((visibility("default"))) const kiv_desktop_lib::ShellModule*
kiv_shell_module() {
  static const kiv_desktop_lib::ShellModule table{
      kiv_desktop_lib::run_shell,
      kiv_desktop_lib::background_setup,
      kiv_desktop_lib::quick_capture_setup,
      kiv_desktop_lib::set_main_title,
  };
  return &table;
}
