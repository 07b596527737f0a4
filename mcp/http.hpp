// The HTTP transport of the assistant server: plain HTTP/1.1 over TCP, one
// POST request per connection to "/{token}/mcp", no TLS, no keep-alive.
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

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/store/store.hpp"

namespace kiv_mcp {

// Binds `address` (host:port; every address it resolves to is tried in turn)
// and serves connections one at a time for good. Returns only the bind
// error: "listening on {address}" over the system's reason. Bound to an
// address that is not loopback, it first prints a warning on standard
// error that the transport is plain HTTP.
kiv_core::Status serve_http(std::string_view address, std::string_view token,
                            kiv_core::store::Store& store);

// Reads and answers one request on the connected socket `fd`, whose endpoint
// path is `endpoint` ("/{token}/mcp"). Returns the I/O error that stopped it;
// the caller closes `fd`. Statuses: 200 with the reply (or the array of
// batch replies), 202 when nothing is to be answered, 400 with the parse
// error reply, 403 for a foreign Origin, 404 for another path, 405 for a method other than POST, 413
// for a Content-Length above 1,000,000.
kiv_core::Status http_one(int fd, std::string_view endpoint, kiv_core::store::Store& store);

// Writes "HTTP/1.1 {status}", the Content-Type line when `body` is not
// empty, Content-Length, "Connection: close", an empty line and `body`.
kiv_core::Status write_response(int fd, std::string_view status, std::string_view body);

}  // namespace kiv_mcp
