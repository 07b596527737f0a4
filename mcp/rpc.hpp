// JSON-RPC 2.0 handling of the Model Context Protocol: the methods
// "initialize", "ping", "tools/list" and "tools/call".
#pragma once

#include <optional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"

namespace kiv_mcp {

using kiv_core::Json;

// What the server says about itself in the initialize reply.
inline constexpr std::string_view kServerName = "orvane";
// The protocol versions the server speaks: initialize echoes the client's
// version when it is one of these and answers with the default otherwise.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                        "2025-11-25"};
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
extern const std::string_view kInstructions;

// The reply to one message, or none when no reply is due (not an object, or
// no "id": notifications and arrays). Unknown methods get the error -32601
// "unknown method {}"; a failing tool is a result with "isError" true. A
// tool call's changes are committed before the reply is built.
// REQUIRES: exclusive use of `store` for the call.
std::optional<Json> handle(kiv_core::store::Store& store, const Json& message);

// The answer to one message as a transport received it. A JSON array is a
// batch: its elements are handled one after another in their order and the
// answer is the array of their replies in that order, or none when no
// element is due one (an empty array, or only notifications). Any other
// value is handled as by handle(). A store file found gone from its path
// during the call, or noted gone by the background look, has been let go
// by the time it returns, and in a batch by the end of the element under
// way: its log is off the path, and folded into it unless another program
// still reads it (see Store::finish_leaving).
// REQUIRES: exclusive use of `store` for the call.
std::optional<Json> answer(kiv_core::store::Store& store, const Json& message);

// Runs one tool; on failure adds the context "{name} failed".
kiv_core::Result<Json> call(kiv_core::store::Store& store, std::string_view name,
                            const Json& arguments);

// The reply to a message that is not JSON: code -32700, "id" null.
Json parse_error_reply(std::string_view description);

}  // namespace kiv_mcp
