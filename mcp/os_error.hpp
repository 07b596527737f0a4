// How the assistant server words a failed system call.
#pragma once

#include <cstring>
#include <string>

namespace kiv_mcp {

// The system's message for errno `code`, as the standard I/O layer words it:
// "Broken pipe (os error 32)".
inline std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace kiv_mcp
