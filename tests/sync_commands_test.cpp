// The sync commands through the real dispatcher.
#include "desktop/commands/sync.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/base/clock.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "desktop/commands/commands.hpp"
#include "tests/support/desktop_app.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/support.hpp"

using kiv_core::Json;
using kiv_core::store::Store;
using kiv_desktop_lib::Answer;
using kiv_desktop_lib::AppState;
using kiv_desktop_lib::Dispatcher;
using kiv_desktop_lib::SyncState;
using kiv_desktop_lib::SyncStatus;

namespace {

constexpr const char* kCode = "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPQ";

class SyncCommands : public kiv_test::DesktopApp {
 protected:
  void SetUp() override {
    DesktopApp::SetUp();
    sync = std::make_shared<SyncState>();
    sync->wake = std::make_shared<kiv_desktop_lib::WakeChannel>();
    states.manage(sync);
  }

  Json info() {
    Answer a = call("sync_info");
    EXPECT_TRUE(a.ok()) << a.body;
    return Json::parse(a.body);
  }
  std::optional<std::string> meta(const std::string& key) {
    std::lock_guard lock(app->mutex);
    return *app->store.meta(key);
  }

  std::shared_ptr<SyncState> sync;
};

}  // namespace

TEST_F(SyncCommands, EnableWithoutACodeMakesANewKeyOnTheDefaultRelay) {
  for (Json args : {Json::object(), Json{{"code", nullptr}}, Json{{"code", ""}},
                    Json{{"code", " \t\n\xE2\x80\x83"}}}) {
    sync->wake->drain();
    Answer a = call("sync_enable", args);
    ASSERT_TRUE(a.ok()) << a.body;
    std::string code = Json::parse(a.body).get<std::string>();
    EXPECT_TRUE(std::regex_match(code, std::regex("([A-Z2-7]{4}-){12}[A-Z2-7]{4}"))) << code;
    EXPECT_EQ(meta("sync_code"), code);
    EXPECT_EQ(meta("sync_url"), kiv_core::sync::default_relay_url());
    EXPECT_EQ(meta("sync_after"), "0");
    EXPECT_EQ(sync->wake->pending(), 1u);
  }
}

