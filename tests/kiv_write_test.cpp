// The writing operations of the task model on a real database file: what
// they store, how they are labelled, what they refuse (writing nothing), and
// that each is one undo step.

// Placements are written with designated initializers naming only the
// members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/tasks/kiv.hpp"
#include "core/store/store.hpp"
#include "tests/support/query.hpp"
#include "tests/support/support.hpp"

namespace {

using kiv_core::Json;
using kiv_core::store::Entity;
using kiv_core::store::Fields;
using kiv_core::store::Store;
namespace kiv = kiv_core::kiv;
namespace clk = kiv_core::clock;

// 2025-03-10T12:00:00Z.
constexpr int64_t kNow = 1741608000000;
// The instant of kNow as the model stores it in fields such as created_at and completed_at: whole
// seconds with a Z.
constexpr const char* kNowIso = "2025-03-10T12:00:00Z";
// The day of kNow in the zone that SetUp fixes.
constexpr const char* kToday = "2025-03-10";

// Gives each test its own database file, with the clock stopped at kNow and the zone at UTC, so
// that times, days and sort keys can be compared exactly. A test builds its starting state with
// make, put and task, runs one kiv operation, and then reads the stored fields and the newest
// label. The clock is shared by the whole process, so a test may move it, but TearDown has to
// release it.
class KivWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library take up the new zone. Under another zone the local day of kNow
    // could differ from kToday: at UTC+13 noon is already 01:00 on 11 March.
    setenv("TZ", "UTC0", 1);
    tzset();
    // Set before the store is opened, so that opening already runs under the fixed time.
    clk::set_fixed_now_ms(kNow);
    auto s = Store::open(dir.file("kiv.db"));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without an
    // opened store.
    ASSERT_TRUE(s) << s.error().full();
    store.emplace(std::move(*s));
  }
  // Without this, the next test in the process that does not set the clock would still see kNow.
  void TearDown() override { clk::set_fixed_now_ms(std::nullopt); }

  Store& st() { return *store; }

  // Writes records directly, as another device or an older action would.
  // A "deleted" field is set after the record is made.
  std::string make(Entity kind, const Fields& fields) {
    // Each call is a transaction of its own and so an undo step labelled "setup". Counts of
    // transactions must therefore be taken after the records are made, and an undo of an action
    // must come before any further make.
    auto tx = st().begin("setup");
    // EXPECT is used because an ASSERT returns without a value, which a function returning a
    // string can't do; `put` returns nothing and can use ASSERT.
    EXPECT_TRUE(tx) << tx.error().full();
    Fields plain;
    std::optional<Json> deleted;
    // The other fields keep the order in which the caller gave them; only "deleted" is held back
    // for a second write.
    for (const auto& [f, v] : fields) {
      if (f == "deleted") {
        deleted = v;
      } else {
        plain.emplace_back(f, v);
      }
    }
    auto id = tx->create(kind, plain);
    EXPECT_TRUE(id) << id.error().full();
    // This write is in the same transaction as the creation, so a record that starts out deleted
    // is still a single step.
    if (deleted) {
      EXPECT_TRUE(tx->set(kind, *id, "deleted", *deleted));
    }
    EXPECT_TRUE(tx->commit());
    return *id;
  }
  // Overwrites one stored field past the checks and follow-up changes of the kiv operations. That
  // allows states such as a task marked done without a completion time, and it adds a "setup" step
  // of its own.
  void put(Entity kind, const std::string& id, const std::string& field, const Json& v) {
    auto tx = st().begin("setup");
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->set(kind, id, field, v)) << field;
    ASSERT_TRUE(tx->commit());
  }
  // The title comes first and the further fields follow in the given order. Without a "list" among
  // them, the list is whatever the store gives a new task.
  std::string task(const std::string& title, Fields more = {}) {
    Fields f = {{"title", title}};
    for (auto& x : more) f.push_back(x);
    return make(Entity::task, f);
  }

  // Reads the stored value itself: deleted records can still be read, an unset field is a null
  // Json, and flags appear as the numbers 0 and 1.
  Json get(Entity kind, const std::string& id, const std::string& field) {
    auto v = kiv_core::store::read_field(st().conn(), kind, id, field);
    EXPECT_TRUE(v) << v.error().full();
    return *v;
  }
  Json tget(const std::string& id, const std::string& field) { return get(Entity::task, id, field); }

  int64_t count(const std::string& sql) { return kiv_test::query_int(st().conn(), sql); }
  // An action is one transaction, so a difference of 1 means one undo step.
  int64_t txns() { return count("SELECT count(*) FROM txns"); }
  // Counts single field writes, which is finer than txns: checking and renaming a step together is
  // one transaction with three changes.
  int64_t changes() { return count("SELECT count(*) FROM changes"); }
  // The newest transaction is the one with the highest seq. A database without transactions gives
  // the empty text.
  std::string last_label() {
    auto q = st().conn().prepare("SELECT label FROM txns ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(q);
    if (!q->step().value()) return "";
    return q->text(0);
  }

  // Undoes the newest action and checks its label; then the caller checks
  // the old state, and redo() brings the action back.
  void undo(const std::string& label) {
    auto u = st().undo();
    ASSERT_TRUE(u) << u.error().full();
    ASSERT_EQ(u->value_or("<none>"), label);
  }
  void redo(const std::string& label) {
    // Redo reports the label of the action it brings back, the same one that undo reported.
    auto r = st().redo();
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->value_or("<none>"), label);
  }

  // Must stay declared before `store`: members are destroyed in reverse order, so the store is
  // closed before its directory goes.
  kiv_test::TempDir dir;
  // Optional because the store can only be opened in SetUp, after the fixture object already
  // exists.
  std::optional<Store> store;
};

// Runs an action that must fail with `message` and write nothing.
#define EXPECT_REFUSED(action, message)                                    \
  do {                                                                     \
    int64_t before_changes_ = changes();                                   \
    int64_t before_txns_ = txns();                                         \
    auto r_ = (action);                                                    \
    ASSERT_FALSE(r_) << "succeeded: " #action;                             \
    EXPECT_EQ(r_.error().top(), (message)) << #action;                     \
    EXPECT_EQ(changes(), before_changes_) << #action;                      \
    EXPECT_EQ(txns(), before_txns_) << #action;                            \
  } while (0)

// Runs an action that must succeed without leaving an undo step.
#define EXPECT_NO_STEP(action)                                             \
  do {                                                                     \
    int64_t before_txns_ = txns();                                         \
    auto r_ = (action);                                                    \
    ASSERT_TRUE(r_) << r_.error().full();                                  \
    EXPECT_EQ(txns(), before_txns_) << #action;                            \
  } while (0)

// One character longer than a label keeps, so that a cut shows.
const std::string k41 = "abcdefghijklmnopqrstuvwxyzabcdefghijklmno";  // 41 characters
// The first forty characters of k41 and three dots; only the final "o" is lost.
const std::string k40cut = "abcdefghijklmnopqrstuvwxyzabcdefghijklmn...";

// ---------------------------------------------------------------------------
// Capture

TEST_F(KivWrite, CaptureTrimsTheTitleIntoTheInbox) {
  // A placement with nothing set means the inbox.
  auto id = kiv::capture_into(st(), "  Buy milk \n", {});
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(tget(*id, "title"), "Buy milk");
  EXPECT_EQ(tget(*id, "list"), "inbox");
  EXPECT_EQ(tget(*id, "status"), "open");
  EXPECT_EQ(tget(*id, "important"), 0);
  EXPECT_EQ(tget(*id, "deleted"), 0);
  EXPECT_EQ(tget(*id, "created_at"), kNowIso);
  // The key is the time in seconds, here 1741608000.0, so a task captured later sorts after an
  // earlier one.
  EXPECT_DOUBLE_EQ(tget(*id, "sort").get<double>(), kNow / 1000.0);
  EXPECT_EQ(last_label(), "Add \"Buy milk\"");
  EXPECT_EQ(txns(), 1);

  undo("Add \"Buy milk\"");
  // Undoing a creation does not remove the row but marks it deleted, which is why the record can
  // still be read by its id here and in the tests below.
  EXPECT_EQ(tget(*id, "deleted"), 1);
  redo("Add \"Buy milk\"");
  EXPECT_EQ(tget(*id, "deleted"), 0);
}

TEST_F(KivWrite, CaptureLabelCutsLongTitles) {
  // The cut title stands inside the quotes of the label, dots included.
  ASSERT_TRUE(kiv::capture_into(st(), k41, {}));
  EXPECT_EQ(last_label(), "Add \"" + k40cut + "\"");
}

TEST_F(KivWrite, CapturePlacementChoosesTheList) {
  // A list that is given wins. Without one, a project, area, context or day each lead to next, and
  // a placement with nothing set leads to the inbox.
  struct Case {
    kiv::Placement p;
    const char* list;
  } cases[] = {
      {{}, "inbox"},
      {{.project_id = "p1"}, "next"},
      {{.area_id = "a1"}, "next"},
      {{.context_id = "c1"}, "next"},
      {{.my_day = "2025-03-10"}, "next"},
      {{.list = "waiting", .project_id = "p1"}, "waiting"},
      {{.list = "inbox", .project_id = "p1"}, "inbox"},
      {{.list = "someday"}, "someday"},
  };
  for (const auto& c : cases) {
    // Ids such as "p1" belong to no record: capture stores them without looking them up.
    auto id = kiv::capture_into(st(), "t", c.p);
    ASSERT_TRUE(id) << id.error().full();
    EXPECT_EQ(tget(*id, "list"), c.list);
    // The project is kept even in the row that asks for the inbox together with a project. Capture
    // leaves that pairing alone; tidy_inbox is the operation that moves such tasks on.
    EXPECT_EQ(tget(*id, "project_id"), c.p.project_id ? Json(*c.p.project_id) : Json());
    EXPECT_EQ(tget(*id, "area_id"), c.p.area_id ? Json(*c.p.area_id) : Json());
    EXPECT_EQ(tget(*id, "my_day"), c.p.my_day ? Json(*c.p.my_day) : Json());
  }
}

TEST_F(KivWrite, CaptureWithAContextLinksInTheSameStep) {
  auto id = kiv::capture_into(st(), "Call", {.context_id = "ctx"});
  ASSERT_TRUE(id);
  // The link's id is made from the task's and the context's id, so the same pair leads to the same
  // record whenever it is tagged again.
  std::string link = *id + ":ctx";
  EXPECT_EQ(get(Entity::task_context, link, "task_id"), *id);
  EXPECT_EQ(get(Entity::task_context, link, "context_id"), "ctx");
  EXPECT_EQ(get(Entity::task_context, link, "deleted"), 0);
  // Task and link are written in one transaction. If they were two, a single undo would leave the
  // task without its tag.
  EXPECT_EQ(txns(), 1);
  undo("Add \"Call\"");
  EXPECT_EQ(tget(*id, "deleted"), 1);
  EXPECT_EQ(get(Entity::task_context, link, "deleted"), 1);
}

TEST_F(KivWrite, CaptureWithExtraFields) {
  auto id = kiv::capture_with(st(), "t", {},
                              {{"notes", "n"}, {"due", nullptr}, {"important", true},
                               {"reminder_at", "2025-03-11T09:00"}});
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_EQ(tget(*id, "notes"), "n");
  // An extra field given as null is accepted and leaves the field unset.
  EXPECT_EQ(tget(*id, "due"), Json());
  EXPECT_EQ(tget(*id, "important"), 1);
  EXPECT_EQ(tget(*id, "reminder_at"), "2025-03-11T09:00");
  // A whole number other than 0 stars too, and is stored as 1.
  auto seven = kiv::capture_with(st(), "t", {}, {{"important", 7}});
  ASSERT_TRUE(seven);
  EXPECT_EQ(tget(*seven, "important"), 1);
  // The flag is brought to 0 or 1 before it is stored, so false is read back as the number 0.
  auto zero = kiv::capture_with(st(), "t", {}, {{"important", false}});
  ASSERT_TRUE(zero);
  EXPECT_EQ(tget(*zero, "important"), 0);
}

TEST_F(KivWrite, CaptureRefusals) {
  // The title is judged after trimming, and U+3000 counts as white space, so nothing is left of
  // this one.
  EXPECT_REFUSED(kiv::capture_into(st(), " \t\u3000", {}), "empty title");
  // The title is empty here too, but the message names the field: the extra fields' names are
  // checked before the title.
  EXPECT_REFUSED(kiv::capture_with(st(), "", {}, {{"title", "x"}}),
                 "task field title cannot be set when adding");
  // The list has to come through the placement. One forbidden name refuses the whole call, even
  // beside an allowed one such as notes.
  EXPECT_REFUSED(kiv::capture_with(st(), "t", {}, {{"notes", "x"}, {"list", "next"}}),
                 "task field list cannot be set when adding");
  EXPECT_REFUSED(kiv::capture_with(st(), "t", {}, {{"my_day", "x"}, {"color", "x"}}),
                 "task field color cannot be set when adding");
  // The name alone decides: recurrence is refused even with null as its value.
  EXPECT_REFUSED(kiv::capture_with(st(), "t", {}, {{"recurrence", nullptr}}),
                 "task field recurrence cannot be set when adding");
  EXPECT_REFUSED(kiv::capture_into(st(), "t", {.list = "today"}), "unknown list today");
  // An empty list text is not the same as no list. It is looked up like any other and refused, so
  // the message ends in a blank.
  EXPECT_REFUSED(kiv::capture_into(st(), "t", {.list = ""}), "unknown list ");
  // Values of the wrong type are refused, naming the field.
  EXPECT_REFUSED(kiv::capture_with(st(), "t", {}, {{"important", "yes"}}),
                 "task field important must be true, false or a whole number");
  EXPECT_REFUSED(kiv::capture_with(st(), "t", {}, {{"important", 1.5}}),
                 "task field important must be true, false or a whole number");
  EXPECT_REFUSED(kiv::capture_with(st(), "t", {}, {{"due", 5}}),
                 "task field due must be a text or null");
  EXPECT_REFUSED(kiv::capture_with(st(), "t", {}, {{"notes", Json::array()}}),
                 "task field notes must be a text");
  // Counts deleted rows too, so no refused capture has left even a record marked deleted.
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 0);
}

