/*
 * Answers the page's questions about sync and switches it on or off. The lasting setup (code,
 * address, last time) is in the store, while the latest round's outcome is in SyncState, so
 * sync_info reads one after the other and merges them. Enabling writes the store and then wakes
 * the worker; disabling writes the store and then resets the status.
 */
#include "desktop/commands/sync.hpp"

#include "core/tasks/kiv.hpp"
#include "core/sync/sync.hpp"
#include "desktop/commands/commands.hpp"

namespace kiv_desktop_lib {

using kiv_core::Result;
using kiv_core::store::Store;
namespace sync = kiv_core::sync;

namespace {

// What sync_info reads from the store in one attempt.
struct StoredSync {
  std::optional<std::string> code;
  std::optional<std::string> url;
  std::optional<std::string> last;
  std::optional<std::string> qr;
  size_t held = 0;  // received changes waiting for this device's clock
};

// What the sync status says while received changes wait because the device
// that made them has its clock set too far ahead.
std::string clock_ahead_text(size_t held) {
  // The caller passes at least 1: held 1 reads "1 change from it waits", held 3 reads "3 changes
  // from it wait".
  return "A device's clock is more than a day ahead: " + std::to_string(held) +
         (held == 1 ? " change from it waits" : " changes from it wait") +
         " here until this device's clock catches up.";
}

}  // namespace

Outcome<SyncInfo> sync_info(AppState& s, SyncState& y) {
  auto stored = with(s, [](Store& store) -> Result<StoredSync> {
    StoredSync out;
    auto cfg = KIV_TRY(sync::config(store));
    if (cfg) out.qr = KIV_TRY(sync::invite_qr_svg(cfg->url, cfg->key));
    out.code = KIV_TRY(store.meta("sync_code"));
    out.url = KIV_TRY(store.meta("sync_url"));
    out.last = KIV_TRY(store.meta("sync_last"));
    if (out.code) out.held = KIV_TRY(store.held_count());
    return out;
  });
  if (!stored) return std::unexpected(stored.error());

  SyncStatus status;
  {
    std::lock_guard lock(y.mutex);
    if (y.poisoned) return std::unexpected(std::string(kPoisoned));
    status = y.status;
  }

  SyncInfo info;
  info.enabled = stored->code.has_value();
  info.running = status.running;
  // The status has no time until a round has finished, so the stored time fills in until then.
  info.last = status.last ? status.last : stored->last;
  info.error = status.error;
  // A failed round's own error comes first; the clock text is used when there is none.
  if (!info.error && stored->held > 0) info.error = clock_ahead_text(stored->held);
  info.files_full = status.files_full;
  info.code = std::move(stored->code);
  info.url = std::move(stored->url);
  info.qr = std::move(stored->qr);
  return info;
}

Outcome<std::string> sync_enable(AppState& s, SyncState& y, const std::optional<std::string>& code) {
  // White space alone trims to an empty string and so counts as no code, which asks for a new key.
  std::string given = code ? kiv_core::kiv::trim(*code) : std::string();
  auto out = with(s, [&](Store& store) -> Result<std::string> {
    if (!given.empty()) {
      auto invite = KIV_TRY(sync::parse_invite(given, y.relay_url));
      // The key is written out again from its parsed form, so the store gets that spelling and not
      // the text as typed.
      std::string canonical = invite.key.code();
      return sync::enable(store, invite.url, canonical);
    }
    return sync::enable(store, y.relay_url, std::nullopt);
  });
  // Sent after the store access has ended, and not after a failure, when there is no new setup to
  // act on.
  if (out && y.wake) y.wake->send();
  return out;
}

Outcome<void> sync_disable(AppState& s, SyncState& y) {
  auto out = with(s, [](Store& store) { return sync::disable(store); });
  if (!out) return out;
  std::lock_guard lock(y.mutex);
  if (y.poisoned) return std::unexpected(std::string(kPoisoned));
  // Without this reset, sync_info would go on showing the old round's time and error, since it
  // prefers them to what the store holds.
  y.status = SyncStatus{};
  return {};
}

Answer sync_info_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  SyncState* y = KIV_ARG(c.state<SyncState>("y"));
  return answer_of(sync_info(*s, *y));
}

Answer sync_enable_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  SyncState* y = KIV_ARG(c.state<SyncState>("y"));
  std::optional<std::string> code = KIV_ARG(c.opt_text("code"));
  return answer_of(sync_enable(*s, *y, code));
}

Answer sync_disable_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  SyncState* y = KIV_ARG(c.state<SyncState>("y"));
  return answer_of(sync_disable(*s, *y));
}

}  // namespace kiv_desktop_lib
