// Command calls that carry a file's bytes as a raw body. The page posts
// them on its own scheme, to /command/{name}?args={the argument object as
// percent-encoded JSON}, with the bytes as the request body, so a large
// dropped or pasted file never becomes a JSON array of numbers. The body
// stands for the command's byte argument (Call::bytes); everything else
// about the call is as for a call through the page bridge.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "desktop/dispatch.hpp"

namespace kiv_desktop_lib {

inline constexpr std::string_view kBodyCallPrefix = "/command/";

struct BodyCall {
  std::string name;
  kiv_core::Json args;  // always an object
};

// Reads the call from the request's path and query (without the "?").
// The query's "args" member is the argument object ({} when absent).
// Fails with "bad command address {path}" for a path outside /command/, a
// broken percent escape, or args that are not a JSON object.
kiv_core::Result<BodyCall> body_call_of(std::string_view path, std::string_view query);

// Reads the call and hands it with `body` to `dispatcher`; answers through
// `respond` exactly once, with the address error or "Command {name} not
// found" when there is nothing to run.
void dispatch_body_call(Dispatcher& dispatcher, std::string_view path, std::string_view query,
                        std::string body, Responder&& respond);

}  // namespace kiv_desktop_lib