TEST_F(KivWrite, TidyInboxMovesProjectAndRepeatingTasks) {
  // With nothing to move the result is 0, and no empty transaction is left behind.
  auto none = kiv::tidy_inbox(st());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(txns(), 0);

  // A project or a repeat rule alone is enough to move a task, and its status does not matter: b
  // and c are done. The rule "{}" shows that the field only has to be set. `plain` has neither,
  // and `gone` is deleted.
  std::string a = task("a", {{"list", "inbox"}, {"project_id", "p"}});
  std::string b = task("b", {{"list", "inbox"}, {"recurrence", "{}"}, {"status", "done"}});
  std::string c = task("c", {{"list", "inbox"}, {"project_id", "p"}, {"status", "done"}});
  std::string plain = task("plain", {{"list", "inbox"}});
  std::string gone = task("gone", {{"list", "inbox"}, {"project_id", "p"}, {"deleted", 1}});
  int64_t before = txns();
  auto moved = kiv::tidy_inbox(st());
  ASSERT_TRUE(moved) << moved.error().full();
  // The three tasks move in a single transaction, so one undo puts them all back.
  EXPECT_EQ(*moved, 3u);
  EXPECT_EQ(txns(), before + 1);
  EXPECT_EQ(last_label(), "Move project and repeating tasks out of the Inbox");
  for (const auto& id : {a, b, c}) EXPECT_EQ(tget(id, "list"), "next");
  EXPECT_EQ(tget(plain, "list"), "inbox");
  EXPECT_EQ(tget(gone, "list"), "inbox");
  undo("Move project and repeating tasks out of the Inbox");
  for (const auto& id : {a, b, c}) EXPECT_EQ(tget(id, "list"), "inbox");
}

// ---------------------------------------------------------------------------
// Editing

TEST_F(KivWrite, UpdateLabelsNameTheSingleChange) {
  // A single changed field has a label of its own, except for sort and reminder_at, which get the
  // plain "Edit". Two fields together get the plain label as well.
  struct Case {
    Json changes;
    std::string label;
  } cases[] = {
      {{{"due", "2025-04-01"}}, "Change due date of \"Old\""},
      {{{"list", "waiting"}}, "Move \"Old\" to Waiting For"},
      {{{"list", "someday"}}, "Move \"Old\" to Someday/Maybe"},
      {{{"title", "New"}}, "Rename \"Old\""},
      {{{"notes", "n"}}, "Edit notes of \"Old\""},
      {{{"my_day", "2025-03-10"}}, "Add \"Old\" to Today"},
      {{{"area_id", "a"}}, "Change area of \"Old\""},
      {{{"important", true}}, "Star \"Old\""},
      {{{"important", 1}}, "Star \"Old\""},
      {{{"recurrence", "{\"kind\":\"daily\",\"interval\":1}"}}, "Change repeat of \"Old\""},
      {{{"project_id", "p"}}, "Change project of \"Old\""},
      {{{"defer_until", "2025-04-01"}}, "Schedule \"Old\""},
      {{{"waiting_for", "Ann"}}, "Edit waiting-for of \"Old\""},
      {{{"sort", 5}}, "Edit \"Old\""},
      {{{"reminder_at", "2025-04-01T09:00"}}, "Edit \"Old\""},
      {{{"notes", "n"}, {"due", "2025-04-01"}}, "Edit \"Old\""},
  };
  for (const auto& c : cases) {
    // A fresh task for each row makes each change a real one. On a task that was already starred,
    // for example, starring would write nothing and the newest label would be "setup".
    std::string id = task("Old", {{"list", "next"}});
    ASSERT_TRUE(kiv::update_task(st(), id, c.changes)) << c.changes.dump();
    EXPECT_EQ(last_label(), c.label) << c.changes.dump();
  }
  // Clearing Today and unstarring need a value to clear.
  std::string id = task("Old", {{"list", "next"}, {"my_day", kToday}, {"important", 1}});
  // The same field has two labels, chosen by the new value: a date adds to Today, a cleared one
  // removes.
  ASSERT_TRUE(kiv::update_task(st(), id, {{"my_day", nullptr}}));
  EXPECT_EQ(last_label(), "Remove \"Old\" from Today");
  // Puts the day back directly, so that the second clearing, this time with an empty text, again
  // has something to clear. It also makes "setup" the newest label, so the expected one can't be
  // left over from before.
  put(Entity::task, id, "my_day", kToday);
  ASSERT_TRUE(kiv::update_task(st(), id, {{"my_day", ""}}));
  EXPECT_EQ(last_label(), "Remove \"Old\" from Today");
  // The empty text is stored as null, not as an empty text.
  EXPECT_EQ(tget(id, "my_day"), Json());
  ASSERT_TRUE(kiv::update_task(st(), id, {{"important", false}}));
  EXPECT_EQ(last_label(), "Unstar \"Old\"");
  EXPECT_EQ(tget(id, "important"), 0);
  // The label keeps the title from before, cut to 40 characters.
  std::string longer = task(k41, {{"list", "next"}});
  ASSERT_TRUE(kiv::update_task(st(), longer, {{"title", "short"}}));
  EXPECT_EQ(last_label(), "Rename \"" + k40cut + "\"");
}

TEST_F(KivWrite, UpdateRefusals) {
  std::string id = task("t", {{"list", "next"}});
  // These fields are closed to update_task. Status changes through complete and reopen, deleted
  // through delete_task and today_sort through reorder_today. The title sent along is allowed, but
  // one closed field refuses the whole edit.
  for (const char* name : {"color", "id", "deleted", "status", "today_sort"})
    EXPECT_REFUSED(kiv::update_task(st(), id, {{name, 1}, {"title", "x"}}),
                   std::string("task field ") + name + " is not editable");
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"list", "today"}}), "unknown list today");
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"list", ""}}), "unknown list ");
  // A list that is no text is shown in the message as its JSON, here 5 and below null.
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"list", 5}}), "unknown list 5");
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"list", nullptr}}), "unknown list null");
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"important", "yes"}}),
                 "task field important must be true, false or a whole number");
  // The flag, the title and the notes have no unset state, so null is refused for them, while the
  // ids, dates and the rule accept it.
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"important", nullptr}}),
                 "task field important must be true, false or a whole number");
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"title", nullptr}}),
                 "task field title must be a text");
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"notes", 3}}), "task field notes must be a text");
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"sort", "first"}}),
                 "task field sort must be a number");
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"project_id", 7}}),
                 "task field project_id must be a text or null");
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"due", true}}),
                 "task field due must be a text or null");
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"recurrence", Json::object()}}),
                 "task field recurrence must be a text or null");
  // A repeat rule that does not read fails with the reader's message.
  {
    // The message belongs to the rule's reader and is not pinned, so EXPECT_REFUSED can't be used;
    // only the failure and the unchanged count are checked.
    int64_t before = changes();
    auto r = kiv::update_task(st(), id, {{"recurrence", "{\"kind\":\"hourly\",\"interval\":1}"}});
    EXPECT_FALSE(r);
    EXPECT_EQ(changes(), before);
  }
  EXPECT_REFUSED(kiv::update_task(st(), "nope", {{"title", "x"}}), "task nope does not exist");
  // After all the refusals the title sent along with several of them has still not been stored.
  EXPECT_EQ(tget(id, "title"), "t");
}

TEST_F(KivWrite, DatesAndTimesFromCallersMustBeReal) {
  std::string id = task("t", {{"list", "next"}});
  // The two forms are quoted in the messages word for word, one for the plain dates and one for
  // the reminder.
  const std::string date_form = "a date YYYY-MM-DD";
  const std::string time_form = "a local date and time YYYY-MM-DDTHH:MM or RFC 3339";
  // Dates need four, two and two digits, a year from 1 on, and a day the month really has:
  // 2024-02-29 passes, 2023-02-29 does not. Nothing is trimmed. A reminder without a zone may
  // leave out the seconds, but one with a zone needs them: "2030-02-28T09:00+02:00" is refused.
  struct Case {
    const char* field;
    Json value;
    bool ok;
  } cases[] = {
      {"due", "2024-02-29", true},
      {"due", "0001-01-01", true},
      {"due", "", true},
      {"due", nullptr, true},
      {"due", "not-a-date", false},
      {"due", "2030-02-30", false},
      {"due", "2030-13-45", false},
      {"due", "2023-02-29", false},
      {"due", "2030-1-05", false},
      {"due", " 2030-01-05", false},
      {"due", "2030-01-05T09:00", false},
      {"due", "0000-01-01", false},
      {"defer_until", "2030-12-31", true},
      {"defer_until", "tomorrow", false},
      {"my_day", kToday, true},
      {"my_day", "today", false},
      {"reminder_at", "2030-02-28T09:00", true},
      {"reminder_at", "2030-02-28T09:00:30", true},
      {"reminder_at", "2030-02-28 09:00", true},
      {"reminder_at", "2030-02-28T09:00:00Z", true},
      {"reminder_at", "2030-02-28t09:00:00.250+02:00", true},
      {"reminder_at", "", true},
      {"reminder_at", "not a time", false},
      {"reminder_at", "2030-02-28", false},
      {"reminder_at", "2030-02-28T9:00", false},
      {"reminder_at", "2030-02-28T24:00", false},
      {"reminder_at", "2030-02-30T09:00", false},
      {"reminder_at", "2030-02-28T09:00+02:00", false},
      {"reminder_at", " 2030-02-28T09:00", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      // One task serves all the rows, so a field holds whatever the last accepted row stored. A
      // refused row must leave that in place.
      auto r = kiv::update_task(st(), id, {{c.field, c.value}});
      ASSERT_TRUE(r) << c.field << " " << c.value << ": " << r.error().full();
      // Only the empty text changes on its way in, to null. Accepted values are stored as written:
      // "2030-02-28 09:00" keeps its blank and is not turned into the T form.
      Json stored = c.value == "" ? Json() : c.value;
      EXPECT_EQ(tget(id, c.field), stored) << c.field << " " << c.value;
    } else {
      // The form named in the message depends on the field, not on what is wrong with the value.
      std::string form = std::string(c.field) == "reminder_at" ? time_form : date_form;
      EXPECT_REFUSED(kiv::update_task(st(), id, {{c.field, c.value}}),
                     "task field " + std::string(c.field) + " must be " + form + ", not " +
                         kiv_core::compact(c.value));
    }
  }
  // Adding a task checks the same fields, the placement's day among them.
  EXPECT_REFUSED(kiv::capture_with(st(), "x", {}, {{"defer_until", "2025-02-29"}}),
                 "task field defer_until must be a date YYYY-MM-DD, not \"2025-02-29\"");
  // The day reaches the task through the placement, yet it gets the same check and is named as a
  // task field.
  EXPECT_REFUSED(kiv::capture_into(st(), "x", {.my_day = "someday"}),
                 "task field my_day must be a date YYYY-MM-DD, not \"someday\"");
  ASSERT_TRUE(kiv::capture_with(st(), "x", {.my_day = kToday}, {{"due", "2025-03-31"}}));
  // A project's due date too; the empty text stays allowed.
  std::string p = make(Entity::project, {{"title", "P"}, {"status", "active"}});
  // The valid title sent along is not written either.
  EXPECT_REFUSED(kiv::update_project(st(), p, {{"due", "2025-04-31"}, {"title", "Q"}}),
                 "project field due must be a date YYYY-MM-DD, not \"2025-04-31\"");
  // Accepted as it is for a task, but a project stores the empty text itself and not null, as the
  // project test further down shows.
  ASSERT_TRUE(kiv::update_project(st(), p, {{"due", ""}}));
  ASSERT_TRUE(kiv::update_project(st(), p, {{"due", "2025-04-30"}}));
  EXPECT_EQ(get(Entity::project, p, "due"), "2025-04-30");
}

