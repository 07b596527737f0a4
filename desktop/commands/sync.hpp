// The sync commands of the page: sync_info, sync_enable, sync_disable, and
// the shared state the sync worker keeps its status in.
//
// Lock order: these commands take the store (through `with`) first and let
// go of it before they take the status mutex of SyncState; the two are
// never held together.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/sync/sync.hpp"
#include "desktop/access.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/records.hpp"

namespace kiv_desktop_lib {

// How the sync worker's last round went.
struct SyncStatus {
  std::optional<std::string> last;   // time of the last round that finished
  std::optional<std::string> error;  // the last round's error, if it failed
  bool running = false;
  bool files_full = false;
};

// The sync worker's wake sender and its status. The status mutex is held
// only for one copy or one write, never while the store lock is held or
// waited for, and never during a network call.
struct SyncState {
  std::shared_ptr<WakeChannel> wake;
  // The relay of a new key and of a bare sync code. Set once at start-up.
  std::string relay_url = kiv_core::sync::default_relay_url();
  std::mutex mutex;
  SyncStatus status;      // GUARDED_BY(mutex)
  bool poisoned = false;  // GUARDED_BY(mutex): a holder failed inside
};

// The app's store as the sync round and the news listener take it: the
// store mutex, the store, and its poisoned flag.
inline kiv_core::sync::LockedStore locked_store(AppState& s) {
  return kiv_core::sync::LockedStore{s.mutex, s.store, [&s] { return s.poisoned; }};
}

// Whether sync is on, the stored code, address and last time, the
// invitation's QR code (none without a full configuration) and the worker's
// status. While sync is on and received changes wait for a device's clock
// that is more than a day ahead, the error says so, unless the last round
// failed. Fails with the store's or the QR encoder's error, "That sync code
// is not valid" for an unreadable stored code, or kPoisoned for a broken
// status lock.
Outcome<SyncInfo> sync_info(AppState& s, SyncState& y);

// Turns sync on: with an invitation link or a sync code in `code` (trimmed
// of white space), its relay and key; with none (or only white space), a
// new key on the default relay. Answers the canonical code and wakes the
// sync worker. A bad code or invitation writes nothing.
Outcome<std::string> sync_enable(AppState& s, SyncState& y, const std::optional<std::string>& code);

// Turns sync off on this device and clears the worker's status.
Outcome<void> sync_disable(AppState& s, SyncState& y);

// Wrappers for the command table (state "s" and "y"; sync_enable's
// optional text argument "code").
Answer sync_info_cmd(const Call& c);
Answer sync_enable_cmd(const Call& c);
Answer sync_disable_cmd(const Call& c);

}  // namespace kiv_desktop_lib
