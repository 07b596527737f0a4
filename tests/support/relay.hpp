// A sync relay for the tests, on loopback only.
//
// It speaks the relay's HTTP API (GET /v1/pull, POST /v1/push, GET /v1/wait)
// and keeps items per account in an SQLite database in memory. An account is
// bound to the first bearer token it is used with; only the token's SHA-256
// is kept, and a later request with another token is answered 401. Switches
// make it misbehave the ways a real relay can: forced error answers, full
// attachment space, slow answers, small pages and items served again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv_test {

class Relay {
 public:
  // Starts listening on 127.0.0.1 at a free port; throws when it cannot.
  // With `tls`, it speaks HTTPS with a self-signed certificate for
  // 127.0.0.1 that no system trusts, so a client that verifies refuses it.
  explicit Relay(bool tls = false);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The TLS relay's certificate (PEM), for a client that chooses to trust it.
  static std::string certificate_pem();

  int port() const;
  // "http://127.0.0.1:{port}" ("https://..." with tls).
  std::string url() const;

  // One request as the relay saw it. The token itself is not kept.
  struct Request {
    std::string method;
    std::string path;    // without the query
    std::string query;   // e.g. "after=0"
    std::string account; // X-Account
    std::string device;  // X-Device
    std::string kind;    // X-Kind
    std::string content_type;
    bool bearer = false; // an "Authorization: Bearer ..." header came
    int status = 0;      // what the relay answered
  };
  std::vector<Request> requests() const;
  void clear_requests();

  // An answer given instead of the real one to every request whose path
  // begins with `path_prefix` (all when empty), optionally only to
  // attachment uploads.
  struct Forced {
    int status = 500;
    std::string body;
    std::string content_type = "text/plain";
    std::string path_prefix;
    bool files_only = false;
  };
  void force(std::optional<Forced> answer);
  // Attachment uploads are answered 507 "attachment space full".
  void set_files_full(bool full);
  // Every answer waits this long first.
  void set_delay_ms(int ms);
  // At most this many items per pull (0: all).
  void set_page_size(int n);
  // Pulls ignore the cursor and serve the first items again.
  void set_reserve(bool on);
  // How long a wait is held when nothing new is there (default 200 ms).
  void set_wait_hold_ms(int ms);

  // Called on the relay's thread with each request before it is answered.
  void set_on_request(std::function<void(const Request&)> hook);

  // Items stored, all accounts together; attachment uploads among them.
  int64_t item_count() const;
  int64_t file_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port that nothing listens on (bound once, then closed).
int unused_port();

}  // namespace kiv_test
