/*
 * Covers reminders from their text to their delivery window. parse turns a stored text into an
 * instant, reading texts without an offset in the local zone, which the tests fix with ZoneScope
 * so that results do not depend on the machine. between picks the tasks due in a window of the
 * store, and seen and save_seen keep an instant in the store's meta table, in the form format_utc
 * writes.
 */
#include "core/tasks/remind.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "core/store/store.hpp"
#include "tests/support/support.hpp"

namespace {

using kiv_core::Json;
using kiv_core::remind::Instant;
using kiv_core::store::Entity;
using kiv_core::store::Store;
namespace remind = kiv_core::remind;
using namespace std::chrono;

// Central European time with its summer time, written out so that the test
// needs no zone files: +01:00, +02:00 from the last Sunday of March 02:00
// until the last Sunday of October 03:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// sys_days counts from the Unix epoch without any zone, so expected values stay the same whatever
// zone a test sets.
Instant utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return Instant(sys_days(year{y} / month{m} / day{d}) + hours(hh) + minutes(mm) + seconds(ss));
}

// Gives each test a store in a directory of its own. A failed ASSERT in SetUp keeps the test body
// from running, so tests may use the store without checking it.
class RemindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(dir.file("kiv.db"));
    ASSERT_TRUE(s) << s.error().full();
    store.emplace(std::move(*s));
  }

  std::string add_task(const std::string& title, const Json& reminder,
                       const std::string& status = "open", int deleted = 0) {
    // Checks here are EXPECT because ASSERT returns without a value, which a function returning a
    // string does not allow.
    auto tx = store->begin("Add");
    EXPECT_TRUE(tx);
    auto id = tx->create(Entity::task, {{"title", title}, {"reminder_at", reminder},
                                        {"status", status}});
    EXPECT_TRUE(id);
    if (deleted) {
      EXPECT_TRUE(tx->set(Entity::task, *id, "deleted", 1));
    }
    EXPECT_TRUE(tx->commit());
    return *id;
  }

  // Must stay above the store: members are destroyed in reverse order, so the store goes before
  // the directory that holds its file.
  kiv_test::TempDir dir;
  std::optional<Store> store;
};