TEST_F(KivWrite, UpdateClearsWithEmptyTextsExceptTitleAndNotes) {
  // The project needs a real record: taking a task out of its project reads the project's area,
  // and a project without a row would fail the edit.
  std::string p = make(Entity::project, {{"title", "P"}});
  std::string id = task("t", {{"list", "next"}, {"project_id", p}, {"notes", "n"},
                              {"waiting_for", "Ann"}});
  // An empty text means "clear". The project and the waiting-for text become null; the title and
  // the notes can't be null and keep the empty text.
  ASSERT_TRUE(kiv::update_task(st(), id,
                               {{"project_id", ""}, {"title", ""}, {"notes", ""}, {"waiting_for", ""}}));
  EXPECT_EQ(tget(id, "project_id"), Json());
  EXPECT_EQ(tget(id, "waiting_for"), Json());
  EXPECT_EQ(tget(id, "title"), "");
  EXPECT_EQ(tget(id, "notes"), "");
}

TEST_F(KivWrite, UpdateInboxTasksAndProjects) {
  // Giving an inbox task a project moves it to next in the same step.
  std::string a = task("a", {{"list", "inbox"}});
  ASSERT_TRUE(kiv::update_task(st(), a, {{"project_id", "p"}}));
  // A task in a project does not stay in the inbox, so the edit adds a change of list that the
  // caller did not send.
  EXPECT_EQ(tget(a, "list"), "next");
  EXPECT_EQ(tget(a, "project_id"), "p");
  // The label names the change that was asked for, not the list change that followed from it. One
  // undo takes both back.
  undo("Change project of \"a\"");
  EXPECT_EQ(tget(a, "list"), "inbox");
  EXPECT_EQ(tget(a, "project_id"), Json());
  // Moving a task with a project to the inbox takes it out of the project.
  std::string b = task("b", {{"list", "next"}, {"project_id", "p"}});
  // This path does not read the old project: "p" has no record and the edit still succeeds,
  // whereas clearing project_id of such a task would fail.
  ASSERT_TRUE(kiv::update_task(st(), b, {{"list", "inbox"}}));
  EXPECT_EQ(tget(b, "list"), "inbox");
  EXPECT_EQ(tget(b, "project_id"), Json());
  // Any other edit of an inbox task with a project removes the project.
  std::string c = task("c", {{"list", "inbox"}, {"project_id", "p"}});
  // The pairing of inbox and project is resolved towards the inbox here: the project goes and the
  // list stays. tidy_inbox resolves it the other way and moves the task to next.
  ASSERT_TRUE(kiv::update_task(st(), c, {{"notes", "n"}}));
  EXPECT_EQ(tget(c, "project_id"), Json());
  EXPECT_EQ(tget(c, "list"), "inbox");
}

TEST_F(KivWrite, UpdateAreaFollowsProject) {
  // The project lies in an area, which lets the cases below tell an area of the task's own from
  // one it has through its project.
  std::string area = make(Entity::area, {{"title", "Home"}});
  std::string project = make(Entity::project, {{"title", "P"}, {"area_id", area}});
  // An area alone takes the task out of its project.
  std::string a = task("a", {{"list", "next"}, {"project_id", project}});
  // A task takes its area either directly or through its project, so a new area of its own has to
  // end the project.
  ASSERT_TRUE(kiv::update_task(st(), a, {{"area_id", "other"}}));
  EXPECT_EQ(tget(a, "project_id"), Json());
  EXPECT_EQ(tget(a, "area_id"), "other");
  // A project and an area together: the project stays, the area goes.
  std::string b = task("b", {{"list", "next"}});
  // The area "other" is dropped although it was sent, because a task in a project has its area
  // through that project.
  ASSERT_TRUE(kiv::update_task(st(), b, {{"area_id", "other"}, {"project_id", project}}));
  EXPECT_EQ(tget(b, "project_id"), project);
  EXPECT_EQ(tget(b, "area_id"), Json());
  // Out of a project in an area: the task keeps that area.
  std::string c = task("c", {{"list", "next"}, {"project_id", project}});
  // Without this copy the task would drop out of the area it was seen under, since it held no area
  // of its own.
  ASSERT_TRUE(kiv::update_task(st(), c, {{"project_id", nullptr}}));
  EXPECT_EQ(tget(c, "project_id"), Json());
  EXPECT_EQ(tget(c, "area_id"), area);
  // A previous project with no row fails the whole edit.
  std::string d = task("d", {{"list", "next"}, {"project_id", "ghost"}});
  // The area to keep is read from the old project. With no row for "ghost" that read fails, and
  // the project stays set.
  EXPECT_REFUSED(kiv::update_task(st(), d, {{"project_id", nullptr}}), "Query returned no rows");
  EXPECT_EQ(tget(d, "project_id"), "ghost");
}

TEST_F(KivWrite, UpdateNewRepeatLeavesTheInboxWithADueDate) {
  const std::string daily = R"({"kind":"daily","interval":1})";
  std::string a = task("a", {{"list", "inbox"}});
  // A first rule brings two more changes with it: the task leaves the inbox, and it gets today as
  // its due date. A due date is what completing counts on from; without one a repeating task is
  // simply completed.
  ASSERT_TRUE(kiv::update_task(st(), a, {{"recurrence", daily}}));
  EXPECT_EQ(tget(a, "list"), "next");
  EXPECT_EQ(tget(a, "due"), kToday);
  // The rule is stored as the text that was sent.
  EXPECT_EQ(tget(a, "recurrence"), daily);
  undo("Change repeat of \"a\"");
  // The list, the due date and the rule were written in one transaction, so they return together.
  EXPECT_EQ(tget(a, "list"), "inbox");
  EXPECT_EQ(tget(a, "due"), Json());
  EXPECT_EQ(tget(a, "recurrence"), Json());
  redo("Change repeat of \"a\"");
  EXPECT_EQ(tget(a, "due"), kToday);
  // With a list sent as well, the list sent wins; a due date stays.
  std::string b = task("b", {{"list", "inbox"}, {"due", "2025-05-01"}});
  // The automatic move to next gives way to the list that was sent, and today is only filled in
  // when there is no due date yet.
  ASSERT_TRUE(kiv::update_task(st(), b, {{"recurrence", daily}, {"list", "someday"}}));
  EXPECT_EQ(tget(b, "list"), "someday");
  EXPECT_EQ(tget(b, "due"), "2025-05-01");
}

TEST_F(KivWrite, UpdateRepeatFollowsANewDueDate) {
  // For 17 March, a monthly rule gets day 17 and a yearly one also month 3; a rule that had no day
  // gains one. A rewritten rule comes out with its keys in alphabetical order, so the two rows
  // that would change nothing also check that the text is not rewritten for its own sake. The
  // weekly row's due date is itself a Monday.
  struct Case {
    std::string rule;
    std::string due;
    std::string want;
  } cases[] = {
      {R"({"kind":"absoluteMonthly","interval":1,"dayOfMonth":5})", "2025-03-17",
       R"({"dayOfMonth":17,"interval":1,"kind":"absoluteMonthly"})"},
      {R"({"kind":"absoluteYearly","interval":1,"dayOfMonth":5,"month":1})", "2025-03-17",
       R"({"dayOfMonth":17,"interval":1,"kind":"absoluteYearly","month":3})"},
      {R"({"interval":2,"kind":"absoluteMonthly"})", "2025-03-17",
       R"({"dayOfMonth":17,"interval":2,"kind":"absoluteMonthly"})"},
      // Nothing to change: the stored text stays as it is.
      {R"({"kind":"absoluteMonthly","interval":1,"dayOfMonth":17})", "2025-03-17",
       R"({"kind":"absoluteMonthly","interval":1,"dayOfMonth":17})"},
      {R"({"kind":"weekly","interval":1,"daysOfWeek":["monday"]})", "2025-03-17",
       R"({"kind":"weekly","interval":1,"daysOfWeek":["monday"]})"},
      {"not json", "2025-03-17", "not json"},
      {R"({"kind":3})", "2025-03-17", R"({"kind":3})"},
  };
  for (const auto& c : cases) {
    // The rules are stored directly, because update_task would refuse ones such as "not json".
    std::string id = task("t", {{"list", "next"}, {"recurrence", c.rule}});
    auto r = kiv::update_task(st(), id, {{"due", c.due}});
    // A stored rule that can't be read does not block the edit: the due date changes and the
    // rule's text is left alone.
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(tget(id, "recurrence"), c.want) << c.rule;
    EXPECT_EQ(tget(id, "due"), c.due);
  }
  // A due date with a time of day is no date: refused, the rule untouched.
  const std::string monthly = R"({"kind":"absoluteMonthly","interval":1,"dayOfMonth":5})";
  // The monthly rule is one that a new due date would rewrite, so its unchanged text shows that
  // the refusal comes before any write.
  std::string id = task("t", {{"list", "next"}, {"recurrence", monthly}});
  EXPECT_REFUSED(kiv::update_task(st(), id, {{"due", "2025-03-17T10:00"}}),
                 "task field due must be a date YYYY-MM-DD, not \"2025-03-17T10:00\"");
  EXPECT_EQ(tget(id, "recurrence"), monthly);
}

TEST_F(KivWrite, UpdateClearedDueEndsTheRepeat) {
  const std::string daily = R"({"kind":"daily","interval":1})";
  const std::string weekly = R"({"kind":"weekly","interval":1,"daysOfWeek":["friday"]})";
  // Null and the empty text are the two ways to clear a field, and both must end the repeat as
  // well.
  for (Json cleared : {Json(nullptr), Json("")}) {
    std::string id = task("t", {{"list", "next"}, {"recurrence", daily}, {"due", "2025-04-01"}});
    ASSERT_TRUE(kiv::update_task(st(), id, {{"due", cleared}}));
    EXPECT_EQ(tget(id, "due"), Json());
    // A repeating task without a due date would have nothing to count on from, so the rule goes
    // together with the date.
    EXPECT_EQ(tget(id, "recurrence"), Json());
  }
  // A new rule sent with the cleared due stays, and the task gets today.
  std::string id = task("t", {{"list", "next"}, {"recurrence", daily}, {"due", "2025-04-01"}});
  // The new rule outweighs the cleared date. The task gets today, Monday 10 March, and not the
  // first Friday of the rule.
  ASSERT_TRUE(kiv::update_task(st(), id, {{"due", nullptr}, {"recurrence", weekly}}));
  EXPECT_EQ(tget(id, "recurrence"), weekly);
  EXPECT_EQ(tget(id, "due"), kToday);
}

TEST_F(KivWrite, UpdateWithTheStoredValuesLeavesNoUndoStep) {
  // The flag is stored as 1 and sent below as true. They count as equal, so values are compared in
  // their stored form.
  std::string id = task("t", {{"list", "next"}, {"notes", "n"}, {"important", 1}, {"due", "2025-04-01"}});
  EXPECT_NO_STEP(kiv::update_task(st(), id, {{"title", "t"}, {"notes", "n"}, {"important", true},
                                             {"list", "next"}, {"due", "2025-04-01"}}));
  // An edit without any field is no error.
  EXPECT_NO_STEP(kiv::update_task(st(), id, Json::object()));
}

// ---------------------------------------------------------------------------
// Moving and context links

TEST_F(KivWrite, MoveToListsAndToday) {
  using K = kiv::Target::Kind;
  // An inbox move ends the project and says so in the label, even for a task already in the inbox.
  // Waiting keeps the project and an old my_day. Today sets the day and changes the list only for
  // a someday task, which goes to next.
  struct Case {
    Fields start;
    kiv::Target target;
    std::string label;
    std::string list;
    Json project;
    Json my_day;
  } cases[] = {
      {{{"list", "inbox"}, {"project_id", "p"}}, {K::inbox, ""},
       "Move \"T\" to Inbox, out of its project", "inbox", nullptr, nullptr},
      {{{"list", "next"}, {"project_id", "p"}}, {K::inbox, ""},
       "Move \"T\" to Inbox, out of its project", "inbox", nullptr, nullptr},
      {{{"list", "next"}}, {K::inbox, ""}, "Move \"T\" to Inbox", "inbox", nullptr, nullptr},
      {{{"list", "inbox"}}, {K::next, ""}, "Move \"T\" to Next Actions", "next", nullptr, nullptr},
      {{{"list", "next"}, {"project_id", "p"}, {"my_day", "2025-01-01"}}, {K::waiting, ""},
       "Move \"T\" to Waiting For", "waiting", "p", "2025-01-01"},
      {{{"list", "next"}}, {K::someday, ""}, "Move \"T\" to Someday/Maybe", "someday", nullptr,
       nullptr},
      {{{"list", "someday"}}, {K::today, ""}, "Add \"T\" to Today", "next", nullptr, kToday},
      {{{"list", "inbox"}}, {K::today, ""}, "Add \"T\" to Today", "inbox", nullptr, kToday},
      {{{"list", "waiting"}}, {K::today, ""}, "Add \"T\" to Today", "waiting", nullptr, kToday},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh task. The project "p" has no record, and none of these moves
    // needs one.
    std::string id = task("T", c.start);
    int64_t before = txns();
    auto r = kiv::move_task(st(), id, c.target);
    ASSERT_TRUE(r) << r.error().full();
    // Moves that change two fields, such as list and project, are still one transaction.
    EXPECT_EQ(txns(), before + 1);
    EXPECT_EQ(last_label(), c.label);
    EXPECT_EQ(tget(id, "list"), c.list) << c.label;
    EXPECT_EQ(tget(id, "project_id"), c.project) << c.label;
    EXPECT_EQ(tget(id, "my_day"), c.my_day) << c.label;
  }
}

