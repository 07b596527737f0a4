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
// Headers: sealing.hpp (Key, seal, open), relay_client.hpp (Client),
// config.hpp (config, enable, invitations), files.hpp (received files),
// round.hpp (the round's steps); this header includes the first four.
//
// Secrets: the key, the sync code and the bearer token are never written to
// a log, an error text or standard error. The code is kept in the meta table
// (it travels with the database file) and is shown to the user on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/store/store.hpp"
#include "core/sync/config.hpp"
#include "core/sync/files.hpp"
#include "core/sync/relay_client.hpp"
#include "core/sync/sealing.hpp"

namespace kiv_core::sync {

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

// Reads an RFC 3339 time ("2026-01-02T03:04:05Z", with an optional
// fraction and a "Z" or "+hh:mm" offset) as ms since the epoch.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// The news listener's long poll: reads the configuration and cursor under
// the lock, releases it, then asks the relay whether anything above the
// cursor arrived. Errors: "database lock poisoned", "Sync is not turned on",
// the client's errors.
Result<bool> wait_for_news(LockedStore shared);

}  // namespace kiv_core::sync
