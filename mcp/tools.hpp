// The nineteen tools the server offers, in one table: each row holds a
// tool's name, its description, its input schema and the function that runs
// it (mcp/runner.hpp). "tools/list" answers the name, description and schema
// of every row in the table's order; "tools/call" runs the row of the named
// tool. The texts are all an assistant knows about the server, so they are
// part of the interface.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"

namespace kiv_mcp {

// Runs one tool: the store, the argument object, today's local date.
// REQUIRES: exclusive use of the store for the call.
using ToolRun = kiv_core::Result<kiv_core::Json> (*)(kiv_core::store::Store& store,
                                                     const kiv_core::Json& args,
                                                     const std::string& today);

struct ToolDef {
  std::string_view name;
  std::string_view description;
  kiv_core::Json (*schema)();  // the input schema, a JSON object
  ToolRun run;
};

// Every tool, in the order of the tool list.
std::span<const ToolDef> tool_table();

// The row of the tool `name` (matched byte for byte), or null.
const ToolDef* find_tool(std::string_view name);

// The tool list that "tools/list" answers: a JSON array of objects
// {"name", "description", "inputSchema"}, made from the table, the same
// every time.
kiv_core::Json tools();

}  // namespace kiv_mcp
