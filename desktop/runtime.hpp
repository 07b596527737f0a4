// The desktop runtime: the setup step that opens the app's store and fills
// the shared state, and the background threads that checkpoint the
// write-ahead log, drive sync, notice other processes' writes, turn due
// reminders into notifications and write daily backups.
//
// Everything the threads show goes through DesktopServices, so the runtime
// runs the same in the app and, headless, in tests.
//
// Lock order: the store lock (AppState::mutex) before HOLDER; the SyncState
// status mutex is never taken while the store lock is held; no thread holds
// the store lock during a network request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"
#include "desktop/access.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/services.hpp"
#include "desktop/settings.hpp"
#include "desktop/commands/sync.hpp"
#include "desktop/update.hpp"

namespace kiv_desktop_lib {

// ---------------------------------------------------------------------------
// Periods of the background threads

inline constexpr std::chrono::milliseconds kSyncWaitAtMost{15'000};
inline constexpr std::chrono::milliseconds kSyncDebounce{500};
// While the long poll works, timed rounds come at most this often.
inline constexpr std::chrono::milliseconds kSyncTimedRoundsEvery{300'000};
inline constexpr std::chrono::milliseconds kListenerSyncOffPause{5'000};
// Listener back-off after a failed poll: 1, 2, 4, 8, 15, 15, ... units.
inline constexpr int kListenerMaxBackoff = 15;
inline constexpr std::chrono::milliseconds kListenerBackoffUnit{1'000};
inline constexpr std::chrono::milliseconds kListenerAfterNews{800};
// An empty answer quicker than kListenerLongPoll is followed by this pause.
inline constexpr std::chrono::milliseconds kListenerLongPoll{5'000};
inline constexpr std::chrono::milliseconds kListenerQuickEmptyPause{30'000};
inline constexpr std::chrono::milliseconds kWatcherEvery{3'000};
inline constexpr std::chrono::milliseconds kRemindEvery{20'000};
// Without reminders found, the check time is saved at most this often.
inline constexpr std::chrono::milliseconds kRemindSaveEvery{600'000};
inline constexpr std::chrono::milliseconds kBackupEvery{3'600'000};

inline constexpr uint64_t kDefaultKeepBackups = 30;
inline constexpr uint64_t kDevKeepBackups = 5;

// The periods in force; tests shorten them.
struct Periods {
  std::chrono::milliseconds checkpoint = kiv_core::store::kCheckpointEvery;
  std::chrono::milliseconds sync_wait = kSyncWaitAtMost;
  std::chrono::milliseconds sync_debounce = kSyncDebounce;
  std::chrono::milliseconds sync_timed_rounds = kSyncTimedRoundsEvery;
  std::chrono::milliseconds listener_sync_off = kListenerSyncOffPause;
  std::chrono::milliseconds listener_backoff_unit = kListenerBackoffUnit;
  std::chrono::milliseconds listener_after_news = kListenerAfterNews;
  std::chrono::milliseconds listener_long_poll = kListenerLongPoll;
  std::chrono::milliseconds listener_quick_empty = kListenerQuickEmptyPause;
  std::chrono::milliseconds watcher = kWatcherEvery;
  std::chrono::milliseconds remind = kRemindEvery;
  std::chrono::milliseconds remind_save = kRemindSaveEvery;
  std::chrono::milliseconds backup = kBackupEvery;
};

// ---------------------------------------------------------------------------
// Process-wide statics of the news listener

extern std::atomic<bool> NEWS;         // the relay reported news; the worker skips its debounce
extern std::atomic<bool> WAIT_OK;      // the relay's long poll is working
extern std::atomic<uint64_t> LISTENER;  // the current listener generation

// The application handle the runtime's own commands use.
class Runtime;
struct AppHandle {
  Runtime* runtime = nullptr;
};

// One backup folder and how many backups it keeps.
struct BackupTarget {
  std::string folder;
  uint64_t keep = kDefaultKeepBackups;
  bool operator==(const BackupTarget&) const = default;
};

// What the setup step asks of the shell, in its order. Any may be empty.
struct SetupHooks {
  // Tray icon, start at login once, "--hidden". Outside development mode;
  // its failure ends start-up.
  std::function<kiv_core::Status(const std::string& app_data)> background_setup;
  // The capture window and its hotkey; a failure is only printed.
  std::function<kiv_core::Status()> quick_capture_setup;
  // Sets the main window's title.
  std::function<void(std::string_view title)> set_title;
};

// True when ORVANE_DB is set, valid UTF-8 and not empty.
bool development_mode();

// One pass of the outside-change watcher: reads the highest transaction
// sequence number under the store lock (HOLDER "outside-change watcher",
// slow.log "watcher") and records it by the rule of `outside_change`; on a
// rise it reports the change with `report_outside_change` to `events` and
// `wake` after releasing the store lock. True when it reported. A poisoned
// store is not read.
bool watch_once(AppState& app, DesktopServices& events, WakeChannel* wake);

class Runtime {
 public:
  // The setup step: app data folder (0700), the shell's background setup,
  // settings.json, the database file and its folder (0700), slow.log
  // beside it, the store, the checkpoint thread, tidying the inbox and
  // adopting manual order, the shared state objects, the wake channel and
  // one queued wake, then the sync worker, the news listener, the capture
  // window, the outside-change watcher, the reminder and backup threads, and
  // the main window's title. A failure before the threads returns the error
  // chain ("creating {folder}", "opening {db}", ...) and starts no thread.
  static kiv_core::Result<std::unique_ptr<Runtime>> setup(DesktopServices& services,
                                                          const SetupHooks& hooks,
                                                          const Periods& periods = {});

  // Closes the app's store for good as the app quits. When no other
  // program has the file open, SQLite then folds the write-ahead log back
  // into the database and removes it, so that the database file alone
  // holds every change. The threads' own connections end first: the
  // checkpoint thread stops, a backup pass or a saving of the reminder time
  // under way finishes its database work, and none starts afterwards.
  // Commands and threads that ask for the store afterwards get kClosed or
  // skip their work. Threads are not stopped otherwise.
  void close_store();

  // Stops and joins every thread (tests; the app never stops them).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a new news listener generation; older listeners end at their
  // next check and their answer is dropped.
  void start_listener();

  const States& states() const { return states_; }
  const std::string& app_data() const { return app_data_; }
  const std::string& db_path() const { return db_path_; }
  const std::vector<BackupTarget>& backups() const { return backups_; }
  AppState& app() { return *app_; }
  // Background checkpoints run so far; 0 without the checkpoint thread.
  uint64_t checkpoint_runs() const { return checkpoints_ ? checkpoints_->runs() : 0; }
  // The checkpoint thread found the database moved away and had the store
  // let it go.
  bool checkpoint_left() const { return checkpoints_ && checkpoints_->left(); }
  SyncState& sync() { return *sync_; }
  DesktopServices& services() { return services_; }

 private:
  Runtime(DesktopServices& services, const Periods& periods)
      : services_(services), periods_(periods) {}

  // Sleeps `d` unless stopping; false when stopping.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const { return stop_.load(); }
  void spawn(std::function<void()> body);

  void sync_worker_loop();
  void listener_loop(uint64_t generation);
  void watcher_loop();
  void reminder_loop();
  void backup_loop();
  // After a connection of a thread's own was refused: when that was for
  // the store's file being gone from its path, the store lets it go now
  // (Store::check_in_place) rather than at the checkpoint thread's next look.
  void leave_if_gone();

  DesktopServices& services_;
  Periods periods_;
  States states_;
  std::string app_data_;
  std::string db_path_;
  // The file the app's store opened; the threads' own connections open
  // that file alone.
  std::optional<kiv_core::store::FileId> db_file_;
  std::string files_dir_;
  std::vector<BackupTarget> backups_;
  std::shared_ptr<AppState> app_;
  std::shared_ptr<SyncState> sync_;
  std::shared_ptr<WakeChannel> wake_;
  // Present when the store left checkpoints to the background.
  std::unique_ptr<kiv_core::store::CheckpointThread> checkpoints_;
  // Held while a thread has a connection of its own to the file open (a
  // backup pass, the saving of the reminder time); once the store is
  // closed, none opens one again.
  std::mutex own_connections_;
  bool store_closed_ = false;  // GUARDED_BY(own_connections_)

  std::atomic<bool> stop_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;  // GUARDED_BY(threads_mutex_)
};

// The backup list: in development mode backups-dev beside the database
// (in the app data folder when the path has no folder) keeping 5; else the
// "backup_dirs" entries, or the app data folder's backups, keeping their
// own count or "keep_backups" (30 when absent).
std::vector<BackupTarget> backup_list(bool development, const std::string& db_path,
                                      const std::string& app_data, const Settings& settings);

// The runtime's synchronous commands (run on the receiving thread).
// sync_soon: one wake for the sync worker. sync_resume: one wake and a new
// listener generation. set_badge: count, size, overlay, corner; the count
// goes to the launcher badge.
Answer sync_soon_cmd(const Call& c);
Answer sync_resume_cmd(const Call& c);
Answer set_badge_cmd(const Call& c);

}  // namespace kiv_desktop_lib