TEST_F(KivWrite, MoveToProjectAreaAndContext) {
  using K = kiv::Target::Kind;
  std::string area = make(Entity::area, {{"title", "Home"}});
  // Both names in the label are longer than forty characters, which shows that each is cut by
  // itself.
  std::string project = make(Entity::project, {{"title", k41}, {"area_id", area}});
  std::string ctx = make(Entity::context, {{"name", "@phone"}});

  std::string a = task(k41, {{"list", "inbox"}, {"area_id", "own"}});
  // The move sets three fields: the project, an emptied area, because the project brings its own,
  // and next in place of the inbox.
  ASSERT_TRUE(kiv::move_task(st(), a, {K::project, project}));
  EXPECT_EQ(last_label(), "Move \"" + k40cut + "\" to project \"" + k40cut + "\"");
  EXPECT_EQ(tget(a, "project_id"), project);
  EXPECT_EQ(tget(a, "area_id"), Json());
  EXPECT_EQ(tget(a, "list"), "next");
  undo("Move \"" + k40cut + "\" to project \"" + k40cut + "\"");
  // One undo must bring back all three, the task's own area among them.
  EXPECT_EQ(tget(a, "project_id"), Json());
  EXPECT_EQ(tget(a, "area_id"), "own");
  EXPECT_EQ(tget(a, "list"), "inbox");

  std::string b = task("B", {{"list", "waiting"}, {"project_id", project}});
  // An area replaces the project. The list is kept here, since the task was not in the inbox, and
  // the area's name stands in the label without quotes.
  ASSERT_TRUE(kiv::move_task(st(), b, {K::area, area}));
  EXPECT_EQ(last_label(), "Move \"B\" to Home");
  EXPECT_EQ(tget(b, "area_id"), area);
  EXPECT_EQ(tget(b, "project_id"), Json());
  EXPECT_EQ(tget(b, "list"), "waiting");

  std::string c = task("C", {{"list", "inbox"}});
  // Dropping a task on a context both tags it and takes it out of the inbox.
  ASSERT_TRUE(kiv::move_task(st(), c, {K::context, ctx}));
  EXPECT_EQ(last_label(), "Tag \"C\" @phone");
  EXPECT_EQ(get(Entity::task_context, c + ":" + ctx, "deleted"), 0);
  EXPECT_EQ(tget(c, "list"), "next");

  // Unknown tasks: the project and area targets fail on their read, the
  // list targets on their first write.
  EXPECT_REFUSED(kiv::move_task(st(), "ghost", {K::project, project}), "task ghost does not exist");
  EXPECT_REFUSED(kiv::move_task(st(), "ghost", {K::area, area}), "task ghost does not exist");
  EXPECT_REFUSED(kiv::move_task(st(), "ghost", {K::next, ""}), "task ghost does not exist");
}

