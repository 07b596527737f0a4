#include "desktop/access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "tests/support/desktop_app.hpp"
#include "tests/support/support.hpp"

using namespace std::chrono_literals;
using kiv_core::Error;
using kiv_core::Result;
using kiv_core::Status;
using kiv_core::store::Store;
using kiv_desktop_lib::with;

namespace {

// The desktop app of tests/support; these tests call `with` on its state
// directly.
class AccessTest : public kiv_test::DesktopApp {
 protected:
  std::string slow_lines() { return kiv_test::read_file(dir.file("slow.log")); }
};

TEST_F(AccessTest, RetriesWhileLockedThenAnswersAndLogsTheSlowCall) {
  int attempts = 0;
  auto r = with(*app, [&](Store&) -> Result<int> {
    if (++attempts <= 2) return kiv_core::fail("database is locked");
    return 7;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(attempts, 3);
  std::string log = slow_lines();
  EXPECT_NE(log.find(": waited "), std::string::npos) << log;
  EXPECT_NE(log.find(" ms (held by "), std::string::npos) << log;
  EXPECT_NE(log.find("command at line "), std::string::npos) << log;
}

TEST_F(AccessTest, OtherFailuresEndAtOnceWithTheOutermostMessage) {
  struct Case {
    Error error;
    int attempts;  // how often the body ran
    std::string text;
  };
  kiv_desktop_lib::set_retry_rule({10ms, 1s});
  std::vector<Case> cases = {
      {Error("A project needs a name"), 1, "A project needs a name"},
      {Error("database is busy").context("reading tasks"), 0, "reading tasks"},
      {Error("Database Is Locked"), 1, "Database Is Locked"},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    bool busy = c.attempts == 0;
    auto r = with(*app, [&](Store&) -> Status {
      ++attempts;
      if (busy && attempts >= 3) return {};
      return kiv_core::fail(c.error);
    });
    if (busy) {
      // Retried on the root cause and succeeded on the third run.
      EXPECT_TRUE(r);
      EXPECT_EQ(attempts, 3);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.text);
      EXPECT_EQ(attempts, c.attempts);
    }
  }
}

TEST_F(AccessTest, GivesUpOnABusyDatabaseAfterTheBudget) {
  kiv_desktop_lib::set_retry_rule({20ms, 1s});
  int attempts = 0;
  auto r = with(*app, [&](Store&) -> Status {
    ++attempts;
    return kiv_core::fail(Error("database is locked").context("saving the task"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "saving the task");
  EXPECT_GT(attempts, 2);
}

TEST_F(AccessTest, WakesAndRecordsTheSequenceOnlyWhenItGrew) {
  // A new database's 0 is a number read, not "nothing read yet".
  EXPECT_EQ(kiv_desktop_lib::SEEN_SEQ.load(), kiv_desktop_lib::kSeqUnread);
  auto r = with(*app, [&](Store&) -> Status { return {}; });
  ASSERT_TRUE(r);
  EXPECT_EQ(wake->pending(), 0u);
  EXPECT_EQ(kiv_desktop_lib::SEEN_SEQ.load(), 0);

  // A body that commits and then fails still wakes: only the numbers count.
  auto w = with(*app, [&](Store& store) -> Status {
    auto txn = KIV_TRY(store.begin("Add \"a\""));
    KIV_TRY(txn.create(kiv_core::store::Entity::task, {{"title", "a"}}));
    KIV_TRY(txn.commit());
    return kiv_core::fail("afterwards");
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "afterwards");
  EXPECT_EQ(wake->pending(), 1u);
  EXPECT_EQ(kiv_desktop_lib::SEEN_SEQ.load(), 1);

  // A number above the database's (a file put back from a backup) is no
  // change to report.
  kiv_desktop_lib::SEEN_SEQ.store(5);
  ASSERT_TRUE(with(*app, [&](Store&) -> Status { return {}; }));
  EXPECT_EQ(kiv_desktop_lib::SEEN_SEQ.load(), 1);  // rewritten with the current number
  EXPECT_EQ(wake->pending(), 1u);
}

TEST_F(AccessTest, AFailedSequenceReadKeepsTheLastNumber) {
  // Steps on one store: a body that hides the txns table makes the read
  // after it fail; the next body brings it back, so the read before it
  // fails and the one after succeeds.
  auto rename = [](const char* from, const char* to) {
    return [=](Store& store) -> Status {
      return store.conn().exec(std::string("ALTER TABLE ") + from + " RENAME TO " + to);
    };
  };
  auto add = [](Store& store) -> Status {
    auto txn = KIV_TRY(store.begin("Add \"a\""));
    KIV_TRY(txn.create(kiv_core::store::Entity::task, {{"title", "a"}}));
    KIV_TRY(txn.commit());
    return {};
  };
  struct Step {
    std::string what;
    std::function<Status(Store&)> body;
    int64_t seen;
    size_t wakes;
  } steps[] = {
      {"a commit on the new store", add, 1, 1},
      {"the read after the body fails", rename("txns", "txns_hidden"), 1, 1},
      // The number from before is unknown: the body may have written.
      {"the read before the body fails", rename("txns_hidden", "txns"), 1, 2},
      {"both reads good, nothing written", [](Store&) -> Status { return {}; }, 1, 2},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(with(*app, step.body)) << step.what;
    EXPECT_EQ(kiv_desktop_lib::SEEN_SEQ.load(), step.seen) << step.what;
    EXPECT_EQ(wake->pending(), step.wakes) << step.what;
  }

  // Before any good read the state stays "not read yet": here both the
  // read before the body and the one after it fail.
  {
    std::lock_guard lock(app->mutex);
    ASSERT_TRUE(rename("txns", "txns_hidden")(app->store));
  }
  kiv_desktop_lib::SEEN_SEQ.store(kiv_desktop_lib::kSeqUnread);
  ASSERT_TRUE(with(*app, [](Store&) -> Status { return {}; }));
  EXPECT_EQ(kiv_desktop_lib::SEEN_SEQ.load(), kiv_desktop_lib::kSeqUnread);
}

TEST_F(AccessTest, AThrowingBodyPoisonsTheStore) {
  EXPECT_THROW(with(*app, [&](Store&) -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  int ran = 0;
  auto r = with(*app, [&](Store&) -> Status {
    ++ran;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(ran, 0);
}

TEST_F(AccessTest, HolderNamesTheLastTakerAndStaysAfterwards) {
  kiv_desktop_lib::holding("sync");
  EXPECT_EQ(kiv_desktop_lib::holder(), "sync");
  ASSERT_TRUE(with(*app, [&](Store&) -> Status { return {}; }));
  EXPECT_EQ(kiv_desktop_lib::holder(), "a command");
  // The slow-call line names the holder from before the call.
  kiv_desktop_lib::holding("reminder check");
  ASSERT_TRUE(with(*app, [&](Store&) -> Status {
    std::this_thread::sleep_for(260ms);
    return {};
  }));
  EXPECT_NE(slow_lines().find("(held by reminder check), ran "), std::string::npos)
      << slow_lines();
}

TEST_F(AccessTest, MaxSeqCountsTransactionsAndReportsAFailedRead) {
  auto seq = [&] {
    std::lock_guard lock(app->mutex);
    return kiv_desktop_lib::max_seq(app->store);
  };
  ASSERT_TRUE(seq());
  EXPECT_EQ(*seq(), 0);  // a new, empty database
  add_task("one");
  add_task("two");
  ASSERT_TRUE(seq());
  EXPECT_EQ(*seq(), 2);
  {
    std::lock_guard lock(app->mutex);
    ASSERT_TRUE(app->store.conn().exec("DROP TABLE txns"));
  }
  auto failed = seq();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().full().find("no such table: txns"), std::string::npos) << failed.error().full();
}

TEST_F(AccessTest, SlowWritesOnlyAtTheThreshold) {
  struct Case {
    std::chrono::nanoseconds waited, ran;
    bool written;
  } cases[] = {
      {100ms, 149ms, false},
      {100ms, 150ms, true},
      {900us, 249900us, false},
      {0ms, 250ms, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.file("slow.log"));
    kiv_desktop_lib::slow("watcher", "-", c.waited, c.ran);
    std::string log = slow_lines();
    EXPECT_EQ(!log.empty(), c.written) << c.waited.count() << " " << c.ran.count();
  }
  std::filesystem::remove(dir.file("slow.log"));
  kiv_desktop_lib::slow("watcher", "-", 100ms, 150ms);
  std::string line = slow_lines();
  // "YYYY-MM-DD HH:MM:SS watcher: waited 100 ms (held by -), ran 150 ms\n"
  ASSERT_EQ(line.size(), 19 + std::string(" watcher: waited 100 ms (held by -), ran 150 ms\n").size());
  EXPECT_EQ(line.substr(19), " watcher: waited 100 ms (held by -), ran 150 ms\n");
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[13], ':');
}

TEST_F(AccessTest, PageNotesAreCutToThreeHundredCharacters) {
  kiv_desktop_lib::note_slow(std::string(1000, 'a'));
  std::string line = slow_lines();
  EXPECT_EQ(line.substr(19), " window: " + std::string(300, 'a') + "\n");

  std::filesystem::remove(dir.file("slow.log"));
  std::string text;
  for (int i = 0; i < 400; ++i) text += "\xC3\xA9";  // é, two bytes each
  kiv_desktop_lib::note_slow(text);
  line = slow_lines();
  std::string expect;
  for (int i = 0; i < 300; ++i) expect += "\xC3\xA9";
  EXPECT_EQ(line.substr(19), " window: " + expect + "\n");
}

TEST_F(AccessTest, NothingIsWrittenWithoutAWritableLog) {
  kiv_desktop_lib::set_slow_log(std::nullopt);
  kiv_desktop_lib::slow("watcher", "-", 1s, 1s);
  kiv_desktop_lib::note_slow("hello");
  EXPECT_FALSE(std::filesystem::exists(dir.file("slow.log")));

  std::filesystem::create_directory(dir.file("ro"));
  chmod(dir.file("ro").c_str(), 0500);
  kiv_desktop_lib::set_slow_log(dir.file("ro") + "/slow.log");
  kiv_desktop_lib::slow("watcher", "-", 1s, 1s);  // must not throw or report
  kiv_desktop_lib::note_slow("hello");
  if (geteuid() != 0) {
    EXPECT_FALSE(std::filesystem::exists(dir.file("ro") + "/slow.log"));
  }
}

TEST(WakeChannel, QueuesWithoutBlockingAndFailsOnceClosed) {
  kiv_desktop_lib::WakeChannel ch;
  EXPECT_FALSE(ch.recv_for(1ms));
  EXPECT_TRUE(ch.send());
  EXPECT_TRUE(ch.send());
  EXPECT_TRUE(ch.recv_for(0ms));
  EXPECT_EQ(ch.drain(), 1u);
  ch.close();
  EXPECT_FALSE(ch.send());
  EXPECT_FALSE(ch.recv_for(1s));  // closed and empty: returns at once
}

TEST(WakeChannel, UnsetWakeIsIgnored) {
  kiv_desktop_lib::set_wake(nullptr);
  kiv_desktop_lib::send_wake();  // nothing to do, nothing thrown
  EXPECT_EQ(kiv_desktop_lib::wake_channel(), nullptr);
}

}  // namespace
