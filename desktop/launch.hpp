// Handing a file or a web address to the desktop: the user's default
// application for its type opens it. The launcher is started directly (no
// shell) with the target as one argument, and reaped when it ends.
#pragma once

#include <functional>
#include <string>

#include "core/base/error.hpp"

namespace kiv_desktop_lib {

// Opens a file in its default application. A relative path is made
// absolute first. Fails with the system's message when the launcher cannot
// be started; what the launcher itself reports later is not looked at.
kiv_core::Status open_path(const std::string& path);

// Opens an http or https address in the default browser. Any other scheme
// fails with "not a web address: {url}" and starts nothing.
kiv_core::Status open_url(const std::string& url);

// The means of opening: given an absolute path or a web address. The
// default starts "gio open -- TARGET". Tests put their own in place; an
// empty function restores the default. Not for use while opens are running.
using Launcher = std::function<kiv_core::Status(const std::string& target)>;
void set_launcher(Launcher launcher);

}  // namespace kiv_desktop_lib
