// Registration of the assistant server in the Claude desktop app.
//
// The Claude app starts the servers listed under "mcpServers" in its
// configuration file. Registering adds (or replaces) the one entry
// "orvane", which starts this executable with "--mcp", and keeps every
// other byte of meaning in the file: other servers and keys stay as they
// were. The file can hold other servers' secrets, so it is rewritten with
// its own permission bits, and the copy of the previous file
// (claude_desktop_config.json.before-orvane, beside it) gets them too.
//
// A file that is not a JSON object, or that cannot be read, is left alone;
// so is one above 1 MiB, one nested 128 levels deep or more, and one whose
// rewritten form would pass 8 MiB. Every number keeps the exact text it
// was written with (no big integer turns into a rounded double). A link at
// the backup name is replaced, never followed; the configuration file
// itself may be a link, and the file it points to is rewritten.
// The rewritten file is pretty JSON indented by two spaces, every object's
// keys in ascending byte order, without a trailing newline.
#pragma once

#include <optional>
#include <string>

#include "desktop/access.hpp"
#include "desktop/dispatch.hpp"

namespace kiv_desktop_lib {

// The Claude app's configuration file:
// $XDG_CONFIG_HOME/Claude/claude_desktop_config.json, with
// $HOME/.config in place of XDG_CONFIG_HOME when that is unset, empty, not
// UTF-8 or not absolute. None when HOME is needed and is unset, empty or
// not UTF-8.
std::optional<std::string> claude_config();

// Registers `exe` (the path of this executable) as the server "orvane" in
// the configuration file at `path`, creating the file and its folder when
// they are missing. Fails, leaving the file untouched, with
// "Claude's settings file can't be read ({reason}); nothing changed" or
// "Claude's settings file is not what Orvane expects; nothing changed" or
// "Claude's settings file would grow beyond 8 MiB; nothing changed";
// with the system's message when the folder or the file cannot be written.
Outcome<void> claude_connect_file(const std::string& path, const std::string& exe);

// True when the file at `path` holds a JSON object whose "mcpServers"
// object has an object under "orvane". Never fails: anything else is false.
bool claude_connected_file(const std::string& path);

// claude_connect_file for claude_config() and the running executable;
// "Can't find where Claude keeps its settings" without a location.
Outcome<void> claude_connect();
// claude_connected_file for claude_config(); false without a location.
bool claude_connected();

// Wrappers for the command table (no state, no arguments).
Answer claude_connected_cmd(const Call& c);
Answer claude_connect_cmd(const Call& c);

}  // namespace kiv_desktop_lib
