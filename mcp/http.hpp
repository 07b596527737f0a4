// The HTTP transport of the assistant server: plain HTTP/1.1 over TCP, one
// POST request per connection to "/{token}/mcp", no TLS, no keep-alive.
//
// Connections are read and answered on threads of their own, at most
// kMaxConnections at once, so that a slow or silent client only ever waits
// for itself; the messages they bring are handled by the store one at a
// time, in the order in which their requests were read in full. When a new
// connection would go beyond the bound, the oldest one that is still
// sending its request (or whose answer was given early and which is being
// drained) is closed to make room; when every connection is waiting for
// the store or for its answer to be taken, the new one is closed at once.
//
// The secret token in the path is the endpoint's only protection: it is
// compared in constant time and never printed. A client gets 30 seconds for
// its whole request, 8 KiB for the request line and for each header line,
// and at most 100 header lines; a client that breaks these limits, or any
// I/O failure, costs it its connection and one line "request failed: {}" on
// standard error. A request that carries an Origin header other than a
// loopback origin (http or https, localhost, 127.0.0.0/8 or [::1], any
// port) is refused with 403: that is a web page in a browser, which must
// not reach the tasks. Requests without Origin are served as always.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"

namespace kiv_mcp {

// How many connections are read or answered at once.
inline constexpr size_t kMaxConnections = 64;

// Binds `address` (host:port; every address it resolves to is tried in turn)
// and serves connections for good; `store` is used by the calling thread
// only, with `handling` held for each message (whoever ends the server
// takes it first, so that no message is left half handled). Returns only
// the bind error, "listening on {address}" over the system's reason, or
// the failure to start the thread that accepts connections. Bound to an
// address that is not loopback, it first prints a warning on standard
// error that the transport is plain HTTP.
kiv_core::Status serve_http(std::string_view address, std::string_view token,
                            kiv_core::store::Store& store, std::mutex& handling);

// Hands a request's message, once it is read in full, to the store: returns
// the answer (none when nothing is to be answered), or the error that
// keeps the message from being handled.
using Dispatch = std::function<kiv_core::Result<std::optional<kiv_core::Json>>(const kiv_core::Json&)>;

// Reads and answers one request on the connected socket `fd`, whose endpoint
// path is `endpoint` ("/{token}/mcp"); a message read in full goes to
// `dispatch`. Returns the I/O error that stopped it; the caller closes `fd`.
// Statuses: 200 with the reply (or the array of batch replies), 202 when
// nothing is to be answered, 400 with the parse error reply, 403 for a
// foreign Origin, 404 for another path, 405 (with "Allow: POST") for a
// method other than POST, 413 for a Content-Length above 1,000,000.
kiv_core::Status http_one(int fd, std::string_view endpoint, const Dispatch& dispatch);

// Writes "HTTP/1.1 {status}", `headers` (whole header lines, each ending in
// "\r\n"), the Content-Type line when `body` is not empty, Content-Length,
// "Connection: close", an empty line and `body`.
kiv_core::Status write_response(int fd, std::string_view status, std::string_view body,
                                std::string_view headers = {});

}  // namespace kiv_mcp
