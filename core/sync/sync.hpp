// End-to-end encrypted sync between the devices of one user.
//
// All devices that sync together share one secret, the 32-byte sync key.
// From it come the sync code (the key as text a person can carry to another
// device), the account id and bearer token that the relay sees, and the
// cipher key that seals every payload the relay stores. The relay never sees
// the key, the cipher key or any plaintext.
//
// Pieces, from the bottom up:
//   - Key, seal / seal_json / open_json: pure computation, no state;
//   - Client: the relay's HTTP API (pull, push, wait), one per round or wait;
//   - config / enable / disable, parse_invite, invite_qr_svg: the sync
//     settings in the store's meta table and invitations to other devices;
//   - run_with_files: one sync round in both directions (round.hpp).
//
// Files: sealing.cpp (Key, seal, open), relay_client.cpp (Client),
// config.cpp (config, enable, invitations), files.cpp (received files),
// round.cpp (the round and the news listener's wait).
//
// Secrets: the key, the sync code and the bearer token are never written to
// a log, an error text or standard error. The code is kept in the meta table
// (it travels with the database file) and is shown to the user on request.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/http_client.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"

namespace kiv_core::sync {

// ---------------------------------------------------------------------------
// Key, code and sealing

// Derivation labels and associated data. Every device of a sync group must
// use the same four values: changing any of them makes everything already on
// the relay unreadable or unreachable. Never change them.
inline constexpr std::string_view kAccountLabel = "orvane-account";
inline constexpr std::string_view kTokenLabel = "orvane-auth";
inline constexpr std::string_view kCipherLabel = "orvane-seal-v1";
inline constexpr std::string_view kAssociatedData = "orvane-v1";

// The user-facing error of every unreadable sync code.
inline constexpr std::string_view kBadCode = "That sync code is not valid";

// The shared secret: 32 bytes. Its bytes are wiped when it is dropped.
class Key {
 public:
  static constexpr size_t kSize = 32;
  using Bytes = std::array<uint8_t, kSize>;

  explicit Key(const Bytes& bytes) : bytes_(bytes) {}
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  ~Key();

  // A new key of 32 random bytes from the operating system.
  // Fails with "no randomness: {the system's error}".
  static Result<Key> generate();

  // Reads a sync code leniently: keeps only the ASCII letters and digits,
  // upper-cases them and decodes strict unpadded base32 (alphabet, length
  // and zero trailing bits checked) that must give exactly 32 bytes.
  // The only error is "That sync code is not valid".
  static Result<Key> from_code(std::string_view text);

  // The sync code: base32 without padding (52 characters) cut into 13
  // groups of 4 joined by "-": 64 upper-case characters.
  std::string code() const;

  // HMAC-SHA-256 keyed with the 32 key bytes over the label's bytes.
  Bytes derive(std::string_view label) const;

  // The account id the relay sees: the first 16 bytes of derive(account
  // label) as 32 lower-case hex characters.
  std::string account() const;
  // The bearer token: derive(token label) as 64 lower-case hex characters.
  std::string token() const;

  const Bytes& bytes() const { return bytes_; }
  bool operator==(const Key& other) const { return bytes_ == other.bytes_; }

