// A desktop app's command layer on a fresh database file, for the suites
// that drive the dispatcher (they link kiv_desktop_lib).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/files/attach.hpp"
#include "core/store/store.hpp"
#include "desktop/commands/commands.hpp"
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
    kiv_desktop_lib::SEEN_SEQ.store(0);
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
    auto st = app->store.conn().prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value_or(false));
    return st->int64(0);
  }

  TempDir dir;
  std::string files;
  kiv_desktop_lib::States states;
  std::shared_ptr<kiv_desktop_lib::AppState> app;
  std::shared_ptr<kiv_desktop_lib::WakeChannel> wake;
  std::unique_ptr<kiv_desktop_lib::Dispatcher> dispatcher;
};

}  // namespace kiv_test
