// Access to the desktop app's one store, and the small process-wide pieces
// around it: who held the store last (HOLDER), the highest transaction
// sequence number the app has seen (SEEN_SEQ), the sync worker's wake
// channel (WAKE), and slow.log.
//
// Every command body that touches the store runs through `with`, which takes
// the store lock, retries while another connection keeps the database locked
// or busy, wakes the sync worker when the body committed something, reports
// a change of another process that it is the first to see, and reports slow
// calls. Lock order: the store lock (AppState::mutex) before HOLDER; HOLDER
// is held only for one copy or one write, never while waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/base/error.hpp"
#include "core/store/store.hpp"

namespace kiv_desktop_lib {

// What a command answers instead of a value: one text for the page.
template <class T>
using Outcome = std::expected<T, std::string>;

// The text every store command answers once a body has thrown while
// holding the store; also used for other shared mutexes left broken.
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// The sidebar command's last answer with the store state it was read in
// (desktop/commands/read.cpp).
struct SidebarMemo;

// The text every store command answers once the app closed its store as
// it quits.
inline constexpr std::string_view kClosed = "Orvane is quitting: the database is closed";

// Events to the page (desktop/services.hpp).
class DesktopServices;

// The app's one store behind its mutex. A body that throws while holding
// it marks it poisoned; a poisoned store stays so for the rest of the run.
// Once closed (the app quits) it is never used again.
struct AppState {
  explicit AppState(kiv_core::store::Store s) : store(std::move(s)) {}
  std::mutex mutex;
  kiv_core::store::Store store;  // GUARDED_BY(mutex)
  bool poisoned = false;         // GUARDED_BY(mutex)
  bool closed = false;           // GUARDED_BY(mutex)
  std::shared_ptr<SidebarMemo> sidebar_memo;  // GUARDED_BY(mutex)
  // Where a command reports an outside change to the page; set at start-up
  // before any command runs, never changed afterwards. Null: not reported.
  DesktopServices* events = nullptr;