 private:
  Bytes bytes_;
};

// `n` random bytes from the operating system; "no randomness: {}" when the
// system cannot give them.
Result<std::string> random_bytes(size_t n);

// Seals plaintext bytes: raw DEFLATE at level 6, then XChaCha20-Poly1305
// (IETF) under the cipher key with a fresh 24-byte random nonce and the
// associated-data string. The result is nonce, ciphertext, tag. Errors:
// "no randomness: {}", "encryption failed", or the compressor's own text.
// The derived cipher key is wiped before returning, on every path.
Result<std::string> seal_json(const Key& key, std::string_view plaintext);

// Seals a change batch: the records as one compact JSON array.
Result<std::string> seal(const Key& key, const std::vector<store::RemoteChange>& changes);

// Opens a sealed payload and inflates it; the JSON is not parsed here.
// Errors: "sync data too short" under 25 bytes; "Sync data could not be
// decrypted: is the sync code the same on every device?" when the tag does
// not verify; "sync data inflates to more than 64 MiB" for a stream that
// would grow beyond that; the inflater's own text for a broken stream.
Result<std::string> open_json(const Key& key, std::string_view sealed);

// Standard base64 (with "=" padding) and its strict reading.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// ---------------------------------------------------------------------------
// Relay client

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

// ---------------------------------------------------------------------------
// Configuration and invitations

// The relay used when an invitation names none, for a bare sync code, and
// when sync is turned on without any code: a build setting.
std::string default_relay_url();

inline constexpr std::string_view kInvitePrefix = "orvane://sync?";
inline constexpr std::string_view kNotAnInvite = "That QR code is not a Orvane sync code";

struct Config {
  std::string url;
  Key key;
};

// The stored configuration: none unless both "sync_code" and "sync_url" are
// in meta. A stored code that does not read fails with "That sync code is
// not valid"; a meta read error passes through.
// REQUIRES: the store lock.
Result<std::optional<Config>> config(store::Store& store);

// Turns sync on: the key from `code` (or a new random key), every trailing
// "/" removed from `url`, then "sync_url", "sync_code" (canonical) and
// "sync_after" = "0" written in this order. The key is settled before the
// first write, so a bad code or missing randomness writes nothing. Returns
// the canonical code. "sync_last", "files_full_at" and "file_up:" markers
// are left alone. REQUIRES: the store lock.
Result<std::string> enable(store::Store& store, std::string_view url,
                           std::optional<std::string_view> code);

// Turns sync off: deletes "sync_url", "sync_code", "sync_after", "sync_last"
// in this order, stopping at the first error. REQUIRES: the store lock.
Status disable(store::Store& store);

// The invitation link "orvane://sync?url={}&code={}" (neither encoded).
std::string invite_text(std::string_view url, const Key& key);

// Reads an invitation link or a bare sync code (trimmed first). A text that
// does not begin with "orvane://sync?" exactly is a bare code on the default
// relay (`default_url`). In a link, "url" and "code" pieces are taken
// unchanged (the last of each wins); no code gives "That QR code is not a
// Orvane sync code", no url the default relay.
Result<Config> parse_invite(std::string_view text);
Result<Config> parse_invite(std::string_view text, std::string_view default_url);

// The invitation as a QR code (level M, smallest version, automatic modes)
// in SVG: black on white, a 4-module quiet zone, square modules of the
// smallest whole pixel size that makes the picture at least 220 px wide.
Result<std::string> invite_qr_svg(std::string_view url, const Key& key);

// ---------------------------------------------------------------------------
// Sharing the store with the sync threads

// The store as the desktop shares it between threads: the mutex that guards
// it, the store, and a test of whether an earlier holder failed while
// holding it (checked right after taking the mutex; none means never).
// Sync takes the mutex only for its short store steps and never holds it
// during a network request or a file read or write.
struct LockedStore {
  std::mutex& mutex;
  store::Store& store;
  std::function<bool()> poisoned;
};

inline constexpr std::string_view kPoisoned = "database lock poisoned";
inline constexpr std::string_view kNotOn = "Sync is not turned on";

// The sync cursor from meta "sync_after": 0 when absent or not a decimal
// 64-bit signed integer (an optional sign, then digits only).
// REQUIRES: the store lock.
Result<int64_t> read_cursor(store::Store& store);

// ---------------------------------------------------------------------------
// The sync round

// What one round did.
struct SyncCounts {
  size_t pushed = 0;   // changes sent (the length of the unsent list)
  size_t pulled = 0;   // changes received from other devices
  size_t applied = 0;  // received changes the store applied
  size_t files = 0;    // attachment files uploaded plus files received and saved
  bool files_full = false;  // the relay's attachment space counts as full
                            // (and an attachment folder was given)
};

// Changes per sealed change batch.
inline constexpr size_t kBatchChanges = 20000;
// The largest attachment file uploaded (20 MiB; a file of exactly this size goes).
inline constexpr uint64_t kMaxFileBytes = 20971520;
// After the relay reports its attachment space full, uploads pause this long.
inline constexpr int64_t kFilesFullPauseSeconds = 86400;

inline constexpr std::string_view kBadFilePath = "bad file path from sync";
inline constexpr std::string_view kBadData = "bad data from sync server";

// One round: push the unsent changes in sealed batches and mark them synced;
// upload the attachment files not sent yet (when `files_dir` is given and
// the relay's space is not full); pull page by page from the cursor, saving
// received files, applying received changes and storing the cursor after
// each page. The store lock is taken only for the short store steps, never
// across a request or a file read or write. Every error ends the round; what
// earlier steps wrote stays. A page that does not raise the cursor ends the
// round with an error (a relay serving items again would otherwise keep the
// round pulling without end). The steps, each with its lock rule, are in
// core/sync/round.hpp: open_session, push_unsent, upload_files, pull_pages,
// stamp_last_sync.
Result<SyncCounts> run_with_files(LockedStore shared,
                                  const std::optional<std::filesystem::path>& files_dir);

// The pieces of a relative path from another device, split at every slash
// and backslash. An empty piece, ".", "..", or a piece holding ":" or NUL
// fails with "bad file path from sync".
Result<std::vector<std::string>> path_pieces(std::string_view path);

// Saves a received attachment file under `files_dir`: the path is checked
// piece by piece; when anything (a symbolic link included) already exists at
// the destination nothing is written; otherwise the missing folders are
// made and the bytes written to a ".partial" file beside it (never through
// a symbolic link) that is then renamed into place. An existing folder on
// the way that is a symbolic link is refused with "bad file path from sync".
Status save_file(const std::filesystem::path& files_dir, const FileBlob& blob);

// Reads an RFC 3339 time ("2026-01-02T03:04:05Z", with an optional
// fraction and a "Z" or "+hh:mm" offset) as ms since the epoch.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// The news listener's long poll: reads the configuration and cursor under
// the lock, releases it, then asks the relay whether anything above the
// cursor arrived. Errors: "database lock poisoned", "Sync is not turned on",
// the client's errors.
Result<bool> wait_for_news(LockedStore shared);

}  // namespace kiv_core::sync
