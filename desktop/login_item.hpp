// Start at login: an XDG autostart entry that starts the executable with
// "--hidden" for the current user.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace kiv_desktop_lib {

// The autostart folder: $XDG_CONFIG_HOME/autostart, or
// $HOME/.config/autostart. Fails with "no home folder".
kiv_core::Result<std::string> autostart_dir();

// The text of the autostart entry for `exe`. The path is quoted and escaped
// by the desktop-entry rules, so any path starts the right file. Fails with
// "cannot start {exe} at login" for a path holding a control character.
kiv_core::Result<std::string> autostart_entry(std::string_view exe);

// Writes the entry for the running executable as
// <autostart dir>/com.vexum.kiv.desktop (folder 0700, file 0600).
kiv_core::Status enable_login_item();

}  // namespace kiv_desktop_lib