// With an offset, seconds are required and the separator may be a space; 09:30 at -01:30 is 11:00
// UTC. Without one, seconds are read only after a T. White space around the text is trimmed,
// including U+00A0 and U+3000.
TEST(RemindParse, ReadsRfc3339AndLocalForms) {
  kiv_test::ZoneScope zone(kBerlin);
  struct Case {
    const char* text;
    std::optional<Instant> want;
  } cases[] = {
      {"2024-05-01T09:30:00Z", utc(2024, 5, 1, 9, 30)},
      {"2024-05-01T11:30:00+02:00", utc(2024, 5, 1, 9, 30)},
      {"2024-05-01t09:30:00z", utc(2024, 5, 1, 9, 30)},
      {"2024-05-01 09:30:00-01:30", utc(2024, 5, 1, 11, 0)},
      {"2024-05-01T09:30:00.250Z", utc(2024, 5, 1, 9, 30) + milliseconds(250)},
      {"2024-05-01T09:30:00.123456789Z", utc(2024, 5, 1, 9, 30) + nanoseconds(123456789)},
      // Local forms: summer time in May is two hours ahead of UTC.
      {"2024-05-01T09:30", utc(2024, 5, 1, 7, 30)},
      {"2024-05-01T09:30:15", utc(2024, 5, 1, 7, 30, 15)},
      {"  2024-05-01 09:30 \n", utc(2024, 5, 1, 7, 30)},
      {"\u00a02024-01-15T09:30\u3000", utc(2024, 1, 15, 8, 30)},
      // Not readable.
      {"2024-05-01", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
      {"2024-05-01T09:30Z", std::nullopt},
      {"2024-02-30T09:30", std::nullopt},
      {"2024-05-01T24:00", std::nullopt},
      {"2024-05-01T09:30:00+2:00", std::nullopt},
      {"2024-05-01 09:30:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remind::parse(c.text), c.want) << c.text;
}

TEST(RemindParse, DaylightSavingChangesGiveTheEarlierOrNoInstant) {
  kiv_test::ZoneScope zone(kBerlin);
  // Clocks go forward on 2024-03-31 at 02:00: 02:30 never happens.
  EXPECT_EQ(remind::parse("2024-03-31T02:30"), std::nullopt);
  // The last minute before the gap is still at +01:00, and 03:00 is already at +02:00, so the two
  // instants are one minute apart.
  EXPECT_EQ(remind::parse("2024-03-31T01:59"), utc(2024, 3, 31, 0, 59));
  EXPECT_EQ(remind::parse("2024-03-31T03:00"), utc(2024, 3, 31, 1, 0));
  // Clocks go back on 2024-10-27 at 03:00: 02:30 happens twice, first in
  // summer time (00:30 UTC), then in winter time (01:30 UTC).
  EXPECT_EQ(remind::parse("2024-10-27T02:30"), utc(2024, 10, 27, 0, 30));
  // Outside the repeated hour there is one reading: 03:30 is winter time, and 01:30 below is
  // summer time, which falls on the day before in UTC.
  EXPECT_EQ(remind::parse("2024-10-27T03:30"), utc(2024, 10, 27, 2, 30));
  EXPECT_EQ(remind::parse("2024-10-27T01:30"), utc(2024, 10, 26, 23, 30));
}

TEST(RemindParse, FollowsTheZoneInTz) {
  {
    kiv_test::ZoneScope zone("UTC0");
    EXPECT_EQ(remind::parse("2024-05-01T09:30"), utc(2024, 5, 1, 9, 30));
  }
  {
    // The sign in TZ counts hours west, so EST5 is UTC-5. In May summer time makes it UTC-4, and
    // 09:30 becomes 13:30.
    kiv_test::ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(remind::parse("2024-05-01T09:30"), utc(2024, 5, 1, 13, 30));
    // 01:30 on 2024-11-03 happens twice in New York: EDT first.
    EXPECT_EQ(remind::parse("2024-11-03T01:30"), utc(2024, 11, 3, 5, 30));
    EXPECT_EQ(remind::parse("2024-03-10T02:30"), std::nullopt);
  }
}

// With the start excluded and the end included, windows that follow each other, the end of one
// being the start of the next, report a reminder exactly once.
TEST_F(RemindTest, WindowIsOpenAtItsStartAndClosedAtItsEnd) {
  kiv_test::ZoneScope zone(kBerlin);
  std::string id = add_task("Call Ann", "2024-05-01T09:30");
  Instant at = utc(2024, 5, 1, 7, 30);
  auto in = remind::between(*store, at - minutes(1), at);
  ASSERT_TRUE(in) << in.error().full();
  ASSERT_EQ(in->size(), 1u);
  EXPECT_EQ((*in)[0], (remind::Reminder{id, "Call Ann", at}));
  auto out = remind::between(*store, at, at + hours(1));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

// Order goes by instant, not by text or insertion: "late" is added first and comes last. It lies
// exactly on the end of the window and still counts, while "before" misses the start by a second.
// Unreadable texts are passed over without an error.
TEST_F(RemindTest, OnlyLiveOpenTasksWithReadableTextsAreDueInOrder) {
  kiv_test::ZoneScope zone(kBerlin);
  std::string late = add_task("late", "2024-05-01T12:00:00Z");
  std::string a = add_task("a", "2024-05-01T09:30:00Z");
  std::string b = add_task("b", "2024-05-01T11:30:00+02:00");
  std::string local = add_task("local", " 2024-05-01 10:00 ");  // 08:00 UTC
  add_task("done", "2024-05-01T09:00:00Z", "done");
  add_task("dropped", "2024-05-01T09:00:00Z", "dropped");
  add_task("deleted", "2024-05-01T09:00:00Z", "open", 1);
  add_task("empty", "");
  add_task("none", nullptr);
  add_task("bare date", "2024-05-01");
  add_task("word", "tomorrow");
  add_task("before", "2024-04-30T23:59:59Z");
  auto due = remind::between(*store, utc(2024, 5, 1, 0, 0), utc(2024, 5, 1, 12, 0));
  ASSERT_TRUE(due) << due.error().full();
  std::vector<std::string> ids;
  for (const auto& r : *due) ids.push_back(r.id);
  // a and b share one instant and keep the order of the query (insertion).
  EXPECT_EQ(ids, (std::vector<std::string>{local, a, b, late}));
}

TEST_F(RemindTest, SeenReadsWhatSaveSeenWrote) {
  auto none = remind::seen(*store);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // An unreadable saved value reads as none, the same as no value, and does not fail the call.
  ASSERT_TRUE(store->set_meta("remind_seen", "not a date"));
  auto bad = remind::seen(*store);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, std::nullopt);

  Instant first = utc(2024, 5, 1, 9, 30);
  Instant second = utc(2024, 5, 1, 9, 31) + milliseconds(250);
  ASSERT_TRUE(remind::save_seen(*store->file(), first));
  ASSERT_EQ(store->meta("remind_seen").value(), "2024-05-01T09:30:00+00:00");
  ASSERT_TRUE(remind::save_seen(*store->file(), second));
  EXPECT_EQ(store->meta("remind_seen").value(), "2024-05-01T09:31:00.250+00:00");
  // The second save has to replace the row, not add another beside it.
  auto st = store->conn().prepare("SELECT count(*) FROM meta WHERE key = 'remind_seen'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->int64(0), 1);
  EXPECT_EQ(remind::seen(*store).value(), second);
  // Saving is no undoable action and logs no change.
  auto txns = store->conn().prepare("SELECT count(*) FROM txns");
  ASSERT_TRUE(txns && txns->step().value());
  EXPECT_EQ(txns->int64(0), 0);
}

// The fraction has as many digits as needed in groups of three: 250 ms gives .250, 1 µs gives
// .000001 and 7 ns gives .000000007.
TEST(RemindFormat, WritesAFractionOnlyWhenThereIsOne) {
  Instant t = utc(2024, 5, 1, 9, 30);
  EXPECT_EQ(remind::format_utc(t), "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(remind::format_utc(t + milliseconds(250)), "2024-05-01T09:30:00.250+00:00");
  EXPECT_EQ(remind::format_utc(t + microseconds(1)), "2024-05-01T09:30:00.000001+00:00");
  EXPECT_EQ(remind::format_utc(t + nanoseconds(7)), "2024-05-01T09:30:00.000000007+00:00");
  // One second before the epoch: the day has to be rounded down, since cutting toward zero would
  // give 1970-01-01.
  EXPECT_EQ(remind::format_utc(utc(1969, 12, 31, 23, 59, 59)), "1969-12-31T23:59:59+00:00");
}

// Saving reports an error instead of creating the missing folder.
TEST(RemindSave, FailsOnAFolderThatDoesNotExist) {
  kiv_test::TempDir dir;
  auto r = remind::save_seen({dir.file("missing/kiv.db")}, Instant{});
  EXPECT_FALSE(r);
}

}  // namespace