  // Neither poisoned nor closed. REQUIRES: the mutex.
  bool usable() const { return !poisoned && !closed; }
  // Closes the store for good. REQUIRES: the mutex.
  void close() {
    if (!closed) store.close();
    closed = true;
  }
};

// The attachment folder (files/ next to the database), set at start-up.
struct FilesDir {
  std::string path;
};

// ---------------------------------------------------------------------------
// The wake channel of the sync worker.

// An unbounded channel of empty messages. Sending never blocks. Closing it
// (the receiver went away) makes later sends fail; queued wakes stay
// readable. Thread-safe.
class WakeChannel {
 public:
  // Queues one wake. False when the channel is closed.
  bool send();
  // Waits up to `timeout` for a wake and takes it. False on timeout, or at
  // once when the channel is closed and empty.
  bool recv_for(std::chrono::milliseconds timeout);
  // Takes every queued wake without waiting; returns how many there were.
  size_t drain();
  // Wakes queued and not yet taken.
  size_t pending() const;
  void close();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  size_t queued_ = 0;
  bool closed_ = false;
};

// WAKE: the process-wide slot for the sync worker's channel, set by start-up.
// Setting it again replaces the channel (tests do so).
void set_wake(std::shared_ptr<WakeChannel> channel);
// The channel in WAKE, or null while unset.
std::shared_ptr<WakeChannel> wake_channel();
// Sends one wake on WAKE when it is set; a failed send is ignored.
void send_wake();

// SEEN_SEQ: the highest transaction sequence number the app has seen,
// stored before and after every store command whose read of it succeeded
// (and by the outside-change watcher). It holds kSeqUnread until the first
// good read. It is written only while the store lock is held, so that of a
// command and the watcher exactly one sees a rise.
extern std::atomic<int64_t> SEEN_SEQ;
// SEEN_SEQ before anything has read the number. Real numbers start at 0
// (an empty database), so 0 cannot stand for "not read yet": a new
// database's first change must count as a rise.
inline constexpr int64_t kSeqUnread = -1;

// The rule for a read of the highest transaction sequence number taken
// outside the app's own writes: by a command before its body, or by the
// outside-change watcher. A good read goes into SEEN_SEQ; the answer is true
// when it rose over the number recorded before (by a command or a watcher
// pass, 0 included): another process wrote, or a sync round applied remote
// changes, and the app has not reported it yet. The first read after start
// only records; a failed read records nothing, so SEEN_SEQ keeps its last
// good number (or kSeqUnread) and the rise is caught later.
// REQUIRES: the store lock, held since `read` was taken.
bool outside_change(const kiv_core::Result<int64_t>& read);

// What the app does about an outside change, wherever it is seen first:
// the page gets "synced" with 1 so that it refreshes its lists, and the sync
// worker is woken to send the change on. Either may be null and is then
// left out. Takes no lock but the event sink's and the channel's own; it is
// called after the store lock is released.
void report_outside_change(DesktopServices* events, WakeChannel* wake);

// ---------------------------------------------------------------------------
// HOLDER, slow.log and small shared reads.

// Sets HOLDER, the label of whoever took the store lock last.
// REQUIRES: the caller holds the store lock (or is about to release it).
void holding(std::string_view label);
// A copy of HOLDER ("" before anyone took the store).
std::string holder();

// SLOW_LOG: the path of slow.log; while unset nothing is ever written.
void set_slow_log(std::optional<std::string> path);
std::optional<std::string> slow_log();

// Writes "{time} {label}: waited {} ms (held by {}), ran {} ms" to slow.log
// when waited + ran, each in whole milliseconds, reach 250. Never fails.
void slow(std::string_view label, std::string_view held_by, std::chrono::nanoseconds waited,
          std::chrono::nanoseconds ran);

// Writes "{time} window: {what}" with the first 300 characters of `what`
// to slow.log, whatever its length. Never fails.
void note_slow(std::string_view what);

// The highest transaction sequence number of the store; 0 for an empty
// txns table. Fails with SQLite's error when the query fails.
// REQUIRES: the store lock.
kiv_core::Result<int64_t> max_seq(kiv_core::store::Store& store);

// Today's local date as "YYYY-MM-DD".
std::string today();

// The one way an error becomes a command's error text: the outermost
// message of the chain.
std::string err(const kiv_core::Error& e);

// The busy-retry rule of `with`: the pause between attempts and the budget
// after which a locked or busy failure is given up. Tests may shorten them.
struct RetryRule {
  std::chrono::milliseconds pause{250};
  std::chrono::seconds budget{60};
};
RetryRule retry_rule();
void set_retry_rule(RetryRule rule);

namespace detail {
// True when the failure's whole chain holds "database is locked" or
// "database is busy".
bool is_busy(const kiv_core::Error& e);
}  // namespace detail

// Runs `body(store)` with the store to itself and returns its value, or the
// error text of its failure (the outermost message).
//
// `body` returns a kiv_core::Result<T> (or Status). It is run again every
// 250 ms while its failure mentions a locked or busy database, until 60 s
// have passed; so it must take its inputs afresh on every run and leave
// nothing half done when it fails. The number read before the body goes
// through `outside_change`: a rise over the number recorded is another
// process's write that this call is the first to see, and once the store
// lock is released it is reported with `report_outside_change` (to
// state.events and WAKE). The body's own writes are never reported to the
// page. Afterwards SEEN_SEQ holds the store's highest transaction sequence
// number (a failed read leaves it as it was); when that grew during the
// call, or the number before the call could not be read, WAKE gets one
// message (one in all with an outside change). A rise during the call
// beyond the body's own commits (Store::logged_txns) is another process's
// write that landed while the body ran, and is reported the same way. A
// call whose wait and run reach 250 ms is written to slow.log as "command
// at line {line}". A poisoned store answers kPoisoned at once, without
// running the body, and a closed one kClosed. A store file that the body,
// or the checkpoint thread's look, found gone from its path is let go
// before the call returns, as far as another program's reader allows
// (Store::finish_leaving). A body that throws poisons the store and the
// exception goes on to the caller.
template <class F>
auto with(AppState& state, F&& body, std::source_location where = std::source_location::current())
    -> Outcome<typename std::invoke_result_t<F&, kiv_core::store::Store&>::value_type> {
  using R = std::invoke_result_t<F&, kiv_core::store::Store&>;
  using T = typename R::value_type;
  using clock = std::chrono::steady_clock;

  std::string held_by = holder();
  auto t0 = clock::now();
  std::unique_lock lock(state.mutex);
  if (state.poisoned) return std::unexpected(std::string(kPoisoned));
  if (state.closed) return std::unexpected(std::string(kClosed));
  auto waited = clock::now() - t0;
  holding("a command");
  auto t1 = clock::now();
  kiv_core::Result<int64_t> before = max_seq(state.store);
  // Taken before the body, so that none of the body's own writes is in it.
  bool outside = outside_change(before);
  const uint64_t own_before = state.store.logged_txns();
  RetryRule rule = retry_rule();

  std::optional<R> result;
  try {
    for (;;) {
      result.emplace(body(state.store));
      if (result->has_value()) break;
      if (clock::now() - t1 >= rule.budget) break;
      if (!detail::is_busy(result->error())) break;
      std::this_thread::sleep_for(rule.pause);
    }
  } catch (...) {
    state.poisoned = true;
    throw;
  }
  // A file found gone from its path, inside the body or by the checkpoint
  // thread meanwhile, is let go before the answer goes out.
  state.store.finish_leaving();

  Outcome<T> out = [&]() -> Outcome<T> {
    if (!result->has_value()) return std::unexpected(err(result->error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(**result);
    }
  }();
  // Without the number from before, the body may have written: a spare
  // wake costs the sync worker one round, a missed one leaves a change unsent.
  kiv_core::Result<int64_t> after = max_seq(state.store);
  if (after) {
    SEEN_SEQ.store(*after);
    // Another process may commit while the body runs: a rise beyond the
    // body's own commits is an outside change too, which nobody else will
    // report once SEEN_SEQ holds it.
    const auto own = static_cast<int64_t>(state.store.logged_txns() - own_before);
    if (before && *after - *before > own) outside = true;
    if (!outside && (!before || *after > *before)) send_wake();
  }
  slow("command at line " + std::to_string(where.line()), held_by, waited, clock::now() - t1);
  lock.unlock();
  if (outside) report_outside_change(state.events, wake_channel().get());
  return out;
}

}  // namespace kiv_desktop_lib
