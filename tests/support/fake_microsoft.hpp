// A stand-in for Microsoft on 127.0.0.1: the sign-in authority's authorize
// and token endpoints and the three Microsoft Graph To Do reads, fed from a
// To Do export folder. It checks every sign-in parameter (PKCE S256, a
// single-use code, the redirect address), pages its answers through
// "@odata.nextLink", and can be told to misbehave: throttle (429 with or
// without Retry-After), fail (500), refuse the expanded task read, point its
// next pages elsewhere or back at pages already sent, or deny the sign-in.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "core/mstodo/mstodo_online.hpp"

namespace kiv_test {

class FakeMicrosoft {
 public:
  // What the authorize endpoint does with a valid request.
  enum class Authorize {
    grant,           // redirect with code and state
    deny,            // redirect with error and error_description
    deny_bare,       // redirect with error only
    code_and_error,  // redirect with a code and an error
    wrong_state,     // redirect with a code and a forged state
    no_state,        // redirect with a code and no state
    silent,          // answer 200 and never redirect
  };
  // What the token endpoint answers to a valid exchange.
  enum class TokenAnswer { ok, no_token, refuse, refuse_bare };
  // Where a page's "@odata.nextLink" points.
  enum class NextLink {
    onward,     // the following page, while there is one
    itself,     // every page, the last one too, at itself as it was asked for
    to_first,   // every page after the first at the first, as first asked for
    to_second,  // every page after the second at the second
  };

  // One recorded request.
  struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::string authorization;
  };

  // Starts serving the lists of `export_folder` (its list_*.json files in
  // name order; a list without "id" gets "list-{n}").
  explicit FakeMicrosoft(const std::filesystem::path& export_folder);
  ~FakeMicrosoft();
  FakeMicrosoft(const FakeMicrosoft&) = delete;
  FakeMicrosoft& operator=(const FakeMicrosoft&) = delete;

  // "http://127.0.0.1:{port}".
  std::string base() const;
  // Settings pointing sign_in and the Graph reads here; pauses are recorded
  // (see pauses()) instead of slept.
  kiv_core::mstodo_online::Microsoft microsoft();

  static constexpr const char* kClientId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // The token the token endpoint hands out; Graph accepts only this one.
  static constexpr const char* kToken = "EwB4A8l6-fake-access-token-7c1d";

  // Behaviour switches (thread-safe).
  void set_authorize(Authorize a);
  void set_token_answer(TokenAnswer t);
  void set_page_size(size_t n);
  // Next pages point at this base ("http://host:port") instead of base().
  void set_next_link_base(std::string base);
  // Pages whose target contains `needle` link as `how` says; others onward.
  void set_next_link(NextLink how, std::string needle = "");
  // The next `times` Graph requests whose target contains `needle` answer
  // `status` (with a Retry-After header when given) before any other check;
  // 429 and 500 and above carry a Graph error body, other statuses none.
  void add_fault(std::string needle, int status, int times,
                 std::optional<std::string> retry_after = std::nullopt);
  // Task reads of this list with "$expand=checklistItems" answer 400.
  void refuse_expand(std::string list_id);
  // Replaces one list's task objects.
  void set_tasks(const std::string& list_id, std::vector<kiv_core::Json> tasks);

  // What happened.
  std::vector<Seen> seen() const;
  std::vector<std::chrono::seconds> pauses() const;
  // Every check of a sign-in request that failed, in order.
  std::vector<std::string> problems() const;
  // Codes handed out and not yet exchanged.
  size_t open_codes() const;

 private:
  struct Grant {
    std::string challenge;
    std::string redirect;
    bool used = false;
  };

  void authorize(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void graph(const httplib::Request& req, httplib::Response& res);
  void page(const httplib::Request& req, httplib::Response& res, const std::string& path,
            const std::vector<kiv_core::Json>& values, bool expand);
  void problem(std::string what);

  mutable std::mutex mu_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  std::vector<kiv_core::Json> lists_;                          // list objects
  std::map<std::string, std::vector<kiv_core::Json>> tasks_;  // list id → tasks

  Authorize authorize_ = Authorize::grant;
  TokenAnswer token_answer_ = TokenAnswer::ok;
  size_t page_size_ = 2;
  std::string next_link_base_;
  NextLink next_link_ = NextLink::onward;
  std::string next_link_needle_;
  struct Fault {
    std::string needle;
    int status;
    int times;
    std::optional<std::string> retry_after;
  };
  std::vector<Fault> faults_;
  std::vector<std::string> refuse_expand_;
  std::map<std::string, Grant> grants_;
  int next_code_ = 1;
  std::vector<Seen> seen_;
  std::vector<std::chrono::seconds> pauses_;
  std::vector<std::string> problems_;
};

// A stand-in for the user's browser: opening the authorization address
// follows Microsoft's redirect to the sign-in listener on its own thread and
// keeps the page the listener answered.
class FakeBrowser {
 public:
  struct Visit {
    int listener_status = 0;  // 0 when the listener was never reached
    std::string listener_body;
    std::string authorize_url;
    std::string redirect;  // where Microsoft sent the browser
    int probe_status = 0;  // the listener's answer to a stray request
  };

  FakeBrowser() = default;
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // Before following the redirect, send the listener a request without
  // code or error (as a browser asking for its site icon would).
  void probe_first() { probe_ = true; }

  // The opener to hand to sign_in.
  kiv_core::mstodo_online::BrowserOpener opener();
  // Waits for the browser's thread and returns what it saw.
  Visit finish();

 private:
  bool probe_ = false;
  std::thread thread_;
  Visit visit_;
};

}  // namespace kiv_test
