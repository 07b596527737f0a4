// A desktop app's command layer on a fresh database file, for the suites
// that drive the dispatcher (they link kiv_desktop_lib).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/files/attach.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "desktop/commands/commands.hpp"
#include "tests/support/query.hpp"
#include "tests/support/support.hpp"

namespace kiv_test {

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = kiv_core::store::Store::open(dir.file("kiv.db"));
    ASSERT_TRUE(store) << store.error().full();
    app = std::make_shared<kiv_desktop_lib::AppState>(std::move(*store));
    files = kiv_core::attach::files_dir(dir.file("kiv.db"));
    states.manage(app);
    states.manage(std::make_shared<kiv_desktop_lib::FilesDir>(kiv_desktop_lib::FilesDir{files}));
    kiv_desktop_lib::set_slow_log(dir.file("slow.log"));
    wake = std::make_shared<kiv_desktop_lib::WakeChannel>();
    kiv_desktop_lib::set_wake(wake);
    kiv_desktop_lib::set_retry_rule({});
    kiv_desktop_lib::SEEN_SEQ.store(kiv_desktop_lib::kSeqUnread);
    dispatcher = std::make_unique<kiv_desktop_lib::Dispatcher>(states);
  }
  void TearDown() override {
    dispatcher.reset();
    kiv_desktop_lib::set_slow_log(std::nullopt);
    kiv_desktop_lib::set_wake(nullptr);
    kiv_desktop_lib::set_retry_rule({});
  }

  kiv_desktop_lib::Answer call(const std::string& name,
                               kiv_core::Json args = kiv_core::Json::object()) {
    return dispatcher->call(name, std::move(args));
  }
  // The JSON of a successful call (fails the test on an error answer).
  kiv_core::Json json(const std::string& name, kiv_core::Json args = kiv_core::Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_EQ(a.kind, kiv_desktop_lib::Answer::Kind::json) << name << ": " << a.body;
    if (a.kind != kiv_desktop_lib::Answer::Kind::json) return nullptr;
    return kiv_core::Json::parse(a.body);
  }

  // Commits one action on the app's store, outside any command; returns the
  // new record's id.
  std::string act(const std::string& label, kiv_core::store::Entity kind,
                  kiv_core::store::Fields fields) {
    std::lock_guard lock(app->mutex);
    auto txn = app->store.begin(label);
    EXPECT_TRUE(txn);
    auto id = txn->create(kind, fields);
    EXPECT_TRUE(id) << id.error().full();
    auto committed = txn->commit();
    EXPECT_TRUE(committed);
    return *id;
  }
  std::string add_task(const std::string& title) {
    return act("Add \"" + title + "\"", kiv_core::store::Entity::task, {{"title", title}});
  }
  int64_t count(const std::string& sql) {
    std::lock_guard lock(app->mutex);
    return query_int(app->store.conn(), sql);
  }

  // Another connection that holds the database's write lock from now on
  // and lets it go after `hold`; join() waits for that. The app's busy
  // timeout drops to 20 ms first, so a command's own retry loop does the
  // waiting.
  class WriteLockHolder {
   public:
    WriteLockHolder(const std::string& db, std::chrono::milliseconds hold) {
      auto conn = kiv_core::sql::Connection::open(db, SQLITE_OPEN_READWRITE);
      if (!conn) {
        ADD_FAILURE() << conn.error().full();
        return;
      }
      other_.emplace(std::move(*conn));
      EXPECT_TRUE(other_->exec("BEGIN IMMEDIATE"));
      thread_ = std::thread([this, hold] {
        std::this_thread::sleep_for(hold);
        EXPECT_TRUE(other_->exec("COMMIT"));
      });
    }
    ~WriteLockHolder() { join(); }
    void join() {
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::optional<kiv_core::sql::Connection> other_;
    std::thread thread_;
  };
  std::unique_ptr<WriteLockHolder> hold_write_lock(std::chrono::milliseconds hold) {
    {
      std::lock_guard lock(app->mutex);
      EXPECT_TRUE(app->store.set_busy_timeout(20));
    }
    return std::make_unique<WriteLockHolder>(dir.file("kiv.db"), hold);
  }

  TempDir dir;
  std::string files;
  kiv_desktop_lib::States states;
  std::shared_ptr<kiv_desktop_lib::AppState> app;
  std::shared_ptr<kiv_desktop_lib::WakeChannel> wake;
  std::unique_ptr<kiv_desktop_lib::Dispatcher> dispatcher;
};

}  // namespace kiv_test
