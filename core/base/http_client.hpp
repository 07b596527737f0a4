// The program's one HTTP client (libcurl): the sync relay, Microsoft's
// sign-in and Graph, and the update server all go through it.
//
// Every request keeps TLS verification on, never raises a signal, goes to
// loopback hosts without a proxy, caps the size of the answer it keeps and
// follows a redirect only when asked, and then only to https. Nothing here
// logs or keeps what was sent: headers that carry a secret are the caller's
// to build and wipe.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace kiv_core::http {

// One request. A body makes it a POST, else it is a GET.
struct Request {
  std::string url;
  std::vector<std::string> headers;      // "Name: value" lines, sent as given
  std::optional<std::string_view> body;  // must outlive the request
  std::string protocols = "http,https";  // the schemes `url` may use
  long max_redirects = 0;                // 0: a redirect is the answer
  long timeout_seconds = 0;              // the whole exchange; 0: no limit
  long connect_timeout_seconds = 0;      // 0: libcurl's own
  long stall_seconds = 0;                // below 1 KiB/s this long ends it; 0: never
  size_t max_answer_bytes = size_t{16} << 20;
  bool accept_compressed = false;        // offers gzip and the like
  std::string user_agent;                // none when empty
};

// An answer with any status.
struct Answer {
  long status = 0;
  std::string body;
  // The headers of the final answer (after redirects and interim answers),
  // values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header named `name` (any letter case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// No answer.
struct Failure {
  enum class Kind {
    no_client,    // libcurl could not start a request
    unreachable,  // no answer: libcurl's own text
    too_large,    // the answer went over max_answer_bytes
  };
  Kind kind = Kind::unreachable;
  // "cannot start the HTTP client", libcurl's text, or "the answer is
  // larger than {max_answer_bytes} bytes".
  std::string text;
};

using Outcome = std::expected<Answer, Failure>;

// A connection cache for several requests one after another (the sync
// round's). Move-only; not for two threads at once.
class Session {
 public:
  // Fails with "cannot start the HTTP client".
  static Result<Session> open();

  Session(Session&& other) noexcept : curl_(std::exchange(other.curl_, nullptr)) {}
  Session& operator=(Session&& other) noexcept;
  ~Session();

  // Sends `r` and waits for the whole answer. The request's header list is
  // freed before this returns.
  Outcome send(const Request& r);

 private:
  Session() = default;
  void* curl_ = nullptr;  // CURL*, owned
};

// One request on a fresh connection.
Outcome send(const Request& r);

// The scheme and host of an address as libcurl reads it (host names as
// written, IPv6 addresses in brackets).
struct Address {
  std::string scheme;
  std::string host;
};

// Parses `url`; fails with libcurl's text for an address it can't use.
Result<Address> parse_address(const std::string& url);

// True for "localhost" (any letter case), 127.0.0.0/8 and ::1 (with or
// without brackets).
bool is_loopback_host(std::string host);

}  // namespace kiv_core::http