TEST_F(SyncCommands, EnableWithACodeOrAnInvitation) {
  struct Case {
    std::string code;
    std::string url;
  } cases[] = {
      {"aaaq eaye auda ocaj bifq ydio b4ib ceqt cqkr mfyy denb wha5 dypq",
       kiv_core::sync::default_relay_url()},
      {std::string("  ") + kCode + "\n", kiv_core::sync::default_relay_url()},
      {std::string("orvane://sync?url=https://relay.example.org//&code=") + kCode,
       "https://relay.example.org"},
      {std::string("orvane://sync?code=") + kCode + "&url=http://127.0.0.1:9", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    Answer a = call("sync_enable", {{"code", c.code}});
    ASSERT_TRUE(a.ok()) << a.body;
    EXPECT_EQ(Json::parse(a.body), kCode);
    EXPECT_EQ(meta("sync_code"), kCode);
    EXPECT_EQ(meta("sync_url"), c.url);
  }
}

// The app's relay for a new key and a bare code (a test relay in development
// mode); an invitation keeps its own.
TEST_F(SyncCommands, NewKeysAndBareCodesUseTheAppsRelay) {
  sync->relay_url = "http://127.0.0.1:7";
  struct Case {
    Json code;
    std::string url;
  } cases[] = {
      {nullptr, "http://127.0.0.1:7"},
      {kCode, "http://127.0.0.1:7"},
      {std::string("orvane://sync?url=https://relay.example.org&code=") + kCode, "https://relay.example.org"},
      {std::string("orvane://sync?code=") + kCode, "http://127.0.0.1:7"},
  };
  for (const auto& c : cases) {
    Answer a = call("sync_enable", {{"code", c.code}});
    ASSERT_TRUE(a.ok()) << a.body;
    EXPECT_EQ(meta("sync_url"), c.url) << c.code.dump();
  }
}

TEST_F(SyncCommands, BadCodesWriteNothingAndWakeNothing) {
  struct Case {
    std::string code;
    std::string error;
  } cases[] = {
      {"not a code", "That sync code is not valid"},
      {"orvane://sync?url=https://relay.example.org", "That QR code is not a Orvane sync code"},
      {"orvane://sync?code=ABCD&url=https://relay.example.org", "That sync code is not valid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("sync_enable", {{"code", c.code}}), Answer::error(c.error));
    EXPECT_FALSE(meta("sync_code"));
    EXPECT_FALSE(meta("sync_url"));
    EXPECT_EQ(sync->wake->pending(), 0u);
  }
  Answer wrong = call("sync_enable", {{"code", 5}});
  EXPECT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.body.starts_with("invalid args `code` for command `sync_enable`")) << wrong.body;
}

TEST_F(SyncCommands, InfoReportsStoreAndStatus) {
  Json off = info();
  EXPECT_EQ(off, Json::parse("{\"enabled\":false,\"running\":false,\"last\":null,\"error\":null,"
                             "\"files_full\":false,\"code\":null,\"url\":null,\"qr\":null}"));

  ASSERT_TRUE(call("sync_enable", {{"code", std::string("orvane://sync?url=https://r.example&code=") + kCode}}).ok());
  {
    std::lock_guard lock(app->mutex);
    ASSERT_TRUE(app->store.set_meta("sync_last", std::string("2026-12-01T10:00:00Z")));
  }
  Json on = info();
  EXPECT_TRUE(on["enabled"]);
  EXPECT_FALSE(on["running"]);
  EXPECT_EQ(on["last"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(on["code"], kCode);
  EXPECT_EQ(on["url"], "https://r.example");
  ASSERT_TRUE(on["qr"].is_string());
  EXPECT_TRUE(on["qr"].get<std::string>().starts_with("<svg"));
  std::vector<std::string> keys;
  for (auto it = on.begin(); it != on.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "running", "last", "error", "files_full",
                                            "code", "url", "qr"}));

  // The worker's status wins for last, and enable leaves the status alone.
  {
    std::lock_guard lock(sync->mutex);
    sync->status = SyncStatus{"2026-12-02T08:00:00Z", "fetching changes", true, true};
  }
  ASSERT_TRUE(call("sync_enable", {{"code", kCode}}).ok());
  Json status = info();
  EXPECT_EQ(status["last"], "2026-12-02T08:00:00Z");
  EXPECT_EQ(status["error"], "fetching changes");
  EXPECT_TRUE(status["running"]);
  EXPECT_TRUE(status["files_full"]);

  // Only a code stored: on, but no invitation to show.
  {
    std::lock_guard lock(app->mutex);
    ASSERT_TRUE(app->store.set_meta("sync_url", std::nullopt));
  }
  Json half = info();
  EXPECT_TRUE(half["enabled"]);
  EXPECT_TRUE(half["qr"].is_null());
  EXPECT_TRUE(half["url"].is_null());

  // A stored code that does not read.
  {
    std::lock_guard lock(app->mutex);
    ASSERT_TRUE(app->store.set_meta("sync_url", std::string("https://r.example")));
    ASSERT_TRUE(app->store.set_meta("sync_code", std::string("broken")));
  }
  EXPECT_EQ(call("sync_info"), Answer::error("That sync code is not valid"));
}

TEST_F(SyncCommands, InfoSaysWhenADevicesClockIsAhead) {
  ASSERT_TRUE(call("sync_enable", {{"code", kCode}}).ok());
  const int64_t far = kiv_core::clock::now_ms() + 40LL * 24 * 3600 * 1000;
  auto far_change = [&](uint32_t counter, const std::string& field) {
    return kiv_core::store::RemoteChange{kiv_core::hlc::clock_text(far, counter, "feedf00d"),
                                         "feedf00d", "task", "t1", field, "x"};
  };
  struct Case {
    std::vector<kiv_core::store::RemoteChange> received;
    std::optional<SyncStatus> status;
    Json error;
  } cases[] = {
      {{}, std::nullopt, nullptr},
      {{far_change(0, "title")},
       std::nullopt,
       "A device's clock is more than a day ahead: 1 change from it waits here until this "
       "device's clock catches up."},
      {{far_change(1, "notes"), far_change(2, "due")},
       std::nullopt,
       "A device's clock is more than a day ahead: 3 changes from it wait here until this "
       "device's clock catches up."},
      // A failed round says so first.
      {{}, SyncStatus{std::nullopt, "fetching changes", false, false}, "fetching changes"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(app->mutex);
      ASSERT_TRUE(app->store.apply_remote(c.received).has_value());
    }
    if (c.status) {
      std::lock_guard lock(sync->mutex);
      sync->status = *c.status;
    }
    EXPECT_EQ(info()["error"], c.error);
  }
  // Sync off: nothing to report.
  {
    std::lock_guard lock(sync->mutex);
    sync->status = SyncStatus{};
  }
  ASSERT_TRUE(call("sync_disable").ok());
  EXPECT_EQ(info()["error"], nullptr);
}

TEST_F(SyncCommands, DisableClearsSettingsAndStatus) {
  ASSERT_TRUE(call("sync_enable").ok());
  {
    std::lock_guard lock(app->mutex);
    ASSERT_TRUE(app->store.set_meta("sync_last", std::string("2026-12-01T10:00:00Z")));
    ASSERT_TRUE(app->store.set_meta("file_up:x", std::string("1")));
  }
  {
    std::lock_guard lock(sync->mutex);
    sync->status = SyncStatus{"t", "e", true, true};
  }
  EXPECT_EQ(call("sync_disable"), Answer::null());
  EXPECT_EQ(info(), Json::parse("{\"enabled\":false,\"running\":false,\"last\":null,\"error\":null,"
                                "\"files_full\":false,\"code\":null,\"url\":null,\"qr\":null}"));
  EXPECT_FALSE(meta("sync_after"));
  EXPECT_EQ(meta("file_up:x"), "1");
}

TEST_F(SyncCommands, BrokenStatusLockAndMissingState) {
  ASSERT_TRUE(call("sync_enable").ok());
  {
    std::lock_guard lock(sync->mutex);
    sync->poisoned = true;
  }
  const auto poisoned = Answer::error("poisoned lock: another task failed inside");
  EXPECT_EQ(call("sync_info"), poisoned);
  EXPECT_EQ(call("sync_disable"), poisoned);
  EXPECT_FALSE(meta("sync_code"));  // already off in the store

  kiv_desktop_lib::States only_store;
  only_store.manage(app);
  Dispatcher bare(only_store, 1);
  EXPECT_EQ(bare.call("sync_info", Json::object()),
            Answer::error("state not managed for field `y` on command `sync_info`: the state "
                          "object was never registered"));
}

TEST_F(SyncCommands, TheAppStoreRunsARound) {
  ASSERT_TRUE(call("sync_enable", {{"code", kCode}}).ok());
  {
    std::lock_guard lock(app->mutex);
    ASSERT_TRUE(app->store.set_meta(
        "sync_url", "http://127.0.0.1:" + std::to_string(kiv_test::unused_port())));
  }
  auto shared = kiv_desktop_lib::locked_store(*app);
  auto r = kiv_core::sync::run_with_files(shared, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("fetching changes: Cannot reach the sync server ("))
      << r.error().full();
  {
    std::lock_guard lock(app->mutex);
    app->poisoned = true;
  }
  auto p = kiv_core::sync::run_with_files(shared, std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().full(), "database lock poisoned");
  {
    std::lock_guard lock(app->mutex);
    app->poisoned = false;
  }
}