TEST_F(KivWrite, SetContextAddsRemovesAndRevivesOneLink) {
  std::string ctx = make(Entity::context, {{"name", "@home"}});
  std::string t = task("T", {{"list", "inbox"}});
  // Built as the operation builds it, from task id, colon and context id.
  std::string link = t + ":" + ctx;
  ASSERT_TRUE(kiv::set_context(st(), t, ctx, true));
  EXPECT_EQ(last_label(), "Tag \"T\" @home");
  // Tagging alone leaves the task in the inbox, unlike move_task with a context as its target.
  EXPECT_EQ(tget(t, "list"), "inbox");
  EXPECT_EQ(get(Entity::task_context, link, "deleted"), 0);
  // Untagging marks the link deleted; the row stays.
  ASSERT_TRUE(kiv::set_context(st(), t, ctx, false));
  EXPECT_EQ(last_label(), "Untag \"T\" @home");
  EXPECT_EQ(get(Entity::task_context, link, "deleted"), 1);
  // Tagging again clears the mark on the same row, so the table still holds a single link for the
  // pair.
  ASSERT_TRUE(kiv::set_context(st(), t, ctx, true));
  EXPECT_EQ(get(Entity::task_context, link, "deleted"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM task_contexts"), 1);
  // Undo returns to the state just before, in which the link existed but was deleted.
  undo("Tag \"T\" @home");
  EXPECT_EQ(get(Entity::task_context, link, "deleted"), 1);
  // Removing a link that does not exist is no error and no step.
  EXPECT_NO_STEP(kiv::set_context(st(), t, "other", false));
}

// ---------------------------------------------------------------------------
// Completing and reopening

TEST_F(KivWrite, CompleteAndReopenAPlainTask) {
  // The old completion time is there so that undo has to restore a real value and not merely clear
  // the field.
  std::string id = task("T", {{"list", "next"}, {"completed_at", "2020-01-01T00:00:00Z"},
                              {"my_day", kToday}});
  ASSERT_TRUE(kiv::complete(st(), id));
  EXPECT_EQ(last_label(), "Complete \"T\"");
  EXPECT_EQ(tget(id, "status"), "done");
  EXPECT_EQ(tget(id, "completed_at"), kNowIso);
  // A plain completion leaves the day alone; a repeating task loses it when it rolls forward.
  EXPECT_EQ(tget(id, "my_day"), kToday);
  undo("Complete \"T\"");
  EXPECT_EQ(tget(id, "status"), "open");
  EXPECT_EQ(tget(id, "completed_at"), "2020-01-01T00:00:00Z");
  redo("Complete \"T\"");
  EXPECT_EQ(tget(id, "status"), "done");

  // Completing again moves the completion time.
  clk::set_fixed_now_ms(kNow + 60000);
  // Completing a task that is already done is no error and writes the new time.
  ASSERT_TRUE(kiv::complete(st(), id));
  EXPECT_EQ(tget(id, "completed_at"), "2025-03-10T12:01:00Z");

  ASSERT_TRUE(kiv::reopen(st(), id));
  EXPECT_EQ(last_label(), "Reopen \"T\"");
  EXPECT_EQ(tget(id, "status"), "open");
  // Reopening clears the completion time, so an open task does not carry one.
  EXPECT_EQ(tget(id, "completed_at"), Json());
  // The task is open already and has no completion time, so there is nothing to write.
  EXPECT_NO_STEP(kiv::reopen(st(), id));

  EXPECT_REFUSED(kiv::complete(st(), "ghost"), "task ghost does not exist");
  EXPECT_REFUSED(kiv::reopen(st(), "ghost"), "task ghost does not exist");
}

TEST_F(KivWrite, CompleteARepeatingTaskRollsItForward) {
  // The dates lie at different distances from the due date, so the results show that each is moved
  // by the same number of days and not set to the new due date.
  std::string id = task("Water plants", {{"list", "next"},
                                         {"recurrence", R"({"kind":"daily","interval":1})"},
                                         {"due", "2025-03-10"},
                                         {"defer_until", "2025-03-08"},
                                         {"reminder_at", "2025-03-10T09:00"},
                                         {"my_day", kToday}});
  // One step checked and one not. Rolling forward unchecks the steps for the next round.
  std::string s1 = make(Entity::step, {{"task_id", id}, {"title", "a"}, {"done", 1},
                                       {"done_at", "2025-03-09T10:00:00Z"}});
  std::string s2 = make(Entity::step, {{"task_id", id}, {"title", "b"}, {"done", 0}});
  ASSERT_TRUE(kiv::complete(st(), id));
  EXPECT_EQ(last_label(), "Complete \"Water plants\"");
  // The task is not marked done. It stays open with its next date, and the completion is kept as a
  // record of its own.
  EXPECT_EQ(tget(id, "status"), "open");
  EXPECT_EQ(tget(id, "completed_at"), Json());
  // The due date goes from 10 to 11 March, one day on. The defer date follows from 8 to 9 March,
  // and the reminder to 11 March at the same time of day.
  EXPECT_EQ(tget(id, "due"), "2025-03-11");
  EXPECT_EQ(tget(id, "defer_until"), "2025-03-09");
  EXPECT_EQ(tget(id, "reminder_at"), "2025-03-11T09:00");
  EXPECT_EQ(tget(id, "my_day"), Json());
  EXPECT_EQ(get(Entity::step, s1, "done"), 0);
  // Only the check is taken off; the time at which the step was last done remains.
  EXPECT_EQ(get(Entity::step, s1, "done_at"), "2025-03-09T10:00:00Z");
  EXPECT_EQ(get(Entity::step, s2, "done"), 0);
  // The record holds the due date that was met, 10 March, and not the new one.
  auto q = st().conn().prepare("SELECT completed_at, due, deleted FROM completions WHERE task_id = ?1");
  ASSERT_TRUE(q);
  q->bind(1, id);
  ASSERT_TRUE(q->step().value());
  EXPECT_EQ(q->text(0), kNowIso);
  EXPECT_EQ(q->text(1), "2025-03-10");
  EXPECT_EQ(q->int64(2), 0);
  // A second row would mean that the completion was recorded twice.
  EXPECT_FALSE(q->step().value());

  // Everything belongs to one step: dates, day, checks and the completion record return together.
  undo("Complete \"Water plants\"");
  EXPECT_EQ(tget(id, "due"), "2025-03-10");
  EXPECT_EQ(tget(id, "defer_until"), "2025-03-08");
  EXPECT_EQ(tget(id, "reminder_at"), "2025-03-10T09:00");
  EXPECT_EQ(tget(id, "my_day"), kToday);
  EXPECT_EQ(get(Entity::step, s1, "done"), 1);
  // The record's row is still there after the undo but marked deleted, so only live ones are
  // counted.
  EXPECT_EQ(count("SELECT count(*) FROM completions WHERE deleted = 0"), 0);
}

TEST_F(KivWrite, CompleteAcrossMonthEndsShiftsByTheSameDays) {
  // The columns are the values before completing and then those expected after it.
  struct Case {
    std::string rule, due, defer, reminder;
    std::string next_due, next_defer, next_reminder;
  } cases[] = {
      // Day 31 in a 28-day month: 28 days later.
      {R"({"kind":"absoluteMonthly","interval":1,"dayOfMonth":31})", "2025-01-31", "2025-01-30",
       "2025-01-31T09:00:00+01:00", "2025-02-28", "2025-02-27", "2025-02-28T09:00:00+01:00"},
      // Daily over a month and a year end.
      {R"({"kind":"daily","interval":1})", "2024-12-31", "2024-12-31", "2024-12-31 08:15",
       "2025-01-01", "2025-01-01", "2025-01-01 08:15"},
      // Leap day.
      {R"({"kind":"daily","interval":1})", "2024-02-28", "2024-02-27", "2024-02-28T23:59:00Z",
       "2024-02-29", "2024-02-28", "2024-02-29T23:59:00Z"},
      // A reminder that does not start with a date, and a defer date with a
      // time, stay as they are.
      {R"({"kind":"daily","interval":2})", "2025-03-30", "2025-03-29T10:00", "at nine",
       "2025-04-01", "2025-03-29T10:00", "at nine"},
  };
  for (const auto& c : cases) {
    std::string id = task("T", {{"list", "next"}, {"recurrence", c.rule}, {"due", c.due},
                                {"defer_until", c.defer}, {"reminder_at", c.reminder}});
    // The distance in days between the old and the new due date is added to the other two: 31
    // January to 28 February is 28 days, so 30 January becomes 27 February. Of a reminder only the
    // date part changes; the time, the separator and the offset stay as written.
    auto r = kiv::complete(st(), id);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(tget(id, "due"), c.next_due) << c.rule;
    EXPECT_EQ(tget(id, "defer_until"), c.next_defer) << c.rule;
    EXPECT_EQ(tget(id, "reminder_at"), c.next_reminder) << c.rule;
  }
}

TEST_F(KivWrite, CompleteRepeatingEdgeCases) {
  const std::string daily = R"({"kind":"daily","interval":1})";
  // No due date: a plain completion; the rule stays.
  std::string a = task("a", {{"list", "next"}, {"recurrence", daily}});
  // With no date to count on from there is nothing to roll forward, so the task becomes done like
  // a plain one.
  ASSERT_TRUE(kiv::complete(st(), a));
  EXPECT_EQ(tget(a, "status"), "done");
  EXPECT_EQ(tget(a, "recurrence"), daily);
  // A due date with a time of day fails; nothing is written.
  std::string b = task("b", {{"list", "next"}, {"recurrence", daily}, {"due", "2025-03-10T09:00"}});
  // update_task would refuse such a due date, so it is stored directly. Completing reads it
  // strictly and fails before the first write.
  EXPECT_REFUSED(kiv::complete(st(), b), "invalid date 2025-03-10T09:00");
  // A rule that is no valid JSON fails, with or without a due date.
  std::string c = task("c", {{"list", "next"}, {"recurrence", "every day"}});
  std::string d = task("d", {{"list", "next"}, {"recurrence", "every day"}, {"due", "2025-03-10"}});
  // The task without a due date fails as well, so the rule is read before the due date is looked
  // at. The message is the reader's own and is left open.
  for (const auto& id : {c, d}) {
    int64_t before = changes();
    EXPECT_FALSE(kiv::complete(st(), id));
    EXPECT_EQ(changes(), before);
    EXPECT_EQ(tget(id, "status"), "open");
  }
  // Reopening a repeating task leaves its history alone.
  std::string e = task("e", {{"list", "next"}, {"recurrence", daily}, {"due", "2025-03-10"}});
  ASSERT_TRUE(kiv::complete(st(), e));
  // Completing has rolled the task forward and left it open, so it is marked done by hand to give
  // reopen something to do.
  put(Entity::task, e, "status", "done");
  ASSERT_TRUE(kiv::reopen(st(), e));
  // The completion record from the roll forward is not taken back by reopening; only undo does
  // that.
  EXPECT_EQ(count("SELECT count(*) FROM completions WHERE deleted = 0"), 1);
}

// ---------------------------------------------------------------------------
// Areas, projects, contexts, settings

TEST_F(KivWrite, CreateAreasContextsAndProjects) {
  // A context's name gets an "@" in front if it lacks one; "  @work " below is trimmed and keeps
  // its single "@".
  auto ctx = kiv::create_context(st(), "home");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(get(Entity::context, *ctx, "name"), "@home");
  EXPECT_EQ(last_label(), "Add context @home");
  auto ctx2 = kiv::create_context(st(), "  @work ");
  ASSERT_TRUE(ctx2);
  EXPECT_EQ(get(Entity::context, *ctx2, "name"), "@work");
  EXPECT_EQ(last_label(), "Add context @work");
  EXPECT_REFUSED(kiv::create_context(st(), "  "), "empty name");

  auto area = kiv::create_area(st(), "  Home ");
  ASSERT_TRUE(area);
  EXPECT_EQ(get(Entity::area, *area, "title"), "Home");
  EXPECT_DOUBLE_EQ(get(Entity::area, *area, "sort").get<double>(), kNow / 1000.0);
  EXPECT_EQ(last_label(), "Add area \"Home\"");
  // An area may have an empty title, whereas a context or a project without a name is refused.
  auto empty_area = kiv::create_area(st(), "");
  ASSERT_TRUE(empty_area);
  EXPECT_EQ(get(Entity::area, *empty_area, "title"), "");

  // The long name shows that the label of a new project is cut like a task's.
  auto project = kiv::create_project(st(), k41, *area);
  ASSERT_TRUE(project);
  EXPECT_EQ(last_label(), "Add project \"" + k40cut + "\"");
  EXPECT_EQ(get(Entity::project, *project, "status"), "active");
  EXPECT_EQ(get(Entity::project, *project, "area_id"), *area);
  auto no_area = kiv::create_project(st(), "P", std::nullopt);
  ASSERT_TRUE(no_area);
  EXPECT_EQ(get(Entity::project, *no_area, "area_id"), Json());
  // An empty area text is stored as it is and does not become null, unlike in an edit of a task.
  auto blank_area = kiv::create_project(st(), "P", "");
  ASSERT_TRUE(blank_area);
  EXPECT_EQ(get(Entity::project, *blank_area, "area_id"), "");
  EXPECT_REFUSED(kiv::create_project(st(), " \t", std::nullopt), "A project needs a name");
  // Two projects are named "P". The refusal in between wrote nothing, so the newest step is the
  // second of them, the one with the blank area.
  undo("Add project \"P\"");
  EXPECT_EQ(get(Entity::project, *blank_area, "deleted"), 1);
}

TEST_F(KivWrite, UpdateProjectLabelsAndCompletion) {
  std::string p = make(Entity::project, {{"title", "Old"}, {"status", "active"}});
  // The rows run in order on one project, so each starts from what the one before left. Status
  // done sets the completion time, any of the other three clears it, and an edit without a status,
  // as in the fifth row, leaves it alone.
  struct Case {
    Json changes;
    std::string label;
    Json completed_at;
  } cases[] = {
      {{{"status", "done"}}, "Complete project \"Old\"", kNowIso},
      {{{"status", "someday"}, {"title", "Old"}}, "Move project \"Old\" to Someday", nullptr},
      {{{"status", "dropped"}}, "Drop project \"Old\"", nullptr},
      {{{"status", "done"}}, "Complete project \"Old\"", kNowIso},
      {{{"notes", "n"}, {"due", ""}}, "Edit project \"Old\"", kNowIso},
      {{{"status", "active"}, {"title", "New"}}, "Activate project \"Old\"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = kiv::update_project(st(), p, c.changes);
    ASSERT_TRUE(r) << r.error().full();
    // A status in the edit decides the label, even beside a title. The name shown is the old one:
    // the last row renames the project to "New", but its label still says "Old".
    EXPECT_EQ(last_label(), c.label);
    EXPECT_EQ(get(Entity::project, p, "completed_at"), c.completed_at) << c.label;
  }
  EXPECT_EQ(get(Entity::project, p, "due"), "");
  EXPECT_EQ(get(Entity::project, p, "status"), "active");
  EXPECT_EQ(get(Entity::project, p, "title"), "New");
  ASSERT_TRUE(kiv::update_project(st(), p, {{"area_id", nullptr}}));
  // The icon has an operation of its own, set_icon.
  EXPECT_REFUSED(kiv::update_project(st(), p, {{"icon", "x"}}), "project field icon is not editable");
  // Both names are closed, and the message gives completed_at although deleted is written first:
  // the check does not follow the order in which the test writes them.
  EXPECT_REFUSED(kiv::update_project(st(), p, {{"deleted", 1}, {"completed_at", "x"}}),
                 "project field completed_at is not editable");
  EXPECT_NO_STEP(kiv::update_project(st(), p, Json::object()));
  // Only the four statuses.
  EXPECT_REFUSED(kiv::update_project(st(), p, {{"status", 5}}), "unknown project status 5");
  EXPECT_REFUSED(kiv::update_project(st(), p, {{"status", "bogus-status"}}),
                 "unknown project status bogus-status");
  EXPECT_REFUSED(kiv::update_project(st(), p, {{"status", nullptr}, {"title", "x"}}),
                 "unknown project status null");
}

TEST_F(KivWrite, RenameAndIcons) {
  std::string ctx = make(Entity::context, {{"name", "@home"}});
  std::string area = make(Entity::area, {{"title", "Home"}});
  std::string t = task("T");
  // Renaming trims the name but adds no "@", unlike creating a context.
  ASSERT_TRUE(kiv::rename(st(), Entity::context, ctx, " home "));
  EXPECT_EQ(last_label(), "Rename \"@home\"");
  EXPECT_EQ(get(Entity::context, ctx, "name"), "home");
  // The same operation writes the name of a context and the title of a task; which field it is
  // depends on the entity.
  ASSERT_TRUE(kiv::rename(st(), Entity::task, t, "U"));
  EXPECT_EQ(tget(t, "title"), "U");
  EXPECT_NO_STEP(kiv::rename(st(), Entity::task, t, "U"));
  // There is no completion "x" either, but the message is about the missing field, so that is
  // noticed first.
  EXPECT_REFUSED(kiv::rename(st(), Entity::completion, "x", "y"), "completion has no field title");
  EXPECT_REFUSED(kiv::rename(st(), Entity::area, "ghost", "y"), "area ghost does not exist");

  // The icon is trimmed before it is stored. Blanks alone clear it to null, as does passing no
  // icon at all.
  ASSERT_TRUE(kiv::set_icon(st(), Entity::area, area, " 🏠 "));
  EXPECT_EQ(last_label(), "Icon of \"Home\"");
  EXPECT_EQ(get(Entity::area, area, "icon"), "🏠");
  ASSERT_TRUE(kiv::set_icon(st(), Entity::area, area, "  "));
  EXPECT_EQ(get(Entity::area, area, "icon"), Json());
  // Sets an icon again, so that the clearing after it has something to remove and the undo has a
  // value to restore.
  ASSERT_TRUE(kiv::set_icon(st(), Entity::area, area, "x"));
  ASSERT_TRUE(kiv::set_icon(st(), Entity::area, area, std::nullopt));
  EXPECT_EQ(get(Entity::area, area, "icon"), Json());
  undo("Icon of \"Home\"");
  EXPECT_EQ(get(Entity::area, area, "icon"), "x");
  EXPECT_REFUSED(kiv::set_icon(st(), Entity::task, t, "x"), "task has no field icon");
  // The label needs the record's title, and a setting has none, so that fails before the icon is
  // reached. A task does have a title, which is why its message above is about the icon.
  EXPECT_REFUSED(kiv::set_icon(st(), Entity::setting, "home", "x"), "setting has no field title");
  // Clearing the icon of an area that does not exist succeeds without writing anything.
  EXPECT_NO_STEP(kiv::set_icon(st(), Entity::area, "ghost", std::nullopt));
}

TEST_F(KivWrite, DeleteTasksAndRecords) {
  std::string t = task("T");
  ASSERT_TRUE(kiv::delete_task(st(), t));
  EXPECT_EQ(last_label(), "Delete \"T\"");
  // The row stays with its mark set, which is what undo relies on.
  EXPECT_EQ(tget(t, "deleted"), 1);
  // A deleted task is as unknown as one that never was.
  EXPECT_REFUSED(kiv::delete_task(st(), t), "task " + t + " does not exist");
  EXPECT_REFUSED(kiv::delete_task(st(), "ghost"), "task ghost does not exist");

  // A project with three open and two done tasks.
  std::string p = make(Entity::project, {{"title", "Move house"}});
  // Open tasks go with their project. Done ones are neither deleted nor taken out of it, so they
  // still point to the deleted project.
  std::vector<std::string> open, done;
  for (int i = 0; i < 3; ++i) open.push_back(task("o", {{"project_id", p}}));
  for (int i = 0; i < 2; ++i) done.push_back(task("d", {{"project_id", p}, {"status", "done"}}));
  ASSERT_TRUE(kiv::delete_entity(st(), Entity::project, p));
  // The number counts only the tasks that are deleted too: three open ones, not all five.
  EXPECT_EQ(last_label(), "Delete \"Move house\" and its 3 tasks");
  for (const auto& id : open) EXPECT_EQ(tget(id, "deleted"), 1);
  for (const auto& id : done) {
    EXPECT_EQ(tget(id, "deleted"), 0);
    EXPECT_EQ(tget(id, "project_id"), p);
  }
  EXPECT_EQ(get(Entity::project, p, "deleted"), 1);
  // The project and its three tasks come back in one undo.
  undo("Delete \"Move house\" and its 3 tasks");
  for (const auto& id : open) EXPECT_EQ(tget(id, "deleted"), 0);
  EXPECT_EQ(get(Entity::project, p, "deleted"), 0);

  std::string p1 = make(Entity::project, {{"title", "One"}});
  task("o", {{"project_id", p1}});
  ASSERT_TRUE(kiv::delete_entity(st(), Entity::project, p1));
  // With exactly one open task the label says "its task" and gives no number.
  EXPECT_EQ(last_label(), "Delete \"One\" and its task");

  // An area is taken off its live tasks (open or done) and projects.
  std::string area = make(Entity::area, {{"title", "Home"}});
  // The done task shows that status does not matter here. The deleted one further down keeps its
  // area, because only live records are changed.
  std::string ta = task("a", {{"area_id", area}, {"status", "done"}});
  std::string pa = make(Entity::project, {{"title", "p"}, {"area_id", area}});
  std::string gone = task("g", {{"area_id", area}, {"deleted", 1}});
  ASSERT_TRUE(kiv::delete_entity(st(), Entity::area, area));
  EXPECT_EQ(last_label(), "Delete \"Home\"");
  // Deleting an area does not delete what is in it: tasks and projects stay and merely lose the
  // area.
  EXPECT_EQ(tget(ta, "area_id"), Json());
  EXPECT_EQ(get(Entity::project, pa, "area_id"), Json());
  EXPECT_EQ(tget(gone, "area_id"), area);
  EXPECT_EQ(get(Entity::area, area, "deleted"), 1);

  // A context takes its task links with it.
  std::string ctx = make(Entity::context, {{"name", "@phone"}});
  // `ta` is still live after its area was deleted, so it can take the link that the context's
  // deletion must remove.
  ASSERT_TRUE(kiv::set_context(st(), ta, ctx, true));
  ASSERT_TRUE(kiv::delete_entity(st(), Entity::context, ctx));
  EXPECT_EQ(last_label(), "Delete \"@phone\"");
  EXPECT_EQ(get(Entity::task_context, ta + ":" + ctx, "deleted"), 1);
  // The context and its links are marked in one transaction, so the tag returns with the context.
  undo("Delete \"@phone\"");
  EXPECT_EQ(get(Entity::task_context, ta + ":" + ctx, "deleted"), 0);

  // A step is just marked deleted.
  std::string s = make(Entity::step, {{"task_id", ta}, {"title", "s"}});
  ASSERT_TRUE(kiv::delete_entity(st(), Entity::step, s));
  EXPECT_EQ(last_label(), "Delete \"s\"");
  EXPECT_REFUSED(kiv::delete_entity(st(), Entity::completion, "x"), "completion has no field title");
  EXPECT_REFUSED(kiv::delete_entity(st(), Entity::area, "ghost"), "area ghost does not exist");
}

TEST_F(KivWrite, SharedSettings) {
  // A key that was never set is a success without a value, not an error.
  auto none = kiv::setting(st(), "home");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  // The caller supplies the label. The key itself is the record's id, which is how `put` reaches
  // it below.
  ASSERT_TRUE(kiv::set_setting(st(), "home", R"(["today"])", "Change Home"));
  EXPECT_EQ(last_label(), "Change Home");
  EXPECT_EQ(kiv::setting(st(), "home").value(), R"(["today"])");
  EXPECT_NO_STEP(kiv::set_setting(st(), "home", R"(["today"])", "Change Home"));
  put(Entity::setting, "home", "deleted", 1);
  // A deleted setting reads like one that was never set, although its row still holds a value.
  EXPECT_EQ(kiv::setting(st(), "home").value(), std::nullopt);
  // Setting it again revives the same row with the new value, so the table still has one row.
  ASSERT_TRUE(kiv::set_setting(st(), "home", R"(["next"])", "Change Home"));
  EXPECT_EQ(kiv::setting(st(), "home").value(), R"(["next"])");
  EXPECT_EQ(count("SELECT count(*) FROM settings"), 1);
  undo("Change Home");
  // Undo returns to the deleted state, so the setting is unset again and does not fall back to the
  // older `["today"]`.
  EXPECT_EQ(kiv::setting(st(), "home").value(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Steps

TEST_F(KivWrite, AddStepGoesAfterTheLastLiveStep) {
  std::string t = task("T");
  // A task without steps starts at sort 1. The title is trimmed for the record and for the label.
  auto first = kiv::add_step(st(), t, "  first ");
  ASSERT_TRUE(first);
  EXPECT_EQ(last_label(), "Add step \"first\"");
  EXPECT_EQ(get(Entity::step, *first, "sort"), 1);
  EXPECT_EQ(get(Entity::step, *first, "title"), "first");
  EXPECT_EQ(get(Entity::step, *first, "done"), 0);
  EXPECT_EQ(get(Entity::step, *first, "done_at"), Json());

  std::string u = task("U");
  // The new key is the highest live one plus 1. The deleted step's 9 does not count, so 7 leads to
  // 8 and not to 10.
  for (double s : {1.0, 2.0, 7.0}) make(Entity::step, {{"task_id", u}, {"sort", s}});
  make(Entity::step, {{"task_id", u}, {"sort", 9.0}, {"deleted", 1}});
  auto next = kiv::add_step(st(), u, "x");
  ASSERT_TRUE(next);
  EXPECT_EQ(get(Entity::step, *next, "sort"), 8);
  // A task that does not exist, or no longer does, gets no step.
  EXPECT_REFUSED(kiv::add_step(st(), "ghost", "x"), "task ghost does not exist");
  std::string gone = task("G", {{"deleted", 1}});
  EXPECT_REFUSED(kiv::add_step(st(), gone, "x"), "task " + gone + " does not exist");
}

TEST_F(KivWrite, UpdateAndDeleteSteps) {
  std::string t = task("T");
  std::string s = make(Entity::step, {{"task_id", t}, {"title", "old"}, {"sort", 1}});
  EXPECT_NO_STEP(kiv::update_step(st(), s, std::nullopt, std::nullopt));
  // With neither a title nor a check to write, the call ends before the step is looked up, so even
  // an unknown id succeeds.
  EXPECT_NO_STEP(kiv::update_step(st(), "ghost", std::nullopt, std::nullopt));

  int64_t before = changes();
  // With both a new title and a check, the label speaks only of the renaming, and of the old
  // title. The three changes are the title, the check and its time.
  ASSERT_TRUE(kiv::update_step(st(), s, " new ", true));
  EXPECT_EQ(last_label(), "Rename step \"old\"");
  EXPECT_EQ(changes(), before + 3);
  EXPECT_EQ(get(Entity::step, s, "title"), "new");
  EXPECT_EQ(get(Entity::step, s, "done"), 1);
  EXPECT_EQ(get(Entity::step, s, "done_at"), kNowIso);

  // A second later, so that checking a step that is already checked shows that its time is written
  // anew.
  clk::set_fixed_now_ms(kNow + 1000);
  ASSERT_TRUE(kiv::update_step(st(), s, std::nullopt, true));
  EXPECT_EQ(last_label(), "Check step \"new\"");
  EXPECT_EQ(get(Entity::step, s, "done_at"), "2025-03-10T12:00:01Z");
  // Unchecking clears the time as well, so that an unchecked step does not keep one; doing it
  // twice writes nothing.
  ASSERT_TRUE(kiv::update_step(st(), s, std::nullopt, false));
  EXPECT_EQ(last_label(), "Uncheck step \"new\"");
  EXPECT_EQ(get(Entity::step, s, "done"), 0);
  EXPECT_EQ(get(Entity::step, s, "done_at"), Json());
  EXPECT_NO_STEP(kiv::update_step(st(), s, std::nullopt, false));
  // The refused or unchanged call in between left no step, so the newest one is still the first
  // unchecking.
  undo("Uncheck step \"new\"");
  EXPECT_EQ(get(Entity::step, s, "done"), 1);

  ASSERT_TRUE(kiv::delete_step(st(), s));
  // The label uses the title the step has now, after the renaming.
  EXPECT_EQ(last_label(), "Delete step \"new\"");
  EXPECT_EQ(get(Entity::step, s, "deleted"), 1);
  EXPECT_REFUSED(kiv::update_step(st(), "ghost", "x", std::nullopt), "step ghost does not exist");
}

TEST_F(KivWrite, ReorderSteps) {
  std::string t = task("T");
  std::string a = make(Entity::step, {{"task_id", t}, {"sort", 1}});
  std::string b = make(Entity::step, {{"task_id", t}, {"sort", 2}});
  std::string c = make(Entity::step, {{"task_id", t}, {"sort", 3}});
  std::string other = make(Entity::step, {{"task_id", task("U")}, {"sort", 1}});
  const std::string bad = "those are not this task's steps";
  // The ids must be exactly the task's steps, each once. A list that is too short, one with an
  // extra step and one with another task's step are refused alike, since any of them would leave
  // the order incomplete or reach into another task.
  EXPECT_REFUSED(kiv::reorder_steps(st(), t, {a, b}), bad);
  EXPECT_REFUSED(kiv::reorder_steps(st(), t, {a, b, c, other}), bad);
  EXPECT_REFUSED(kiv::reorder_steps(st(), t, {a, b, other}), bad);
  // A list that repeats one id leaves another step out: refused the same way.
  EXPECT_REFUSED(kiv::reorder_steps(st(), t, {a, a, b}), bad);
  EXPECT_REFUSED(kiv::reorder_steps(st(), t, {c, b, c}), bad);
  EXPECT_NO_STEP(kiv::reorder_steps(st(), t, {a, b, c}));
  std::string empty = task("empty");
  // For a task without steps the empty list is the complete one.
  EXPECT_NO_STEP(kiv::reorder_steps(st(), empty, {}));

  int64_t before = changes();
  ASSERT_TRUE(kiv::reorder_steps(st(), t, {b, a, c}));
  EXPECT_EQ(last_label(), "Reorder steps");
  // The steps are numbered from 1 in the new order. c already holds 3, so only a and b are
  // written.
  EXPECT_EQ(changes(), before + 2);
  EXPECT_EQ(get(Entity::step, b, "sort"), 1);
  EXPECT_EQ(get(Entity::step, a, "sort"), 2);
  undo("Reorder steps");
  EXPECT_EQ(get(Entity::step, a, "sort"), 1);
  EXPECT_EQ(get(Entity::step, b, "sort"), 2);
  redo("Reorder steps");
  EXPECT_EQ(get(Entity::step, b, "sort"), 1);

  // The current order keeps its keys, whatever they are.
  std::string u = task("U2");
  // The keys 1 and 7 are in order but not consecutive. Sending that same order must not renumber
  // them.
  std::string x = make(Entity::step, {{"task_id", u}, {"sort", 1}});
  std::string y = make(Entity::step, {{"task_id", u}, {"sort", 7}});
  EXPECT_NO_STEP(kiv::reorder_steps(st(), u, {x, y}));
  // A real change numbers from 1, so the 7 disappears. Tasks are handled differently: `reorder`
  // passes around the keys they already hold.
  ASSERT_TRUE(kiv::reorder_steps(st(), u, {y, x}));
  EXPECT_EQ(get(Entity::step, y, "sort"), 1);
  EXPECT_EQ(get(Entity::step, x, "sort"), 2);
}

// ---------------------------------------------------------------------------
// Manual order

TEST_F(KivWrite, ReorderExchangesTheKeysTheTasksHold) {
  std::string a = task("A", {{"sort", 1}});
  std::string b = task("B", {{"sort", 2}});
  std::string c = task("C", {{"sort", 3}});
  // The keys 1, 2 and 3 that the tasks hold are sorted and handed out in the new order, so c gets
  // 1, a gets 2 and b gets 3. No new range is used, and the tasks keep their place among others
  // that are not in the list.
  ASSERT_TRUE(kiv::reorder(st(), {c, a, b}));
  EXPECT_EQ(last_label(), "Reorder");
  EXPECT_EQ(tget(c, "sort"), 1);
  EXPECT_EQ(tget(a, "sort"), 2);
  EXPECT_EQ(tget(b, "sort"), 3);
  undo("Reorder");
  EXPECT_EQ(tget(a, "sort"), 1);
  EXPECT_EQ(tget(c, "sort"), 3);
  redo("Reorder");
  EXPECT_EQ(tget(c, "sort"), 1);

  // Fewer than two tasks have no order to change, and the last of the three calls repeats the
  // order already stored.
  EXPECT_NO_STEP(kiv::reorder(st(), {a}));
  EXPECT_NO_STEP(kiv::reorder(st(), {}));
  EXPECT_NO_STEP(kiv::reorder(st(), {c, a, b}));
  // The keys held are read first, and "ghost" has none to read, so the call fails before it
  // writes.
  EXPECT_REFUSED(kiv::reorder(st(), {a, "ghost"}), "Query returned no rows");
}

TEST_F(KivWrite, ReorderSpreadsTiedKeys) {
  // Equal keys can't express an order, so each must be at least 0.001 above the one before. Three
  // times 5 becomes 5, 5.001 and 5.002. In the second row 1.0005 lies below the 1.001 just given
  // out and is raised to 1.002. Keys that are far enough apart are only sorted.
  struct Case {
    std::vector<double> keys;
    std::vector<double> want;
  } cases[] = {
      {{5, 5, 5}, {5, 5.001, 5.002}},
      {{1, 1, 1.0005}, {1, 1.001, 1.002}},
      {{3, 1, 2}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (double k : c.keys) ids.push_back(task("t", {{"sort", k}}));
    ASSERT_TRUE(kiv::reorder(st(), ids));
    // Compared with a small tolerance because steps of 0.001 are not exact in binary floating
    // point.
    for (size_t i = 0; i < ids.size(); ++i)
      EXPECT_NEAR(tget(ids[i], "sort").get<double>(), c.want[i], 1e-9) << i;
  }
  // A deleted task's key takes part.
  std::string gone = task("g", {{"sort", 10}, {"deleted", 1}});
  std::string live = task("l", {{"sort", 20}});
  // The held keys 10 and 20 are handed out in the order given, so the live task receives the
  // deleted one's 10.
  ASSERT_TRUE(kiv::reorder(st(), {live, gone}));
  EXPECT_EQ(tget(live, "sort"), 10);
  EXPECT_EQ(tget(gone, "sort"), 20);
}

TEST_F(KivWrite, ReorderProjectsAndToday) {
  std::string a = make(Entity::project, {{"title", "A"}, {"sort", 1}});
  std::string b = make(Entity::project, {{"title", "B"}, {"sort", 2}});
  // Projects exchange the keys they hold, as tasks do in `reorder`.
  ASSERT_TRUE(kiv::reorder_projects(st(), {b, a}));
  EXPECT_EQ(last_label(), "Reorder projects");
  EXPECT_EQ(get(Entity::project, b, "sort"), 1);
  EXPECT_EQ(get(Entity::project, a, "sort"), 2);
  EXPECT_REFUSED(kiv::reorder_projects(st(), {a, "ghost"}), "Query returned no rows");

  std::string x = task("X"), y = task("Y"), z = task("Z");
  std::string w = task("W", {{"today_sort", 9}});
  // Today has a key of its own, numbered from 1, so the order within the task's list is not
  // touched. A task that is not named, such as w with its 9, keeps what it has.
  ASSERT_TRUE(kiv::reorder_today(st(), {x, y, z}));
  EXPECT_EQ(last_label(), "Reorder Today");
  EXPECT_EQ(tget(x, "today_sort"), 1);
  EXPECT_EQ(tget(y, "today_sort"), 2);
  EXPECT_EQ(tget(z, "today_sort"), 3);
  EXPECT_EQ(tget(w, "today_sort"), 9);
  // x already holds 1, which is what a list of one would give it.
  EXPECT_NO_STEP(kiv::reorder_today(st(), {x}));
  // No held keys are read here, so the unknown task fails on its write, with another message than
  // in `reorder`. The whole transaction is dropped.
  EXPECT_REFUSED(kiv::reorder_today(st(), {x, "ghost"}), "task ghost does not exist");
  EXPECT_EQ(tget(x, "today_sort"), 1);
}

TEST_F(KivWrite, AdoptManualOrderOnce) {
  // A new database without tasks only sets the key.
  ASSERT_TRUE(kiv::adopt_manual_order(st()));
  EXPECT_EQ(st().meta("manual_order").value(), "1");
  // The key is stored outside the transactions, so setting it leaves nothing to undo.
  EXPECT_EQ(txns(), 0);
  // Removes the key, so that the next call does its work again on a database with tasks.
  ASSERT_TRUE(st().set_meta("manual_order", std::nullopt));

  // The stored keys would give D1, U, D2, S. The automatic order is starred first, then by due
  // date, then undated: S, D2, D1, U. The done and the deleted task take no part and keep their
  // keys.
  std::string s = task("S", {{"important", 1}, {"sort", 40}});
  std::string d1 = task("D1", {{"due", "2026-03-01"}, {"sort", 10}});
  std::string d2 = task("D2", {{"due", "2026-02-01"}, {"sort", 30}});
  std::string u = task("U", {{"sort", 20}});
  std::string done = task("done", {{"status", "done"}, {"sort", 99}});
  std::string gone = task("gone", {{"deleted", 1}, {"sort", 98}});
  ASSERT_TRUE(kiv::adopt_manual_order(st()));
  EXPECT_EQ(last_label(), "Keep the list order as your own order");
  // The four open tasks are numbered from 1 in the automatic order, which makes it the stored one.
  EXPECT_EQ(tget(s, "sort"), 1);
  EXPECT_EQ(tget(d2, "sort"), 2);
  EXPECT_EQ(tget(d1, "sort"), 3);
  EXPECT_EQ(tget(u, "sort"), 4);
  EXPECT_EQ(tget(done, "sort"), 99);
  EXPECT_EQ(tget(gone, "sort"), 98);
  EXPECT_EQ(st().meta("manual_order").value(), "1");
  // A key the caller could have chosen. With manual_order set, the second call must not number the
  // tasks again and overwrite it.
  put(Entity::task, u, "sort", 0.5);
  EXPECT_NO_STEP(kiv::adopt_manual_order(st()));
  EXPECT_EQ(tget(u, "sort"), 0.5);
}

TEST_F(KivWrite, AppOrderPutsOneListBackIntoTheAutomaticOrder) {
  // The starred task goes first, then the one with a due date, then the undated ones, which keep
  // their earlier order: S, D, U1, U2. The task in next has a key in the middle of the range to
  // show that other lists are left out.
  std::string u1 = task("U1", {{"list", "waiting"}, {"sort", 1}});
  std::string d = task("D", {{"list", "waiting"}, {"due", "2026-02-01"}, {"sort", 2}});
  std::string s = task("S", {{"list", "waiting"}, {"important", 1}, {"sort", 3}});
  std::string u2 = task("U2", {{"list", "waiting"}, {"sort", 4}});
  std::string elsewhere = task("N", {{"list", "next"}, {"sort", 2.5}});
  kiv::View waiting{kiv::View::Kind::waiting, ""};
  ASSERT_TRUE(kiv::app_order(st(), waiting, kToday));
  EXPECT_EQ(last_label(), "Back to app order");
  EXPECT_EQ(tget(s, "sort"), 1);
  EXPECT_EQ(tget(d, "sort"), 2);
  // U1 moves from 1 to 3, behind S and D; U2 already holds 4.
  EXPECT_EQ(tget(u1, "sort"), 3);
  EXPECT_EQ(tget(u2, "sort"), 4);
  EXPECT_EQ(tget(elsewhere, "sort"), 2.5);
  undo("Back to app order");
  EXPECT_EQ(tget(s, "sort"), 3);

  task("done", {{"status", "done"}, {"completed_at", kNowIso}});
  // There are two done tasks, so the missing step is not due to having too little to order: the
  // logbook simply takes no such order.
  task("done2", {{"status", "done"}, {"completed_at", kNowIso}});
  EXPECT_NO_STEP(kiv::app_order(st(), {kiv::View::Kind::logbook, ""}, kToday));
}

// ---------------------------------------------------------------------------
// Putting one item inside another

TEST_F(KivWrite, TaskIntoRefusals) {
  // The first id is the task that moves and the second the one that receives it.
  std::string t = task("T");
  EXPECT_REFUSED(kiv::task_into(st(), t, t), "a task can't go inside itself");
  // The title has 45 characters, so the message shows the same cut as a label.
  std::string rep = task("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrs",
                         {{"recurrence", R"({"kind":"daily","interval":1})"}});
  EXPECT_REFUSED(kiv::task_into(st(), rep, t),
                 "\"abcdefghijklmnopqrstuvwxyzabcdefghijklmn...\" repeats, and a step can't repeat");
  std::string gone = task("G", {{"deleted", 1}});
  // A deleted task reads as no row, whether it is the one moved or the one receiving.
  EXPECT_REFUSED(kiv::task_into(st(), gone, t), "Query returned no rows");
  EXPECT_REFUSED(kiv::task_into(st(), t, gone), "Query returned no rows");
  EXPECT_REFUSED(kiv::task_into(st(), "ghost", t), "Query returned no rows");
}

TEST_F(KivWrite, TaskIntoMakesStepsNotesAndMovesFiles) {
  std::string target = task("Shopping list", {{"notes", "Shopping\n"}});
  // The highest live key is 7.5, and the deleted step's 20 does not count, so the new steps get
  // 8.5, 9.5 and 10.5.
  make(Entity::step, {{"task_id", target}, {"title", "eggs"}, {"sort", 7.5}});
  make(Entity::step, {{"task_id", target}, {"title", "old"}, {"sort", 20}, {"deleted", 1}});
  // The task has something in each field that is carried over: a due date, notes with blanks
  // around them, and a completion time.
  std::string t = task("Buy milk", {{"due", "2024-05-01"}, {"notes", " 2 litres "},
                                    {"status", "done"}, {"completed_at", "2024-04-30T10:00:00Z"}});
  std::string s1 = make(Entity::step, {{"task_id", t}, {"title", "s1"}, {"done", 1},
                                       {"done_at", "2024-04-29T10:00:00Z"}, {"sort", 1}});
  std::string s2 = make(Entity::step, {{"task_id", t}, {"title", "s2"}, {"sort", 2}});
  std::string file = make(Entity::attachment, {{"task_id", t}, {"name", "a.pdf"},
                                               {"path", "x/a.pdf"}, {"size", 3}});
  ASSERT_TRUE(kiv::task_into(st(), t, target));
  EXPECT_EQ(last_label(), "Make \"Buy milk\" a step of \"Shopping list\"");
  // The old notes lose their trailing line break, and a blank line follows. Then comes a block
  // with the task's title, its due date, for which a step has no place here, and its trimmed
  // notes.
  EXPECT_EQ(tget(target, "notes"), "Shopping\n\nBuy milk:\nwas due 2024-05-01\n2 litres");
  EXPECT_EQ(tget(t, "deleted"), 1);
  // The attachment is not copied; its record now names the target as its task.
  EXPECT_EQ(get(Entity::attachment, file, "task_id"), target);
  // The old steps stay with the deleted task and the target gets new ones, so undo has nothing to
  // move back.
  EXPECT_EQ(get(Entity::step, s1, "task_id"), t);

  // Only live steps in their order: the one already there, then the moved task itself, then that
  // task's steps.
  auto q = st().conn().prepare(
      "SELECT title, done, done_at, sort FROM steps WHERE task_id = ?1 AND deleted = 0 "
      "ORDER BY sort");
  ASSERT_TRUE(q);
  q->bind(1, target);
  struct Row {
    std::string title;
    int64_t done;
    std::optional<std::string> done_at;
    double sort;
  };
  std::vector<Row> rows;
  while (q->step().value()) rows.push_back({q->text(0), q->int64(1), q->opt_text(2), q->real(3)});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].title, "eggs");
  EXPECT_EQ(rows[1].title, "Buy milk");
  // The task's own status and completion time become the check and the time of its step.
  EXPECT_EQ(rows[1].done, 1);
  EXPECT_EQ(rows[1].done_at, "2024-04-30T10:00:00Z");
  EXPECT_EQ(rows[1].sort, 8.5);
  EXPECT_EQ(rows[2].title, "s1");
  EXPECT_EQ(rows[2].done, 1);
  EXPECT_EQ(rows[2].done_at, "2024-04-29T10:00:00Z");
  EXPECT_EQ(rows[2].sort, 9.5);
  EXPECT_EQ(rows[3].title, "s2");
  EXPECT_EQ(rows[3].done, 0);
  EXPECT_EQ(rows[3].done_at, std::nullopt);
  EXPECT_EQ(rows[3].sort, 10.5);
  (void)s2;

  undo("Make \"Buy milk\" a step of \"Shopping list\"");
  EXPECT_EQ(tget(t, "deleted"), 0);
  EXPECT_EQ(tget(target, "notes"), "Shopping\n");
  EXPECT_EQ(get(Entity::attachment, file, "task_id"), t);
  // The three new steps are marked deleted by the undo, which leaves "eggs" as the only live one.
  EXPECT_EQ(count("SELECT count(*) FROM steps WHERE deleted = 0 AND task_id = '" + target + "'"),
            1);
  redo("Make \"Buy milk\" a step of \"Shopping list\"");
  EXPECT_EQ(get(Entity::attachment, file, "task_id"), target);
}

TEST_F(KivWrite, TaskIntoWithNothingToCarryLeavesTheNotes) {
  // The moved task has no due date, and its notes are blanks only, so no block is added and the
  // target's notes stay untouched, even their trailing blanks.
  std::string target = task("Target", {{"notes", "keep  \n"}});
  std::string t = task("Open one", {{"notes", " \n "}});
  ASSERT_TRUE(kiv::task_into(st(), t, target));
  EXPECT_EQ(tget(target, "notes"), "keep  \n");
  auto q = st().conn().prepare("SELECT done, done_at, sort FROM steps WHERE task_id = ?1");
  ASSERT_TRUE(q);
  q->bind(1, target);
  ASSERT_TRUE(q->step().value());
  EXPECT_EQ(q->int64(0), 0);
  EXPECT_TRUE(q->is_null(1));
  // The target had no steps, so the new one starts at 1.
  EXPECT_EQ(q->real(2), 1.0);
  // Into empty notes the block starts at once.
  std::string empty = task("Empty");
  // No blank line comes first, since there are no notes to separate the block from.
  std::string m = task("Buy milk", {{"due", "2024-05-01"}});
  ASSERT_TRUE(kiv::task_into(st(), m, empty));
  EXPECT_EQ(tget(empty, "notes"), "Buy milk:\nwas due 2024-05-01");
}

TEST_F(KivWrite, ProjectIntoFoldsTasksIntoOneNewTask) {
  std::string source = make(Entity::project, {{"title", "Old project"},
                                              {"notes", " plan \n"},
                                              {"due", "2025-06-01"},
                                              {"created_at", "2025-01-01T00:00:00Z"}});
  std::string target = make(Entity::project, {{"title", "Target"}});
  // Its key 4 is the highest in the target, so the new task gets 5. That it is done does not keep
  // it from counting.
  std::string kept = task("kept", {{"project_id", target}, {"sort", 4}, {"status", "done"}});
  const std::string daily = R"({"kind":"daily","interval":1})";
  // An open repeating task can't become a step, so it is to move into the target as a task.
  std::string a = task("A", {{"project_id", source}, {"recurrence", daily}, {"sort", 1}});
  std::string c = task("C", {{"project_id", source}, {"waiting_for", "Ann"}, {"sort", 2}});
  make(Entity::step, {{"task_id", c}, {"title", "call"}, {"done", 1}, {"sort", 1}});
  make(Entity::step, {{"task_id", c}, {"title", "mail"}, {"sort", 2}});
  // This one repeats too but is done, so it is folded into a step like the others.
  std::string b = task("B", {{"project_id", source}, {"recurrence", daily}, {"status", "done"},
                             {"completed_at", "2025-02-01T00:00:00Z"}, {"sort", 3}});
  // Done without a completion time: its step is checked but has no time. The due date has to
  // survive in the notes.
  std::string d = task("D", {{"project_id", source}, {"status", "done"}, {"sort", 4},
                             {"due", "2025-01-15"}});
  // A dropped task is neither folded nor moved; it stays behind with the deleted project.
  std::string e = task("E", {{"project_id", source}, {"status", "dropped"}, {"sort", 5}});
  std::string file = make(Entity::attachment, {{"task_id", c}, {"name", "c.txt"},
                                               {"path", "y/c.txt"}, {"size", 1}});
  // Deleted already, so it must not travel with the task it belongs to.
  std::string dead_file = make(Entity::attachment, {{"task_id", c}, {"name", "old.txt"},
                                                    {"path", "z/old.txt"}, {"deleted", 1}});

  // The result is the id of the new task that stands for the old project.
  auto id = kiv::project_into(st(), source, target);
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_EQ(last_label(), "Move project \"Old project\" into \"Target\"");
  EXPECT_EQ(tget(*id, "title"), "Old project");
  // The trimmed project notes come first, then one block for each folded task that has something
  // to tell: C its steps with their checks, D its due date. B has neither and gets no block.
  EXPECT_EQ(tget(*id, "notes"),
            "plan\n\nC:\n[x] call\n[ ] mail\n\nD:\nwas due 2025-01-15");
  EXPECT_EQ(tget(*id, "list"), "next");
  EXPECT_EQ(tget(*id, "project_id"), target);
  EXPECT_EQ(tget(*id, "sort"), 5);
  // The new task takes over the project's creation time and due date and does not start at the
  // fixed "now".
  EXPECT_EQ(tget(*id, "created_at"), "2025-01-01T00:00:00Z");
  EXPECT_EQ(tget(*id, "due"), "2025-06-01");

  // Steps follow the sort keys of the tasks they came from: C with 2, B with 3, D with 4.
  auto q = st().conn().prepare(
      "SELECT title, done, done_at, sort FROM steps WHERE task_id = ?1 ORDER BY sort");
  ASSERT_TRUE(q);
  q->bind(1, *id);
  std::vector<std::tuple<std::string, int64_t, std::optional<std::string>>> steps;
  while (q->step().value()) steps.emplace_back(q->text(0), q->int64(1), q->opt_text(2));
  using Step = std::tuple<std::string, int64_t, std::optional<std::string>>;
  // What C was waiting for is joined to the step's title.
  EXPECT_EQ(steps, (std::vector<Step>{{"C (waiting on Ann)", 0, std::nullopt},
                                      {"B", 1, "2025-02-01T00:00:00Z"},
                                      {"D", 1, std::nullopt}}));
  // A keeps its id and is only given the new project, while the folded tasks are deleted.
  EXPECT_EQ(tget(a, "project_id"), target);
  EXPECT_EQ(tget(a, "deleted"), 0);
  for (const auto& f : {c, b, d}) EXPECT_EQ(tget(f, "deleted"), 1);
  EXPECT_EQ(tget(e, "deleted"), 0);
  EXPECT_EQ(tget(e, "project_id"), source);
  EXPECT_EQ(get(Entity::project, source, "deleted"), 1);
  EXPECT_EQ(tget(kept, "project_id"), target);
  // The folded task's live files follow it to the new task.
  EXPECT_EQ(get(Entity::attachment, file, "task_id"), *id);
  EXPECT_EQ(get(Entity::attachment, dead_file, "task_id"), c);

  undo("Move project \"Old project\" into \"Target\"");
  EXPECT_EQ(get(Entity::project, source, "deleted"), 0);
  // The undo covers it all: the new task is marked deleted, and the project, its tasks and the
  // file return to where they were.
  EXPECT_EQ(tget(*id, "deleted"), 1);
  EXPECT_EQ(tget(a, "project_id"), source);
  EXPECT_EQ(tget(c, "deleted"), 0);
  EXPECT_EQ(get(Entity::attachment, file, "task_id"), c);
  redo("Move project \"Old project\" into \"Target\"");
  EXPECT_EQ(get(Entity::attachment, file, "task_id"), *id);
}

TEST_F(KivWrite, ProjectIntoEdgeCases) {
  // A project without tasks still becomes a task, which here carries only the trimmed notes.
  std::string p = make(Entity::project, {{"title", "P"}, {"notes", "  only notes "}});
  std::string target = make(Entity::project, {{"title", "T"}});
  EXPECT_REFUSED(kiv::project_into(st(), p, p), "a project can't go inside itself");
  // Both projects are read before anything is written, so an unknown one on either side refuses
  // the move.
  EXPECT_REFUSED(kiv::project_into(st(), p, "ghost"), "Query returned no rows");
  EXPECT_REFUSED(kiv::project_into(st(), "ghost", target), "Query returned no rows");
  auto id = kiv::project_into(st(), p, target);
  ASSERT_TRUE(id);
  EXPECT_EQ(tget(*id, "notes"), "only notes");
  // The target holds no tasks, so the key starts at 1.
  EXPECT_EQ(tget(*id, "sort"), 1);
  EXPECT_EQ(tget(*id, "due"), Json());
  EXPECT_EQ(count("SELECT count(*) FROM steps"), 0);
  EXPECT_EQ(get(Entity::project, p, "deleted"), 1);
}

// ---------------------------------------------------------------------------
// Promoting

TEST_F(KivWrite, StepToTaskFollowsItsParent) {
  // The new task goes to its parent's list. The exception is a parent in the inbox that has a
  // project: the new task has that project too and therefore goes to next.
  struct Case {
    Fields parent;
    std::string list;
  } cases[] = {
      {{{"list", "inbox"}, {"project_id", "p"}}, "next"},
      {{{"list", "inbox"}}, "inbox"},
      {{{"list", "waiting"}, {"area_id", "a"}}, "waiting"},
      {{{"list", "someday"}}, "someday"},
  };
  for (const auto& c : cases) {
    Fields f = c.parent;
    f.emplace_back("sort", 5.0);
    std::string parent = task("Parent", f);
    std::string s = make(Entity::step, {{"task_id", parent}, {"title", "step"}});
    auto id = kiv::step_to_task(st(), s);
    ASSERT_TRUE(id) << id.error().full();
    EXPECT_EQ(last_label(), "Make step \"step\" a task");
    EXPECT_EQ(tget(*id, "list"), c.list);
    EXPECT_EQ(tget(*id, "title"), "step");
    // The parent's key plus 0.001 puts the new task directly behind its parent, 5 giving 5.001.
    EXPECT_DOUBLE_EQ(tget(*id, "sort").get<double>(), 5.001);
    // Compared with what the parent holds, since in some rows that is null.
    EXPECT_EQ(tget(*id, "project_id"), tget(parent, "project_id"));
    EXPECT_EQ(tget(*id, "area_id"), tget(parent, "area_id"));
    EXPECT_EQ(tget(*id, "status"), "open");
    EXPECT_EQ(tget(*id, "completed_at"), Json());
    EXPECT_EQ(get(Entity::step, s, "deleted"), 1);
  }
}

TEST_F(KivWrite, StepToTaskCarriesDoneAndContexts) {
  // The parent is deleted, yet its step can still be made a task: the parent only needs to have a
  // row.
  std::string parent = task("Parent", {{"list", "next"}, {"created_at", "2025-01-01T00:00:00Z"},
                                       {"deleted", 1}});
  for (const char* c : {"c1", "c2"}) {
    // Written directly, because `make` lets the store choose the id while a link's id must be
    // built from the pair.
    auto tx = st().begin("setup");
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->create_with_id(Entity::task_context, parent + ":" + c,
                                   {{"task_id", parent}, {"context_id", c}}));
    ASSERT_TRUE(tx->commit());
  }
  std::string with_time = make(Entity::step, {{"task_id", parent}, {"title", "a"}, {"done", 1},
                                              {"done_at", "2025-02-02T00:00:00Z"}});
  // Checked but without a time, so the completion time has to come from elsewhere: the new task
  // takes the parent's creation time.
  std::string without = make(Entity::step, {{"task_id", parent}, {"title", "b"}, {"done", 1}});
  auto a = kiv::step_to_task(st(), with_time);
  ASSERT_TRUE(a) << a.error().full();
  EXPECT_EQ(tget(*a, "status"), "done");
  EXPECT_EQ(tget(*a, "completed_at"), "2025-02-02T00:00:00Z");
  // The parent's tags are copied as new links under the new task's id.
  EXPECT_EQ(get(Entity::task_context, *a + ":c1", "deleted"), 0);
  EXPECT_EQ(get(Entity::task_context, *a + ":c2", "context_id"), "c2");
  auto b = kiv::step_to_task(st(), without);
  ASSERT_TRUE(b);
  EXPECT_EQ(tget(*b, "completed_at"), "2025-01-01T00:00:00Z");
  undo("Make step \"b\" a task");
  EXPECT_EQ(get(Entity::step, without, "deleted"), 0);
  EXPECT_EQ(tget(*b, "deleted"), 1);

  // The first call has marked this step deleted, so it can't be made a task twice.
  EXPECT_REFUSED(kiv::step_to_task(st(), with_time), "Query returned no rows");
  // A step whose parent has no row fails, since list, project and area are read from the parent.
  std::string orphan = make(Entity::step, {{"task_id", "ghost"}, {"title", "o"}});
  EXPECT_REFUSED(kiv::step_to_task(st(), orphan), "Query returned no rows");
}

TEST_F(KivWrite, TaskToProjectTurnsStepsIntoTasks) {
  std::string area = make(Entity::area, {{"title", "Home"}});
  std::string outer = make(Entity::project, {{"title", "Outer"}, {"area_id", area}});
  // The task has no area itself and lies in a project that does, so the new project has to get its
  // area from there.
  std::string t = task(k41, {{"notes", " n "}, {"project_id", outer}, {"due", "2025-05-05"},
                             {"recurrence", R"({"kind":"daily","interval":1})"},
                             {"created_at", "2025-01-01T00:00:00Z"}});
  ASSERT_TRUE(kiv::set_context(st(), t, "ctx", true));
  // One step for each case: open, checked without a time, and checked with one.
  std::string sa = make(Entity::step, {{"task_id", t}, {"title", "a"}, {"sort", 1}});
  std::string sb = make(Entity::step, {{"task_id", t}, {"title", "b"}, {"sort", 2}, {"done", 1}});
  std::string sc = make(Entity::step, {{"task_id", t}, {"title", "c"}, {"sort", 3}, {"done", 1},
                                       {"done_at", "2025-02-02T00:00:00Z"}});
  auto p = kiv::task_to_project(st(), t);
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(last_label(), "Make \"" + k40cut + "\" a project");
  EXPECT_EQ(get(Entity::project, *p, "title"), k41);
  // The notes are taken as they are, with their blanks; the operations that put one item inside
  // another trim them.
  EXPECT_EQ(get(Entity::project, *p, "notes"), " n ");
  EXPECT_EQ(get(Entity::project, *p, "status"), "active");
  EXPECT_EQ(get(Entity::project, *p, "area_id"), area);
  // The due date goes to the project. The tasks made from the steps have none, as the check of
  // column 6 below shows.
  EXPECT_EQ(get(Entity::project, *p, "due"), "2025-05-05");
  EXPECT_EQ(tget(t, "deleted"), 1);

  // The columns are read by position further down: 5 is the completion time and 6 the due date.
  auto q = st().conn().prepare(
      "SELECT id, title, list, sort, status, completed_at, due FROM tasks WHERE project_id = ?1 "
      "ORDER BY sort");
  ASSERT_TRUE(q);
  q->bind(1, *p);
  std::vector<std::string> titles, ids;
  std::vector<Json> completed;
  while (q->step().value()) {
    ids.push_back(q->text(0));
    titles.push_back(q->text(1));
    EXPECT_EQ(q->text(2), "next");
    EXPECT_TRUE(q->is_null(6));
    completed.push_back(q->is_null(5) ? Json() : Json(q->text(5)));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c"}));
  // The open step has no completion time, the one without a time gets the old task's creation
  // time, and the last keeps its own.
  EXPECT_EQ(completed, (std::vector<Json>{nullptr, "2025-01-01T00:00:00Z", "2025-02-02T00:00:00Z"}));
  // Each new task gets the old task's tag, since the old task is deleted and a project carries no
  // tags in this test.
  for (const auto& id : ids) EXPECT_EQ(get(Entity::task_context, id + ":ctx", "deleted"), 0);
  for (const auto& s : {sa, sb, sc}) EXPECT_EQ(get(Entity::step, s, "deleted"), 1);

  // The project, its tasks and the deletions of the old task and its steps are one transaction, so
  // one undo restores the old task with its steps.
  undo("Make \"" + k40cut + "\" a project");
  EXPECT_EQ(tget(t, "deleted"), 0);
  EXPECT_EQ(get(Entity::project, *p, "deleted"), 1);
  for (const auto& s : {sa, sb, sc}) EXPECT_EQ(get(Entity::step, s, "deleted"), 0);
}

TEST_F(KivWrite, TaskToProjectAreaChoice) {
  std::string outer = make(Entity::project, {{"title", "Outer"}, {"area_id", "outer-area"}});
  // Its own area comes before the one of the project it lies in.
  std::string own = task("own", {{"area_id", "mine"}, {"project_id", outer}});
  auto p1 = kiv::task_to_project(st(), own);
  ASSERT_TRUE(p1);
  EXPECT_EQ(get(Entity::project, *p1, "area_id"), "mine");
  std::string plain = task("plain");
  auto p2 = kiv::task_to_project(st(), plain);
  ASSERT_TRUE(p2);
  EXPECT_EQ(get(Entity::project, *p2, "area_id"), Json());
  // A task without steps makes an empty project.
  EXPECT_EQ(count("SELECT count(*) FROM tasks WHERE project_id = '" + *p2 + "'"), 0);
  // With no area of its own the task's project has to be read, and that project has no row.
  std::string lost = task("lost", {{"project_id", "ghost"}});
  EXPECT_REFUSED(kiv::task_to_project(st(), lost), "Query returned no rows");
  // The task was made a project above and is deleted now, so it is not found a second time.
  EXPECT_REFUSED(kiv::task_to_project(st(), plain), "Query returned no rows");
}

}  // namespace
