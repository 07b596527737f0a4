// The relay's HTTP API as the program uses it: one Client per round or wait,
// and the answers and payloads it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/http_client.hpp"
#include "core/base/json.hpp"
#include "core/sync/sealing.hpp"

namespace kiv_core::sync {

// The relay answered with an error status or not at all.
inline constexpr std::string_view kCannotReach = "Cannot reach the sync server ({})";
inline constexpr std::string_view kRefused = "The sync server refused this sync code";
inline constexpr std::string_view kBadReply = "bad reply from sync server";
inline constexpr std::string_view kSpaceFull = "attachment space full";
// Every relay exchange (connect, send, whole answer) must end within this.
inline constexpr long kRequestTimeoutSeconds = 60;
// A larger answer is cut off and fails like no answer, so that a hostile
// relay cannot fill the memory.
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 30;

// One item of a pull answer: {"seq", "device", "blob"}; blob is the sealed
// payload in standard base64.
struct PullItem {
  int64_t seq = 0;
  std::string device;
  std::string blob;
};

// Reads a pull answer: a JSON array of PullItem. A missing key or a value of
// the wrong type fails; other keys are ignored.
Result<std::vector<PullItem>> parse_pull_items(const Json& answer);

// The plaintext of an attachment upload: {"file", "path", "data"} in this
// order; data is the file's bytes in standard base64.
struct FileBlob {
  std::string file;  // the attachment's record id
  std::string path;  // its stored relative path, "<folder>/<name>"
  std::string data;

  Json to_json() const;
  static Result<FileBlob> from_json(const Json& value);
};

// The outcome of an accepted attachment upload: the relay's sequence number,
// or full when the relay has no attachment space left.
struct PushOutcome {
  bool full = false;
  int64_t seq = 0;
};

// An HTTP answer, or the lack of one.
struct HttpAnswer {
  long status = 0;       // 0: no answer
  std::string body;
  std::string failure;   // the HTTP client's error text when status is 0
};

// The user message for a request that got no answer or an error status:
// "Cannot reach the sync server ({})", "The sync server refused this sync
// code" (401), the body's JSON "error" string exactly, or "Sync server error
// {status}: {body}".
Error http_err(const HttpAnswer& answer);

// Checks a relay address before anything is sent to it (the bearer token
// goes with every request): only http and https, and plain http only for a
// loopback host (127.0.0.0/8, ::1, localhost).
Status check_relay_url(std::string_view url);

// The program's side of the relay, made anew for every round and wait. Every
// request carries "X-Account", "X-Device" and "Authorization: Bearer ...",
// follows no redirect, keeps TLS verification on and must finish within 60 s.
class Client {
 public:
  // Derives the account id and token. Fails when check_relay_url refuses
  // the address. `url` is the base address without a trailing "/".
  static Result<Client> make(std::string url, const Key& key, std::string device);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GET /v1/pull?after={after}: the items above the cursor.
  Result<std::vector<PullItem>> pull(int64_t after);
  // POST /v1/push of a sealed change batch; returns the relay's seq.
  Result<int64_t> push_changes(const std::string& sealed);
  // POST /v1/push with "X-Kind: file"; a 507 whose body holds "attachment
  // space full" is the outcome full, not an error.
  Result<PushOutcome> push_file(const std::string& sealed);
  // GET /v1/wait?after={after}: the answer's "changed" when it is a JSON
  // boolean, else false.
  Result<bool> wait(int64_t after);

  const std::string& url() const { return url_; }
  // Lowers the answer size limit (tests).
  void set_answer_limit(size_t bytes) { answer_limit_ = bytes; }

 private:
  explicit Client(http::Session session) : session_(std::move(session)) {}
  // One exchange; status 0 in the answer when there was none.
  HttpAnswer send(const std::string& path, const std::string* body, bool file_kind);

  std::string url_;
  std::string account_;
  std::string auth_header_;
  std::string device_;
  size_t answer_limit_ = kMaxAnswerBytes;
  http::Session session_;
};

}  // namespace kiv_core::sync
