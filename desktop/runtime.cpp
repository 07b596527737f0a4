#include "desktop/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/files/attach.hpp"
#include "core/files/backup.hpp"
#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/tasks/kiv.hpp"
#include "core/base/paths.hpp"
#include "core/tasks/remind.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/mstodo.hpp"

namespace kiv_desktop_lib {

std::atomic<bool> NEWS{false};
std::atomic<bool> WAIT_OK{false};
std::atomic<uint64_t> LISTENER{0};

namespace {

using Clock = std::chrono::steady_clock;
using kiv_core::remind::Instant;

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return (std::filesystem::path(folder) / name).string();
}

Instant now_instant() {
  return Instant(std::chrono::milliseconds(kiv_core::clock::now_ms()));
}

kiv_core::sync::LockedStore locked(AppState& app) {
  return kiv_core::sync::LockedStore{app.mutex, app.store, [&app] { return !app.usable(); }};
}

// The stored sync code is only looked at for being there; it is never kept.
bool sync_on(AppState& app) {
  std::lock_guard lock(app.mutex);
  if (!app.usable()) return false;
  auto code = app.store.meta("sync_code");
  return code && code->has_value();
}

// Moves Inbox tasks that belong elsewhere and turns the automatic order into
// stored sort keys, once per database. Failures are ignored.
void tidy_once(kiv_core::store::Store& store) {
  (void)kiv_core::kiv::tidy_inbox(store);
  (void)kiv_core::kiv::adopt_manual_order(store);
}

// In development mode, ORVANE_* variables may point the app at stand-ins for
// outside services (a test relay, a test Microsoft): the value when set,
// valid UTF-8 and not empty; none otherwise and always outside development.
std::optional<std::string> development_override(bool development, const char* name) {
  if (!development) return std::nullopt;
  const char* v = std::getenv(name);
  if (!v || !*v || !kiv_core::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

void use_stand_ins(bool development, MsTodo& mstodo, SyncState& sync) {
  if (auto v = development_override(development, "ORVANE_RELAY_URL")) sync.relay_url = *v;
  if (auto v = development_override(development, "ORVANE_MSTODO_AUTHORITY")) mstodo.microsoft.authority = *v;
  if (auto v = development_override(development, "ORVANE_MSTODO_GRAPH")) mstodo.microsoft.graph = *v;
  if (auto v = development_override(development, "ORVANE_MSTODO_CLIENT_ID")) mstodo.microsoft.client_id = *v;
}

}  // namespace

bool development_mode() {
  const char* db = std::getenv("ORVANE_DB");
  return db && *db && kiv_core::is_utf8(db);
}

std::vector<BackupTarget> backup_list(bool development, const std::string& db_path,
                                      const std::string& app_data, const Settings& settings) {
  if (development) {
    std::string folder = parent_of(db_path);
    return {{join(folder.empty() ? app_data : folder, "backups-dev"), kDevKeepBackups}};
  }
  uint64_t keep = settings.keep_backups.value_or(kDefaultKeepBackups);
  if (settings.backup_dirs.empty()) return {{join(app_data, "backups"), keep}};
  std::vector<BackupTarget> out;
  for (const BackupDir& d : settings.backup_dirs) out.push_back({d.path, d.keep.value_or(keep)});
  return out;
}

kiv_core::Result<std::unique_ptr<Runtime>> Runtime::setup(DesktopServices& services,
                                                          const SetupHooks& hooks,
                                                          const Periods& periods) {
  std::unique_ptr<Runtime> rt(new Runtime(services, periods));

  // The app data folder (private: it holds the database and its
  // backups, and with them the sync key), then the shell's tray and login item.
  rt->app_data_ = KIV_TRY(kiv_core::paths::app_data_dir());
  KIV_TRY(kiv_core::paths::make_private_dir(rt->app_data_));
  const bool development = development_mode();
  if (!development && hooks.background_setup) KIV_TRY(hooks.background_setup(rt->app_data_));

  // Settings and the database file.
  Settings settings = Settings::load(rt->app_data_);
  if (development) {
    rt->db_path_ = std::getenv("ORVANE_DB");
  } else if (settings.db) {
    rt->db_path_ = *settings.db;
  } else {
    rt->db_path_ = join(rt->app_data_, "kiv.db");
  }

  // Its folder, private, and slow.log beside it.
  std::string folder = parent_of(rt->db_path_);
  if (!folder.empty()) KIV_TRY(kiv_core::paths::make_private_dir(folder));
  if (!slow_log()) set_slow_log(join(folder, "slow.log"));

  // The store.
  std::string db_text = kiv_core::utf8_lossy(rt->db_path_);
  kiv_core::store::Store store = KIV_TRY(kiv_core::store::Store::open(db_text));
  rt->db_file_ = store.file();

  // Checkpoints go to their own thread when the store lets them.
  bool checkpoints = store.leave_checkpoints_to_background().has_value();

  // Once-only tidying of the task order; failures do not matter here.
  tidy_once(store);

  // Shared state.
  rt->files_dir_ = kiv_core::attach::files_dir(db_text);
  rt->app_ = std::make_shared<AppState>(std::move(store));
  rt->app_->events = &services;
  rt->states_.manage(rt->app_);
  rt->states_.manage(std::make_shared<PendingUpdate>());
  rt->states_.manage(std::make_shared<FilesDir>(FilesDir{rt->files_dir_}));
  auto mstodo = std::make_shared<MsTodo>();
  mstodo->open_url = [&services](const std::string& url) { services.open(url); };
  mstodo->progress = [&services](const std::string& text) { services.emit("mstodo-progress", text); };
  rt->states_.manage(mstodo);
  rt->states_.manage(std::make_shared<AppHandle>(AppHandle{rt.get()}));

  // Where backups go.
  rt->backups_ = backup_list(development, rt->db_path_, rt->app_data_, settings);

  // The wake channel, with one wake already queued for the worker.
  rt->wake_ = std::make_shared<WakeChannel>();
  rt->sync_ = std::make_shared<SyncState>();
  rt->sync_->wake = rt->wake_;
  use_stand_ins(development, *mstodo, *rt->sync_);
  rt->states_.manage(rt->sync_);
  set_wake(rt->wake_);
  (void)rt->wake_->send();

  // The threads, with the capture window between them. A file moved away
  // is let go by the store, under the store lock: by the checkpoint thread
  // when the store is free, else by whoever holds it, as its command (or
  // sync step) ends.
  if (checkpoints && rt->db_file_) {
    auto leave = [app = rt->app_] {
      app->store.note_gone();
      std::unique_lock lock(app->mutex, std::try_to_lock);
      if (lock) {
        if (!app->usable()) return kiv_core::store::LetGo::done;
        app->store.finish_leaving();
      }
      return app->store.let_go_state();
    };
    rt->checkpoints_ = std::make_unique<kiv_core::store::CheckpointThread>(*rt->db_file_, leave,
                                                                           periods.checkpoint);
  }
  rt->spawn([r = rt.get()] { r->sync_worker_loop(); });
  rt->start_listener();
  if (hooks.quick_capture_setup) {
    if (auto made = hooks.quick_capture_setup(); !made) {
      std::fprintf(stderr, "capture hotkey: %s\n", made.error().full().c_str());
    }
  }
  rt->spawn([r = rt.get()] { r->watcher_loop(); });
  rt->spawn([r = rt.get()] { r->reminder_loop(); });
  rt->spawn([r = rt.get()] { r->backup_loop(); });

  // Last, the main window's title.
  if (hooks.set_title) hooks.set_title("Orvane");
  return rt;
}

void Runtime::close_store() {
  // The checkpoint thread's connection, then any other of the threads'
  // own, end before the store's: so its close is the file's last in this
  // process.
  checkpoints_.reset();
  {
    std::lock_guard own(own_connections_);
    store_closed_ = true;
  }
  std::lock_guard lock(app_->mutex);
  app_->close();
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (wake_) wake_->send();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool Runtime::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

void Runtime::spawn(std::function<void()> body) {
  std::lock_guard lock(threads_mutex_);
  threads_.emplace_back(std::move(body));
}

void Runtime::start_listener() {
  uint64_t generation = LISTENER.fetch_add(1) + 1;
  WAIT_OK = false;
  spawn([this, generation] { listener_loop(generation); });
}

// ---------------------------------------------------------------------------
// Threads

void Runtime::sync_worker_loop() {
  auto last_round = Clock::now() - std::chrono::seconds(3600);
  while (!stopping()) {
    bool woken = wake_->recv_for(periods_.sync_wait);
    if (stopping()) return;
    if (woken) {
      if (!NEWS.exchange(false) && !pause(periods_.sync_debounce)) return;
      wake_->drain();
    }
    if (!sync_on(*app_)) continue;
    if (!woken && WAIT_OK && Clock::now() - last_round < periods_.sync_timed_rounds) continue;
    last_round = Clock::now();
    {
      std::lock_guard lock(sync_->mutex);
      if (!sync_->poisoned) sync_->status.running = true;
    }
    holding("sync");
    auto t0 = Clock::now();
    auto round = kiv_core::sync::run_with_files(locked(*app_), std::filesystem::path(files_dir_));
    slow("sync run (network included)", "-", std::chrono::nanoseconds(0), Clock::now() - t0);
    {
      std::lock_guard lock(sync_->mutex);
      if (!sync_->poisoned) {
        SyncStatus& s = sync_->status;
        s.running = false;
        if (round) {
          s.last = kiv_core::store::now_iso();
          s.error.reset();
          s.files_full = round->files_full;
        } else {
          s.error = round.error().full();
        }
      }
    }
    services_.emit("synced", kiv_core::Json(round ? round->applied : 0));
  }
}

void Runtime::listener_loop(uint64_t generation) {
  int backoff = 1;
  while (!stopping()) {
    if (LISTENER.load() != generation) return;
    if (!sync_on(*app_)) {
      WAIT_OK = false;
      if (!pause(periods_.listener_sync_off)) return;
      continue;
    }
    auto t0 = Clock::now();
    auto news = kiv_core::sync::wait_for_news(locked(*app_));
    if (LISTENER.load() != generation) return;
    if (!news) {
      WAIT_OK = false;
      if (!pause(periods_.listener_backoff_unit * backoff)) return;
      backoff = std::min(backoff * 2, kListenerMaxBackoff);
      continue;
    }
    WAIT_OK = true;
    if (*news) {
      NEWS = true;
      (void)sync_->wake->send();
      if (!pause(periods_.listener_after_news)) return;
      backoff = 1;
      continue;
    }
    backoff = 1;
    if (Clock::now() - t0 < periods_.listener_long_poll && !pause(periods_.listener_quick_empty)) return;
  }
}

bool watch_once(AppState& app, DesktopServices& events, WakeChannel* wake) {
  bool outside = false;
  {
    std::lock_guard lock(app.mutex);
    if (!app.usable()) return false;
    holding("outside-change watcher");
    auto t0 = Clock::now();
    kiv_core::Result<int64_t> seq = max_seq(app.store);
    slow("watcher", "-", std::chrono::nanoseconds(0), Clock::now() - t0);
    // Recorded before the lock goes: a command that takes the store next
    // then finds the number already seen and does not report it again.
    outside = outside_change(seq);
  }
  if (outside) report_outside_change(&events, wake);
  return outside;
}

void Runtime::watcher_loop() {
  while (pause(periods_.watcher)) (void)watch_once(*app_, services_, sync_->wake.get());
}

void Runtime::reminder_loop() {
  std::optional<Instant> last_check;
  std::optional<Instant> last_save;
  for (bool first = true; first || pause(periods_.remind); first = false) {
    Instant now = now_instant();
    std::vector<kiv_core::remind::Reminder> due;
    {
      std::lock_guard lock(app_->mutex);
      if (app_->usable()) {
        holding("reminder check");
        auto t0 = Clock::now();
        std::optional<Instant> start = last_check;
        if (!start) {
          auto seen = kiv_core::remind::seen(app_->store);
          if (seen) start = *seen;
        }
        if (start && *start < now) {
          auto found = kiv_core::remind::between(app_->store, *start, now);
          if (found) due = std::move(*found);
        }
        slow("reminder check", "-", std::chrono::nanoseconds(0), Clock::now() - t0);
      }
    }
    last_check = now;
    if (!due.empty() || !last_save || now - *last_save > periods_.remind_save) {
      last_save = now;
      auto t0 = Clock::now();
      kiv_core::Status saved;
      {
        std::lock_guard own(own_connections_);
        if (store_closed_) return;
        saved = db_file_ ? kiv_core::remind::save_seen(*db_file_, now) : kiv_core::Status{};
        if (!saved) {
          std::fprintf(stderr, "reminder time not saved: %s\n", saved.error().full().c_str());
        }
      }
      if (!saved) leave_if_gone();
      slow("reminder time saved (holds nothing)", "-", std::chrono::nanoseconds(0), Clock::now() - t0);
    }
    for (const auto& r : due) services_.notify(r.title, "Orvane reminder");
  }
}

void Runtime::leave_if_gone() {
  std::lock_guard lock(app_->mutex);
  if (app_->usable()) (void)app_->store.check_in_place();
}

void Runtime::backup_loop() {
  for (bool first = true; first || pause(periods_.backup); first = false) {
    auto t0 = Clock::now();
    bool refused = false;
    {
      // The copies of the database, on a connection of its own to the
      // app's file alone: a database moved away meanwhile is neither backed
      // up as a new empty one nor taken for the file now at its path.
      std::lock_guard own(own_connections_);
      if (store_closed_) return;
      if (!db_file_) continue;
      auto store = kiv_core::store::Store::open_existing(*db_file_);
      refused = !store;
      for (const BackupTarget& target : backups_) {
        if (!store) break;
        std::string today = kiv_core::clock::local_today();
        for (const auto& outcome : kiv_core::backup::daily(*store, {target.folder}, target.keep, today)) {
          if (!outcome) std::fprintf(stderr, "backup failed: %s\n", outcome.error().full().c_str());
        }
      }
    }
    if (refused) {
      leave_if_gone();
      continue;
    }
    // Then the attachment files, which may take long, with the database
    // closed again.
    for (const BackupTarget& target : backups_) {
      if (auto copied = kiv_core::attach::backup(files_dir_, join(target.folder, "files")); !copied) {
        std::fprintf(stderr, "file backup failed: %s\n", copied.error().full().c_str());
      }
    }
    slow("backup (background, holds nothing)", "-", std::chrono::nanoseconds(0), Clock::now() - t0);
  }
}

// ---------------------------------------------------------------------------
// Commands

Answer sync_soon_cmd(const Call& c) {
  SyncState* sync = KIV_ARG(c.state<SyncState>("SyncState"));
  if (sync->wake) (void)sync->wake->send();
  return Answer::null();
}

Answer sync_resume_cmd(const Call& c) {
  AppHandle* handle = KIV_ARG(c.state<AppHandle>("AppHandle"));
  SyncState* sync = KIV_ARG(c.state<SyncState>("SyncState"));
  if (sync->wake) (void)sync->wake->send();
  if (handle->runtime) handle->runtime->start_listener();
  return Answer::null();
}

Answer set_badge_cmd(const Call& c) {
  AppHandle* handle = KIV_ARG(c.state<AppHandle>("AppHandle"));
  int64_t count = KIV_ARG(c.int64("count"));
  (void)KIV_ARG(c.uint32("size"));
  (void)KIV_ARG(c.bytes("overlay"));
  (void)KIV_ARG(c.bytes("corner"));
  if (!handle->runtime) return Answer::null();
  if (auto shown = handle->runtime->services().set_badge(count); !shown) {
    return Answer::error(shown.error().top());
  }
  return Answer::null();
}

}  // namespace kiv_desktop_lib
