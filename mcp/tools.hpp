// The catalogue of the nineteen tools the server offers: name, description
// and input schema of each, in a fixed order. It is all an assistant knows
// about the server, so its texts are part of the interface.
#pragma once

#include "core/json.hpp"

namespace kiv_mcp {

// The tool list that "tools/list" answers: a JSON array of objects
// {"name", "description", "inputSchema"}. Rebuilt on every call, the same
// every time.
kiv_core::Json tools();

}  // namespace kiv_mcp
