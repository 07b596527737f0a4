// Microsoft To Do online: the Microsoft sign-in (OAuth 2.0 authorization code
// with PKCE S256 through a short-lived listener on 127.0.0.1, as a public
// client asking for "Tasks.Read") and the Microsoft Graph reads of every To
// Do list with its tasks and their checklist items.
//
// Everything blocks the calling thread and shares nothing; none of it may run
// while the store lock is held. The access token lives only in memory: it is
// returned to the caller, sent only to the Graph base address's origin, and
// never written to a log, a file or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/mstodo/import_mstodo.hpp"
#include "core/base/json.hpp"

namespace kiv_core::mstodo_online {

// Where Microsoft is and how long to wait for it. The defaults are the build
// settings (the real Microsoft); tests point them at loopback.
struct Microsoft {
  // The build settings.
  static std::string default_authority();
  static std::string default_client_id();
  static std::string default_graph();

  // The sign-in authority, ending in "/consumers/oauth2/v2.0"; the endpoints
  // are authority + "/authorize" and authority + "/token".
  std::string authority = default_authority();
  // The application's client id (not a secret).
  std::string client_id = default_client_id();
  // The Microsoft Graph v1.0 root, ending in "/v1.0".
  std::string graph = default_graph();
  // How long sign_in waits for the browser's redirect.
  std::chrono::milliseconds sign_in_wait = std::chrono::seconds(300);
  // How get_all pauses when Microsoft asks it to; null sleeps the thread.
  std::function<void(std::chrono::seconds)> pause;
};

// Opens an address in the user's web browser and returns at once.
using BrowserOpener = std::function<void(const std::string& url)>;
// Receives one progress text ("Reading list {} of {}: {}").
using Progress = std::function<void(const std::string& text)>;

// Signs the user in through the browser and returns the access token.
// Binds a listener on 127.0.0.1 (port chosen by the system), hands the
// authorization address to `open`, waits up to ms.sign_in_wait for the
// redirect and exchanges its code at the token endpoint (30 s limit).
// The browser is shown the success page only when the redirect carries a
// code and the expected state; otherwise the failure page.
// Fails with "Sign-in timed out. Try again.", "Microsoft sign-in did not
// complete: {}", "Sign-in answer did not match. Try again.", "Could not reach
// Microsoft: {}", "Microsoft refused the sign-in: {}", "Microsoft sent no
// access token", "random: {}", or the system's text for a socket failure.
Result<std::string> sign_in(const BrowserOpener& open, const Microsoft& ms = {});

// Reads every To Do list with its tasks, each task carrying "checklistItems".
// Calls `progress` on this thread with "Reading list {n} of {count}: {name}"
// before reading each list whose name is not empty. When the read of a
// list's tasks with their checklist items fails, reads the tasks and then
// each task's checklist items one by one. Stops at the first error of any
// other read (a next page sent twice among them) and then returns no lists.
Result<import_mstodo::Lists> fetch(const std::string& token, const Progress& progress,
                                   const Microsoft& ms = {});

// Every value of every page from `address` on, following "@odata.nextLink".
// Each page is retried up to six times on 429 or 500 and above (waiting its
// "Retry-After" seconds, else attempt × 5 s, at most 60 s each). A next page
// on another origin than ms.graph is refused without sending the token. A
// next link whose text is that of `address` or of a link already followed
// ends the read before it is sent, and so does a 10,001st page.
// Fails with "Microsoft kept asking to wait; try again later", "Microsoft
// answered {status}: {message}", "Could not reach Microsoft: {}", the JSON
// reader's message, "Microsoft Graph sent a next page outside {origin}",
// "Microsoft To Do sent a page it had already sent", or "Microsoft To Do
// sent more than 10000 pages; stopped reading". Returns no values on failure.
Result<std::vector<Json>> get_all(const std::string& token, const std::string& address,
                                  const Microsoft& ms = {});

// Percent-encodes every byte but ASCII letters, digits, "-", ".", "_", "~"
// ("%" and two upper-case hex digits).
std::string enc(std::string_view text);

// The value of the first "name=value" piece of a query whose name equals
// `name` exactly, decoded ("+" → space, "%XX" → byte, any other "%" kept,
// invalid UTF-8 → U+FFFD); none when no piece has that name.
std::optional<std::string> param(std::string_view query, std::string_view name);

// base64url without padding.
std::string b64url(std::string_view bytes);

// `count` random bytes of the operating system; fails with "random: {}".
Result<std::string> random(size_t count);

// The Retry-After header read as whole seconds (decimal digits, an optional
// leading "+"); none for anything else.
std::optional<uint64_t> retry_after_seconds(std::string_view header);

// "scheme://host:port" of an http(s) address with the letters of scheme and
// host lowered and the default port filled in; none when it is no http(s)
// address.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace kiv_core::mstodo_online
