// The task model's reads: the twelve lists on a realistic store over three
// consecutive days, the done tasks under them, the sidebar and the task
// detail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/tasks/kiv.hpp"
#include "core/store/store.hpp"
#include "tests/support/support.hpp"

using kiv_core::Json;
using kiv_core::store::Entity;
using kiv_core::store::Fields;
using kiv_core::store::Store;
using kiv_core::store::Txn;
namespace kiv = kiv_core::kiv;

namespace {

constexpr const char* kDay1 = "2024-03-09";
constexpr const char* kDay2 = "2024-03-10";
constexpr const char* kDay3 = "2024-03-11";

using Titles = std::vector<std::string>;

// A store with three areas, six projects (active, someday, done, deleted,
// empty), three contexts and fifteen tasks spread over every list.
class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(Store::open(dir_.file("kiv.db")).value());
    Txn txn = store_->begin("fixture").value();
    // The counter gives each record its own minute in the order of the calls: areas take 1 to 3,
    // projects 4 to 9, contexts 10 to 12, so T1 is 10:13. Expected created_at values rely on this,
    // so a record inserted early shifts the later ones, and past 59 the stamp is no valid minute.
    int n = 0;
    auto make = [&](Entity kind, const std::string& id, Fields fields) {
      ++n;
      char stamp[32];
      snprintf(stamp, sizeof stamp, "2024-03-01T10:%02d:00Z", n);
      fields.push_back({"created_at", stamp});
      // ASSERT_TRUE returns from this lambda only. A failed create marks the test as failed, but
      // SetUp goes on with the next record.
      ASSERT_TRUE(txn.create_with_id(kind, id, fields)) << id;
    };
    make(Entity::area, "aH", {{"title", "home"}});
    make(Entity::area, "aW", {{"title", "Work"}});
    make(Entity::area, "aG", {{"title", "garden"}, {"icon", "🌱"}});
    make(Entity::project, "P1", {{"title", "Kitchen"}, {"area_id", "aH"}, {"sort", 1}});
    make(Entity::project, "P2",
         {{"title", "Novel"}, {"area_id", "aW"}, {"status", "someday"}, {"sort", 2}});
    make(Entity::project, "P3", {{"title", "Taxes"}, {"area_id", "aW"}, {"sort", 3}});
    make(Entity::project, "P4",
         {{"title", "Old"}, {"status", "done"}, {"completed_at", "2024-02-01T00:00:00Z"},
          {"sort", 4}});
    make(Entity::project, "P5", {{"title", "Gone"}, {"area_id", "aW"}, {"sort", 5}});
    make(Entity::project, "P6", {{"title", "Empty"}, {"sort", 6}});
    make(Entity::context, "cP", {{"name", "@phone"}, {"sort", 1}});
    make(Entity::context, "cO", {{"name", "@home office"}, {"sort", 2}});
    make(Entity::context, "cE", {{"name", "@errands"}, {"sort", 3}});

    auto task = [&](const std::string& id, const std::string& title, int sort, Fields more) {
      Fields f = {{"title", title}, {"sort", sort}};
      for (auto& kv : more) f.push_back(kv);
      make(Entity::task, id, f);
    };
    task("T1", "Buy milk", 1, {});
    task("T2", "Call plumber", 2,
         {{"list", "next"}, {"project_id", "P1"}, {"important", 1}});
    task("T3", "Pay rent", 3, {{"list", "next"}, {"due", kDay2}});
    // From kDay2 on, today_sort 1 puts this task at the head of Today, ahead of tasks due on an
    // earlier or the same day.
    task("T4", "Renew passport", 4, {{"list", "next"}, {"defer_until", kDay2}, {"today_sort", 1}});
    // my_day holds only for the day it names: the task is in Today on kDay1 and back in the inbox
    // on kDay2.
    task("T5", "Reply to Ann", 5, {{"my_day", kDay1}});
    task("T6", "Wait for refund", 6,
         {{"list", "waiting"}, {"waiting_for", "Shop"}, {"project_id", "P3"}, {"due", kDay1}});
    // The star and the list next are not enough: the project P2 is someday, so this task is
    // expected in neither Starred nor Next, though its area and project lists show it.
    task("T7", "Write chapter", 7, {{"list", "next"}, {"project_id", "P2"}, {"important", 1}});
    task("T8", "Learn piano", 8, {{"list", "someday"}, {"important", 1}});
    // Given no list but an area and a weekly rule, this task is expected in Next and not in the
    // inbox, while the area list still ranks it after the tasks stored as next.
    task("T9", "Water plants", 9,
         {{"area_id", "aH"},
          {"recurrence", R"({"kind":"weekly","interval":1,"daysOfWeek":["saturday"]})"}});
    task("T10", "Old task", 10,
         {{"list", "next"}, {"project_id", "P1"}, {"status", "done"},
          {"completed_at", "2024-03-09T12:00:00Z"}});
    task("T11", "Deleted task", 11, {{"list", "next"}});
    // The project has area aW and the task has aH. Once P5 is deleted below, the task's own area
    // counts, so it is listed under aH.
    task("T12", "File report", 12, {{"list", "next"}, {"project_id", "P5"}, {"area_id", "aH"}});
    task("T13", "Dropped idea", 13, {{"project_id", "P1"}, {"list", "next"}, {"status", "dropped"}});
    task("T14", "Read notes", 14,
         {{"list", "next"}, {"notes", "see the 50% part"}, {"recurrence", "{bad"},
          {"reminder_at", "2024-03-12T09:00"}});
    task("T15", "Plan trip", 15, {{"list", "next"}, {"defer_until", kDay3}});

    auto link = [&](const std::string& t, const std::string& c) {
      make(Entity::task_context, t + ":" + c, {{"task_id", t}, {"context_id", c}});
    };
    link("T2", "cP");
    link("T7", "cP");
    link("T15", "cP");
    link("T12", "cO");
    link("T14", "cE");
    make(Entity::step, "s1", {{"task_id", "T14"}, {"title", "Buy eggs"}, {"done", 1}, {"sort", 2}});
    make(Entity::step, "s2", {{"task_id", "T14"}, {"title", "Boil"}, {"sort", 1}});
    make(Entity::step, "s3", {{"task_id", "T14"}, {"title", "Gone step"}, {"sort", 3}});
    make(Entity::attachment, "f1",
         {{"task_id", "T14"}, {"name", "b.pdf"}, {"path", "f1/b.pdf"}, {"size", 5}});
    // b.pdf is made before a.png, the reverse of their names. With the creation times made equal
    // below, the expected order a.png, b.pdf has to come from the name.
    make(Entity::attachment, "f2",
         {{"task_id", "T14"}, {"name", "a.png"}, {"path", "f2/a.png"}, {"size", 7}});
    make(Entity::attachment, "f3",
         {{"task_id", "T14"}, {"name", "old.txt"}, {"path", "f3/old.txt"}, {"size", 1}});

    // Deletion is a mark: the row stays with its last values, which some counts still read. The
    // first letter of the id selects the table, T for a task, P for a project, s for a step,
    // otherwise an attachment.
    for (const char* gone : {"T11", "P5", "s3", "f3"}) {
      Entity kind = gone[0] == 'T' ? Entity::task : gone[0] == 'P' ? Entity::project
                    : gone[0] == 's' ? Entity::step : Entity::attachment;
      ASSERT_TRUE(txn.set(kind, gone, "deleted", 1));
    }
    ASSERT_TRUE(txn.commit());
    // Files attached in one go share their second and come by name.
    sql("UPDATE attachments SET created_at = '2024-03-01T11:00:00Z'");
    // A value another device may have sent: not a star, and no failure.
    sql("UPDATE tasks SET important = 'yes' WHERE id = 'T1'");
  }

  // Writes straight on the store's connection, past Txn, so a test can store values of odd types.
  // It must stay void, since ASSERT_TRUE returns without a value.
  void sql(const std::string& text) { ASSERT_TRUE(store_->conn().exec(text)); }

  Titles titles(const std::vector<kiv::TaskRow>& rows) {
    Titles out;
    for (const auto& r : rows) out.push_back(r.title);
    return out;
  }
  Titles list(kiv::View v, const char* today) { return titles(kiv::view(*store_, v, today).value()); }
  Titles done(kiv::View v, const char* today) {
    return titles(kiv::completed(*store_, v, today).value());
  }

  // The directory is declared first and therefore destroyed last, after the store whose file lies
  // in it.
  kiv_test::TempDir dir_;
  std::optional<Store> store_;
};

using K = kiv::View::Kind;

// Every list of the fixture: each kind, two of its contexts, areas and
// projects, search with no text; then `more`.
std::vector<kiv::View> with_every_list(std::vector<kiv::View> more) {
  std::vector<kiv::View> views = {
      {K::inbox, ""},     {K::today, ""},     {K::next, ""},     {K::waiting, ""},
      {K::scheduled, ""}, {K::someday, ""},   {K::starred, ""},  {K::logbook, ""},
      {K::context, "cP"}, {K::context, "cO"}, {K::area, "aH"},   {K::area, "aW"},
      {K::project, "P1"}, {K::project, "P3"}, {K::search, ""}};
  views.insert(views.end(), more.begin(), more.end());
  return views;
}

// Runs check(stage) with the lists read whole, and again with every list
// that can be read in parts split three ways however small the store.
template <class Check>
void whole_and_in_parts(const Check& check, const std::string& stage) {
  // c_str() points into a temporary that lives until the call returns, so check may use the stage
  // name while it runs but must not keep it.
  check((stage + ", read whole").c_str());
  // The setting is tied to no store and outlasts this call, so the empty value is set again
  // afterwards. Without that, later tests would go on reading in parts.
  kiv::set_split_reads({1, 3});
  check((stage + ", read in parts").c_str());
  kiv::set_split_reads({});
}

}  // namespace

// Reads one store as of three days and compares titles in order. Of these lists only the inbox and
// Today change with the day, so the others are written once and copied for each. Scheduled runs by
// date: due the 9th, due the 10th, deferred to the 10th, deferred to the 11th.
TEST_F(ReadTest, ListsOverThreeDays) {
  // The lists that stay the same over the three days.
  const std::map<K, Titles> steady = {
      {K::next, {"Call plumber", "Water plants", "File report", "Read notes"}},
      {K::waiting, {"Wait for refund"}},
      {K::scheduled, {"Wait for refund", "Pay rent", "Renew passport", "Plan trip"}},
      {K::someday, {"Learn piano"}},
      {K::starred, {"Call plumber"}},
      {K::logbook, {"Old task"}}};
  // The first two numbers of counts are inbox and today, the last is overdue. On kDay3 two tasks
  // are overdue, Wait for refund, due the 9th, and Pay rent, due the 10th. On kDay2 it is only the
  // first, since a task due that very day is not late yet.
  struct Day {
    const char* today;
    Titles inbox;
    Titles today_list;
    kiv::Counts counts;
  } days[] = {
      {kDay1, {"Buy milk"}, {"Wait for refund", "Reply to Ann"}, {1, 2, 4, 1, 4, 1, 1, 0}},
      {kDay2,
       {"Buy milk", "Reply to Ann"},
       {"Renew passport", "Wait for refund", "Pay rent"},
       {2, 3, 4, 1, 4, 1, 1, 1}},
      {kDay3,
       {"Buy milk", "Reply to Ann"},
       {"Renew passport", "Wait for refund", "Pay rent", "Plan trip"},
       {2, 4, 4, 1, 4, 1, 1, 2}},
  };
  for (const Day& day : days) {
    std::map<K, Titles> lists = steady;
    lists[K::inbox] = day.inbox;
    lists[K::today] = day.today_list;
    for (const auto& [kind, expected] : lists)
      EXPECT_EQ(list({kind, ""}, day.today), expected)
          << kiv::View{kind, ""}.name() << " on " << day.today;
    kiv::Counts c = kiv::counts(*store_, day.today).value();
    EXPECT_EQ(c, day.counts) << day.today;
    // Every count is its list's length.
    const std::pair<K, int64_t> lengths[] = {
        {K::inbox, c.inbox},       {K::today, c.today},     {K::next, c.next},
        {K::waiting, c.waiting},   {K::scheduled, c.scheduled},
        {K::someday, c.someday},   {K::starred, c.starred}};
    // Overdue has no list of its own, so only the comparison with day.counts above checks it.
    for (auto [kind, n] : lengths)
      EXPECT_EQ(static_cast<int64_t>(list({kind, ""}, day.today).size()), n) << day.today;
  }
}

TEST_F(ReadTest, ContextAreaAndProjectLists) {
  // Three tasks are linked to cP but kDay1 shows one: Write chapter sits in a someday project, and
  // Plan trip is deferred to kDay3, where it joins.
  EXPECT_EQ(list({K::context, "cP"}, kDay1), (Titles{"Call plumber"}));
  EXPECT_EQ(list({K::context, "cP"}, kDay3), (Titles{"Call plumber", "Plan trip"}));
  // A deleted project counts as none.
  EXPECT_EQ(list({K::context, "cO"}, kDay1), (Titles{"File report"}));
  EXPECT_EQ(list({K::context, "cE"}, kDay1), (Titles{"Read notes"}));
  EXPECT_EQ(list({K::context, "nope"}, kDay1), (Titles{}));
  // next first, then waiting, then inbox; the project's area wins.
  EXPECT_EQ(list({K::area, "aH"}, kDay1), (Titles{"Call plumber", "File report", "Water plants"}));
  // An area shows tasks of a someday project, which Next and the contexts hide: Write chapter
  // reaches aW through P2, Wait for refund through P3.
  EXPECT_EQ(list({K::area, "aW"}, kDay1), (Titles{"Write chapter", "Wait for refund"}));
  EXPECT_EQ(list({K::area, "aG"}, kDay1), (Titles{}));
  // Open and dropped by sort, then the done ones.
  EXPECT_EQ(list({K::project, "P1"}, kDay1), (Titles{"Call plumber", "Dropped idea", "Old task"}));
  EXPECT_EQ(list({K::project, "P2"}, kDay1), (Titles{"Write chapter"}));
}

TEST_F(ReadTest, RowsCarryTheirComputedFields) {
  auto rows = kiv::view(*store_, {K::search, ""}, kDay1).value();
  std::map<std::string, kiv::TaskRow> by_id;
  for (auto& r : rows) by_id[r.id] = r;
  ASSERT_EQ(rows.size(), 14u);  // every live task of every status
  // count is used because operator[] would insert an empty row for an id that is missing. The
  // references taken below stay valid, since inserting into a std::map moves no element.
  EXPECT_FALSE(by_id.count("T11"));

  const kiv::TaskRow& plumber = by_id["T2"];
  EXPECT_EQ(plumber.project, "Kitchen");
  EXPECT_EQ(plumber.area_id, "aH");
  EXPECT_EQ(plumber.area, "home");
  EXPECT_TRUE(plumber.important);
  EXPECT_EQ(plumber.contexts, (Titles{"@phone"}));

  const kiv::TaskRow& report = by_id["T12"];
  // The row keeps the id of its deleted project but has no title for it, and the area is the
  // task's own.
  EXPECT_EQ(report.project_id, "P5");
  EXPECT_EQ(report.project, std::nullopt);
  EXPECT_EQ(report.area_id, "aH");
  // The contexts of a row are split at spaces, so the single context @home office comes out as two
  // entries.
  EXPECT_EQ(report.contexts, (Titles{"@home", "office"}));

  EXPECT_FALSE(by_id["T1"].important);
  EXPECT_EQ(by_id["T9"].repeats, "every week on sat");
  EXPECT_EQ(by_id["T14"].repeats, std::nullopt);
  EXPECT_TRUE(by_id["T14"].has_notes);
  EXPECT_EQ(by_id["T14"].steps_total, 2);
  EXPECT_EQ(by_id["T14"].steps_done, 1);
  EXPECT_EQ(by_id["T6"].waiting_for, "Shop");
  EXPECT_EQ(by_id["T10"].completed_at, "2024-03-09T12:00:00Z");
  EXPECT_EQ(by_id["T1"].created_at, "2024-03-01T10:13:00Z");
  EXPECT_EQ(by_id["T1"].contexts, (Titles{}));
}

// Each value is written over the same task's star and read three ways: the row's flag, the Starred
// list and the count must agree. 1, 1.0 and the text 1 are stars; 2, 0.5, other text and a blob
// are not.
TEST_F(ReadTest, OnlyOneStarsATaskWhateverElseIsStored) {
  struct Case {
    const char* stored;  // SQL literal
    bool starred;
  } cases[] = {{"1", true}, {"1.0", true}, {"'1'", true}, {"2", false},  {"-1", false},
               {"0", false}, {"'yes'", false}, {"0.5", false}, {"x'01'", false}};
  for (const Case& c : cases) {
    sql(std::string("UPDATE tasks SET important = ") + c.stored + " WHERE id = 'T3'");
    auto rows = kiv::view(*store_, {K::scheduled, ""}, kDay1).value();
    // Pay rent, due the 10th, follows Wait for refund, due the 9th. The assert stops before a
    // wrong row is judged.
    ASSERT_EQ(rows[1].id, "T3");
    EXPECT_EQ(rows[1].important, c.starred) << c.stored;
    Titles starred = c.starred ? Titles{"Call plumber", "Pay rent"} : Titles{"Call plumber"};
    EXPECT_EQ(list({K::starred, ""}, kDay1), starred) << c.stored;
    EXPECT_EQ(kiv::counts(*store_, kDay1)->starred, static_cast<int64_t>(starred.size()));
  }
}

TEST_F(ReadTest, Search) {
  EXPECT_EQ(list({K::search, "PLANT"}, kDay1), (Titles{"Water plants"}));
  // Project titles, context names and step titles are searched too.
  EXPECT_EQ(list({K::search, "kitchen"}, kDay1),
            (Titles{"Call plumber", "Old task", "Dropped idea"}));
  // These tasks have the sort keys 2, 15 and 7, so the order here follows the titles and not sort.
  // The context's list hides two of them on kDay1, yet search finds them.
  EXPECT_EQ(list({K::search, "phone"}, kDay1),
            (Titles{"Call plumber", "Plan trip", "Write chapter"}));
  EXPECT_EQ(list({K::search, "eggs"}, kDay1), (Titles{"Read notes"}));
  EXPECT_EQ(list({K::search, "Shop"}, kDay1), (Titles{"Wait for refund"}));
  // No task title holds this word. Both are found through the area Work, which their projects give
  // them.
  EXPECT_EQ(list({K::search, "work"}, kDay1), (Titles{"Wait for refund", "Write chapter"}));
  // "%" and "_" are taken out of the text: 50% searches for 50, a_nn for ann.
  EXPECT_EQ(list({K::search, "50%"}, kDay1), (Titles{"Read notes"}));
  EXPECT_EQ(list({K::search, "A_nn"}, kDay1), (Titles{"Reply to Ann"}));
  EXPECT_EQ(list({K::search, "Gone step"}, kDay1), (Titles{}));
}

TEST_F(ReadTest, DoneTasksUnderTheirLists) {
  // The done list of Today sets completion times, stored in UTC, against a local date, so the zone
  // is fixed before any of these reads.
  kiv_test::ZoneScope zone("UTC");
  EXPECT_EQ(done({K::next, ""}, kDay1), (Titles{"Old task"}));
  EXPECT_EQ(done({K::today, ""}, kDay1), (Titles{"Old task"}));
  EXPECT_EQ(done({K::today, ""}, kDay2), (Titles{}));
  EXPECT_EQ(done({K::inbox, ""}, kDay1), (Titles{}));
  EXPECT_EQ(done({K::area, "aH"}, kDay1), (Titles{"Old task"}));
  // P1 does hold a done task, so its empty answer shows that a project view has no done list, not
  // that nothing matched.
  for (K none : {K::scheduled, K::logbook, K::project, K::search})
    EXPECT_EQ(done({none, "P1"}, kDay1), (Titles{}));
}

TEST_F(ReadTest, DoneTodayFollowsTheLocalDate) {
  sql("UPDATE tasks SET completed_at = '2024-03-09T20:00:00Z' WHERE id = 'T10'");
  {
    kiv_test::ZoneScope zone("Asia/Tokyo");  // 05:00 on the 10th there
    EXPECT_EQ(done({K::today, ""}, kDay2), (Titles{"Old task"}));
    EXPECT_EQ(done({K::today, ""}, kDay1), (Titles{}));
  }
  kiv_test::ZoneScope zone("UTC");
  EXPECT_EQ(done({K::today, ""}, kDay1), (Titles{"Old task"}));
}

TEST_F(ReadTest, Sidebar) {
  auto names = [](const std::vector<kiv::Named>& v) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (auto& n : v) out.push_back({n.name, n.open});
    return out;
  };
  using NameCounts = std::vector<std::pair<std::string, int64_t>>;
  auto areas = kiv::areas(*store_).value();
  // Home counts Call plumber, Water plants and File report; Work counts Write chapter and Wait for
  // refund. Kitchen's done and dropped tasks add nothing, but the task of a someday project does.
  EXPECT_EQ(names(areas), (NameCounts{{"garden", 0}, {"home", 3}, {"Work", 2}}));
  EXPECT_EQ(areas[0].icon, "🌱");
  EXPECT_EQ(areas[0].created_at, "");
  EXPECT_EQ(areas[0].status, std::nullopt);

  // The deleted project's last status still counts for a context's number.
  EXPECT_EQ(names(kiv::contexts(*store_, kDay1).value()),
            (NameCounts{{"@phone", 1}, {"@home office", 1}, {"@errands", 1}}));
  EXPECT_EQ(names(kiv::contexts(*store_, kDay3).value()),
            (NameCounts{{"@phone", 2}, {"@home office", 1}, {"@errands", 1}}));
  sql("UPDATE projects SET status = 'someday' WHERE id = 'P5'");
  // So the number and the list can differ: the count drops from 1 to 0 while the list still shows
  // File report.
  EXPECT_EQ(names(kiv::contexts(*store_, kDay1).value())[1], (std::pair<std::string, int64_t>{"@home office", 0}));
  EXPECT_EQ(list({K::context, "cO"}, kDay1), (Titles{"File report"}));
  // The same for overdue: the deleted project hides nothing from today.
  sql("UPDATE tasks SET due = '2024-03-08' WHERE id = 'T12'");
  // Today holds Wait for refund, Reply to Ann and now File report. Only the last is due before
  // kDay1, and its project's someday status keeps it out of the overdue number until that status
  // is active again.
  EXPECT_EQ(kiv::counts(*store_, kDay1)->overdue, 0);
  EXPECT_EQ(kiv::counts(*store_, kDay1)->today, 3);
  sql("UPDATE projects SET status = 'active' WHERE id = 'P5'");
  EXPECT_EQ(kiv::counts(*store_, kDay1)->overdue, 1);

  // Active projects come first by sort, 1, 3 and 6, then the someday one although its sort is 2.
  // With true the done project follows at the end.
  auto projects = kiv::projects(*store_, false).value();
  EXPECT_EQ(names(projects), (NameCounts{{"Kitchen", 1}, {"Taxes", 1}, {"Empty", 0}, {"Novel", 1}}));
  std::vector<bool> stalled;
  for (auto& p : projects) stalled.push_back(p.stalled);
  // Taxes is stalled although it has an open task, because that task is waiting; Empty has no task
  // at all. Kitchen has one in next.
  EXPECT_EQ(stalled, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(projects[0].area_id, "aH");
  EXPECT_EQ(projects[0].status, "active");
  EXPECT_EQ(projects[0].created_at, "2024-03-01T10:04:00Z");
  auto all = kiv::projects(*store_, true).value();
  EXPECT_EQ(names(all),
            (NameCounts{{"Kitchen", 1}, {"Taxes", 1}, {"Empty", 0}, {"Novel", 1}, {"Old", 0}}));
  EXPECT_EQ(all[4].completed_at, "2024-02-01T00:00:00Z");
  EXPECT_FALSE(all[4].stalled);
}

TEST_F(ReadTest, TaskDetail) {
  kiv::TaskDetail d = kiv::task_detail(*store_, "T14").value();
  EXPECT_EQ(d.row.title, "Read notes");
  EXPECT_EQ(d.notes, "see the 50% part");
  EXPECT_EQ(d.reminder_at, "2024-03-12T09:00");
  EXPECT_EQ(d.recurrence, std::nullopt);  // the stored rule is no JSON
  EXPECT_EQ(d.context_ids, (Titles{"cE"}));
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_EQ(d.steps[0].title, "Boil");
  EXPECT_FALSE(d.steps[0].done);
  EXPECT_EQ(d.steps[1].title, "Buy eggs");
  EXPECT_TRUE(d.steps[1].done);
  ASSERT_EQ(d.attachments.size(), 2u);
  EXPECT_EQ(d.attachments[0].name, "a.png");
  EXPECT_EQ(d.attachments[0].size, 7);
  EXPECT_EQ(d.attachments[1].name, "b.pdf");
  EXPECT_EQ(d.created_at, d.row.created_at);
  EXPECT_EQ(d.history_total, 0);

  kiv::TaskDetail bare = kiv::task_detail(*store_, "T1").value();
  // The comparison is on text, so it fixes the names and order of the fields and how empty values
  // are written. The row's own JSON is cut off the front by its length plus 7, the length of
  // {"row": before it. The brace that closes the whole object stays at the end.
  EXPECT_EQ(kiv_core::compact(Json(bare)).substr(kiv_core::compact(Json(bare.row)).size() + 7),
            R"(,"notes":"","reminder_at":null,"recurrence":null,"context_ids":[],"steps":[],)"
            R"("history":[],"history_total":0,"created_at":"2024-03-01T10:13:00Z","attachments":[]})");

  // A deleted task is as unknown as one that never was.
  EXPECT_EQ(kiv::task_detail(*store_, "T11").error().full(), "task T11 does not exist");
  EXPECT_EQ(kiv::task_detail(*store_, "nope").error().full(), "task nope does not exist");
}

TEST_F(ReadTest, HistoryKeepsTheNewestThirty) {
  {
    Txn txn = store_->begin("history").value();
    // Numbers 1 to 31 are days of January and 32 to 47 days of February: i = 45 gives day 14, and
    // replace turns the month at position 5 into 02. The last two are deleted, which leaves 45
    // completions, the newest on 14 February.
    for (int i = 1; i <= 47; ++i) {
      char at[32];
      snprintf(at, sizeof at, "2024-01-%02dT08:00:00Z", i <= 31 ? i : i - 31);
      std::string month_at = i <= 31 ? at : std::string(at).replace(5, 2, "02");
      std::string id = txn.create(Entity::completion, {{"task_id", "T9"},
                                                       {"completed_at", month_at},
                                                       {"due", month_at.substr(0, 10)}})
                           .value();
      if (i > 45) {
        ASSERT_TRUE(txn.set(Entity::completion, id, "deleted", 1));
      }
    }
    ASSERT_TRUE(txn.commit());
  }
  kiv::TaskDetail d = kiv::task_detail(*store_, "T9").value();
  // The total counts all live completions while the list stops at thirty: i = 45 down to 16, so it
  // ends at 16 January.
  EXPECT_EQ(d.history_total, 45);
  ASSERT_EQ(d.history.size(), 30u);
  EXPECT_EQ(d.history.front().completed_at, "2024-02-14T08:00:00Z");
  EXPECT_EQ(d.history.front().due, "2024-02-14");
  EXPECT_EQ(d.history.back().completed_at, "2024-01-16T08:00:00Z");
  ASSERT_TRUE(d.recurrence);
  EXPECT_EQ(d.recurrence->text(), R"({"kind":"weekly","interval":1,"daysOfWeek":["saturday"]})");
}

TEST_F(ReadTest, LimitsOfLogbookSearchAndDoneLists) {
  {
    // The 400 done tasks exceed the logbook's 300 and the done list's 100, and all 2005 exceed the
    // search's 2000. The open ones carry a completion time too, so status has to tell them apart.
    Txn txn = store_->begin("many").value();
    for (int i = 0; i < 2005; ++i)
      ASSERT_TRUE(txn.create(Entity::task, {{"title", "Bulk " + std::to_string(i)},
                                            {"list", "waiting"},
                                            {"status", i < 400 ? "done" : "open"},
                                            {"completed_at", "2024-03-01T00:00:00Z"}}));
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_EQ(kiv::view(*store_, {K::logbook, ""}, kDay1)->size(), 300u);
  EXPECT_EQ(kiv::view(*store_, {K::search, "Bulk"}, kDay1)->size(), 2000u);
  EXPECT_EQ(kiv::completed(*store_, {K::waiting, ""}, kDay1)->size(), 100u);
  // The count has no such limit: the fixture's one waiting task and the 1605 open new ones.
  EXPECT_EQ(kiv::counts(*store_, kDay1)->waiting, 1 + 1605);
}

// A page of a list is the head of the full list and carries the full
// length, for every list, day and limit, and the sidebar read in one go is
// its four parts; first on the fixture (done, dropped, deleted and
// repeating tasks), then with two thousand more tasks whose sort keys,
// creation times and completion times tie in groups, past the limits of the
// logbook and the search.
TEST_F(ReadTest, EveryListPageIsTheHeadOfItsListWithTheWholeLength) {
  const std::vector<kiv::View> views =
      with_every_list({{K::search, "plan"}, {K::search, "Bulk 1"}});
  // 0 asks for the count without rows. 299 to 301 and 2000 stand at the limits of the logbook and
  // the search, 5000 is longer than any list here, and UINT64_MAX would turn into -1 as a signed
  // number.
  const uint64_t limits[] = {0, 1, 2, 3, 25, 299, 300, 301, 2000, 5000, UINT64_MAX};
  auto check_all = [&](const char* stage) {
    for (const char* day : {kDay1, kDay2, kDay3}) {
      // The sidebar read in one go gives what its four parts give.
      for (bool finished : {false, true}) {
        const auto side = kiv::sidebar(*store_, day, finished).value();
        EXPECT_EQ(side.counts, kiv::plain_counts(*store_, day).value()) << stage << " " << day;
        EXPECT_EQ(kiv::counts(*store_, day).value(), side.counts) << stage << " " << day;
        EXPECT_EQ(side.contexts, kiv::contexts(*store_, day).value()) << stage << " " << day;
        EXPECT_EQ(side.areas, kiv::areas(*store_).value()) << stage << " " << day;
        EXPECT_EQ(side.projects, kiv::projects(*store_, finished).value()) << stage << " " << day;
      }
      // Names alone come in the order of the full records.
      auto ids_names = [](const std::vector<kiv::Named>& list) {
        // The id goes with the name because names repeat in the bulk store; with names alone, a
        // swap of two equal ones would go unseen.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& n : list) out.emplace_back(n.id, n.name);
        return out;
      };
      EXPECT_EQ(ids_names(kiv::names(*store_, Entity::area).value()),
                ids_names(kiv::areas(*store_).value()));
      EXPECT_EQ(ids_names(kiv::names(*store_, Entity::project).value()),
                ids_names(kiv::projects(*store_, true).value()));
      EXPECT_EQ(ids_names(kiv::names(*store_, Entity::context).value()),
                ids_names(kiv::contexts(*store_, day).value()));
      for (const kiv::View& v : views) {
        // full is itself cut at the limits of the logbook and the search, so the length a page
        // reports for those two is the limited one.
        const auto full = kiv::view(*store_, v, day).value();
        for (uint64_t limit : limits) {
          const auto page = kiv::view_page(*store_, v, day, limit).value();
          // The minimum is taken in 64 bits before the cast, so a limit past the list's end gives
          // the whole list and no iterator beyond it.
          const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, full.size()));
          EXPECT_EQ(page.count, static_cast<int64_t>(full.size()))
              << stage << " " << v.name() << " " << v.id << " on " << day << " limit " << limit;
          EXPECT_TRUE(page.rows == std::vector<kiv::TaskRow>(full.begin(), full.begin() + n))
              << stage << " " << v.name() << " " << v.id << " on " << day << " limit " << limit;
        }
      }
    }
  };
  whole_and_in_parts(check_all, "fixture");

  {
    // HOME equals home when case is ignored, PX1 and PX2 share title, sort and status, and cX1 and
    // cX2 share name and sort. Without a fixed last key, two reads of the same records could order
    // them differently.
    Txn txn = store_->begin("bulk").value();
    // Records whose sidebar order ties with another's.
    ASSERT_TRUE(txn.create_with_id(Entity::area, "aH2", {{"title", "HOME"}}));
    for (const char* id : {"PX1", "PX2", "PX3"})
      ASSERT_TRUE(txn.create_with_id(Entity::project, id, {{"title", "Same"}, {"sort", 7}}));
    ASSERT_TRUE(txn.set(Entity::project, "PX3", "status", "done"));
    for (const char* id : {"cX1", "cX2"})
      ASSERT_TRUE(txn.create_with_id(Entity::context, id, {{"name", "@same"}, {"sort", 9}}));
    static const char* kLists[] = {"inbox", "next", "waiting", "someday"};
    static const char* kStatus[] = {"open", "open", "open", "done", "dropped"};
    for (int i = 0; i < 2100; ++i) {
      Fields f = {{"title", "Bulk " + std::to_string(i % 50)},
                  {"list", kLists[i % 4]},
                  {"status", kStatus[i % 5]},
                  {"sort", i / 10},
                  {"created_at", "2024-03-01T12:00:00Z"}};
      // The 420 done tasks have one of two completion times, 210 each before deletion, so the
      // logbook's cut at 300 falls inside a group of equal times.
      if (i % 5 == 3)
        f.push_back({"completed_at", i % 2 ? "2024-03-02T00:00:00Z" : "2024-03-09T23:00:00Z"});
      if (i % 7 == 0) f.push_back({"recurrence", R"({"kind":"daily","interval":2})"});
      if (i % 11 == 0) f.push_back({"due", i % 2 ? kDay1 : kDay3});
      static const char* kProjects[] = {"P1", "P2", "P5", "PX1", "PX3"};
      // kProjects and kStatus are both indexed by i % 5, so the tasks put in P1, P2 and P5 are
      // open, those in PX1 done and those in PX3 dropped.
      if (i % 13 == 0) f.push_back({"project_id", kProjects[i % 5]});
      if (i % 17 == 0) f.push_back({"area_id", i % 2 ? "aH" : "aH2"});
      if (i % 19 == 0) f.push_back({"important", 1});
      if (i % 23 == 0) f.push_back({"my_day", kDay2});
      std::string id = txn.create(Entity::task, f).value();
      if (i % 29 == 0) {
        ASSERT_TRUE(txn.set(Entity::task, id, "deleted", 1));
      }
      if (i % 31 == 0) {
        const std::string context = i % 2 ? "cP" : "cX2";
        ASSERT_TRUE(txn.create_with_id(Entity::task_context, id + ":" + context,
                                       {{"task_id", id}, {"context_id", context}}));
      }
    }
    ASSERT_TRUE(txn.commit());
  }
  whole_and_in_parts(check_all, "bulk");
}

// Every list and every done list under a list equals what one plain
// statement sorted by SQLite gives, row for row, on stores where sort keys
// tie and hold values of every type another device could send, and where
// tasks have several links and steps, some deleted, to contexts live or
// not, with spaces or nothing in their names.
TEST_F(ReadTest, EveryListIsWhatOnePlainStatementGives) {
  const std::vector<kiv::View> views =
      with_every_list({{K::search, "o"}, {K::search, "Tie"}, {K::search, "kitchen"},
                       {K::search, "Work"}, {K::search, "home"}, {K::search, "Gone"},
                       {K::search, "phone"}, {K::search, "Step"}});
  auto check_all = [&](const char* stage) {
    for (const char* day : {kDay1, kDay2, kDay3}) {
      for (const kiv::View& v : views) {
        const std::string where =
            std::string(stage) + " " + std::string(v.name()) + " " + v.id + " on " + day;
        const auto rows = kiv::view(*store_, v, day).value();
        EXPECT_TRUE(rows == kiv::plain_list(*store_, v, day, false).value()) << where;
        EXPECT_TRUE(kiv::completed(*store_, v, day).value() ==
                    kiv::plain_list(*store_, v, day, true).value())
            << "done under " << where;
      }
      // The sidebar's numbers are what the statements of its parts count,
      // and each list's count is its length.
      const kiv::Counts counts = kiv::plain_counts(*store_, day).value();
      EXPECT_EQ(kiv::counts(*store_, day).value(), counts) << stage << " " << day;
      for (bool finished : {false, true}) {
        const auto side = kiv::sidebar(*store_, day, finished).value();
        EXPECT_EQ(side.counts, counts) << stage << " " << day;
        EXPECT_EQ(side.contexts, kiv::contexts(*store_, day).value()) << stage << " " << day;
        EXPECT_EQ(side.areas, kiv::areas(*store_).value()) << stage << " " << day;
        EXPECT_EQ(side.projects, kiv::projects(*store_, finished).value()) << stage << " " << day;
      }
      const std::pair<K, int64_t> lengths[] = {
          {K::inbox, counts.inbox},         {K::today, counts.today},
          {K::next, counts.next},           {K::waiting, counts.waiting},
          {K::scheduled, counts.scheduled}, {K::someday, counts.someday},
          {K::starred, counts.starred}};
      for (auto [kind, n] : lengths)
        EXPECT_EQ(static_cast<int64_t>(kiv::view(*store_, {kind, ""}, day)->size()), n)
            << stage << " " << kiv::View{kind, ""}.name() << " on " << day;
    }
  };
  whole_and_in_parts(check_all, "fixture");

  {
    Txn txn = store_->begin("ties").value();
    static const char* kLists[] = {"inbox", "next", "waiting", "someday", "elsewhere"};
    static const char* kStatus[] = {"open", "open", "open", "done", "dropped"};
    static const char* kProjects[] = {"P1", "P2", "P4", "P5", "P6", "nowhere"};
    static const char* kContexts[] = {"cP", "cO", "cE", "cD", "cS", "cN"};
    ASSERT_TRUE(txn.create_with_id(Entity::context, "cD", {{"name", "@gone"}}));
    ASSERT_TRUE(txn.set(Entity::context, "cD", "deleted", 1));
    ASSERT_TRUE(txn.create_with_id(Entity::context, "cS", {{"name", "two words"}}));
    ASSERT_TRUE(txn.create_with_id(Entity::context, "cN", {{"name", ""}}));
    for (int i = 0; i < 700; ++i) {
      // list and status both follow i % 5. For i % 10 up to 7 the task is open, for 8 it is done
      // and in someday, for 9 dropped and in elsewhere. The forty tasks after this loop bring done
      // ones into the inbox, next and waiting.
      Fields f = {{"title", "Tie " + std::to_string(i % 7)},
                  {"list", kLists[i % 5]},
                  {"status", kStatus[i % 10 < 6 ? 0 : i % 5]},
                  {"sort", i % 4},
                  {"created_at", i % 3 ? "2024-03-01T12:00:00Z" : "2024-03-01T13:00:00Z"}};
      // This takes in the open tasks with i % 10 of 6 or 7, so a completion time alone must not
      // make a task done. Multiples of 4 get a bare date instead of a time.
      if (i % 10 >= 6) f.push_back({"completed_at", i % 4 ? "2024-03-02T00:00:00Z" : kDay1});
      // i is a multiple of 6 here, so i % 36 / 6 walks through the six projects in turn: i = 42
      // gives 6 / 6 = 1, which is P2.
      if (i % 6 == 0) f.push_back({"project_id", kProjects[i % 36 / 6]});
      if (i % 8 == 0) f.push_back({"area_id", i % 16 ? "aH" : "aW"});
      if (i % 9 == 0) f.push_back({"due", i % 2 ? kDay1 : kDay3});
      if (i % 11 == 0) f.push_back({"defer_until", i % 2 ? kDay2 : kDay3});
      if (i % 13 == 0) f.push_back({"my_day", kDay2});
      if (i % 5 == 1) f.push_back({"important", 1});
      if (i % 7 == 0) f.push_back({"recurrence", R"({"kind":"daily","interval":2})"});
      if (i % 12 == 0) f.push_back({"today_sort", i % 24 ? 2 : 1});
      std::string id = txn.create(Entity::task, f).value();
      if (i % 29 == 0) {
        ASSERT_TRUE(txn.set(Entity::task, id, "deleted", 1));
      }
      // A task gets i % 4 links, at most three, to neighbouring entries of kContexts. These
      // differ, so the ids made of task and context do not clash.
      for (int k = 0; k < i % 4; ++k) {
        const std::string c = kContexts[(i + k) % 6];
        ASSERT_TRUE(txn.create_with_id(Entity::task_context, id + ":" + c,
                                       {{"task_id", id}, {"context_id", c}}));
        if ((i + k) % 5 == 0) {
          ASSERT_TRUE(txn.set(Entity::task_context, id + ":" + c, "deleted", 1));
        }
      }
      for (int k = 0; k < i % 3 + (i % 2 ? 0 : 2); ++k) {
        const std::string s = id + "-s" + std::to_string(k);
        ASSERT_TRUE(txn.create_with_id(Entity::step, s,
                                       {{"task_id", id}, {"title", "Step"}, {"done", k % 2}}));
        if (k == 2) {
          ASSERT_TRUE(txn.set(Entity::step, s, "deleted", 1));
        }
      }
    }
    // Tasks of every list done at one moment: the logbook keeps them in
    // the order its index reads them.
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(txn.create(Entity::task, {{"title", "Done tie"},
                                            {"list", kLists[i % 4]},
                                            {"status", "done"},
                                            {"completed_at", "2024-03-02T00:00:00Z"}}));
    ASSERT_TRUE(txn.commit());
  }
  // What another device may have stored: sort keys of other types, and
  // step marks other than 0 and 1.
  sql("UPDATE tasks SET sort = 'top' WHERE title = 'Tie 1' AND rowid % 3 = 0");
  // SQLite orders numbers before text and text before blobs, so the keys top, 1.5 and X'00' fall
  // into different groups. About a third of each title's rows change, which leaves old and new
  // types side by side.
  sql("UPDATE tasks SET sort = 1.5 WHERE title = 'Tie 2' AND rowid % 3 = 0");
  sql("UPDATE tasks SET sort = X'00' WHERE title = 'Tie 3' AND rowid % 3 = 0");
  sql("UPDATE tasks SET today_sort = 'x' WHERE today_sort = 2 AND rowid % 2 = 0");
  sql("UPDATE tasks SET due = X'41' WHERE title = 'Tie 4' AND due IS NOT NULL");
  sql("UPDATE tasks SET due = 20240310 WHERE title = 'Tie 5' AND due IS NOT NULL");
  sql("UPDATE tasks SET completed_at = NULL WHERE title = 'Tie 6' AND status = 'done'");
  sql("UPDATE steps SET done = 2 WHERE rowid % 7 = 0");
  sql("UPDATE steps SET done = 1.0 WHERE rowid % 7 = 1");
  whole_and_in_parts(check_all, "ties");

  // Values of other types where the lists' conditions look: lists, dates
  // and ids stored as blobs (equal to no text), stars that are not 1, a
  // project whose id is a blob, and project statuses and areas as blobs.
  sql("INSERT INTO projects (id, title, status, area_id, deleted) "
      "VALUES (CAST('P1' AS BLOB), 'Blob twin', 'someday', 'aW', 0)");
  // In SQLite a blob never equals a text, even with the same bytes, so P6's status is no longer
  // the text active. For the same reason the project inserted above is a second one beside P1 and
  // not a duplicate of its id.
  sql("UPDATE projects SET status = CAST('active' AS BLOB) WHERE id = 'P6'");
  sql("UPDATE projects SET area_id = CAST('aH' AS BLOB) WHERE id = 'P3'");
  sql("UPDATE tasks SET list = CAST(list AS BLOB) WHERE title = 'Tie 0' AND rowid % 3 = 0");
  sql("UPDATE tasks SET project_id = CAST(project_id AS BLOB) WHERE title = 'Tie 2' AND rowid % 2 = 0");
  sql("UPDATE tasks SET project_id = CAST('P2' AS BLOB) WHERE title = 'Tie 3' AND rowid % 5 = 0");
  sql("UPDATE tasks SET area_id = CAST(area_id AS BLOB) WHERE title = 'Tie 6' AND rowid % 2 = 0");
  sql("UPDATE tasks SET my_day = CAST(my_day AS BLOB) WHERE title = 'Tie 1'");
  sql("UPDATE tasks SET my_day = CAST('2024-03-10' AS BLOB) WHERE title = 'Tie 4'");
  // A blob is also greater than every text, so a deferral stored this way is later than any day
  // given as text.
  sql("UPDATE tasks SET defer_until = CAST(defer_until AS BLOB) WHERE title = 'Tie 0'");
  // With the space at the end this is greater than 2024-03-09 but less than 2024-03-10: not equal
  // to kDay1, yet before kDay2.
  sql("UPDATE tasks SET due = '2024-03-09 ' WHERE title = 'Tie 2' AND due IS NOT NULL");
  sql("UPDATE tasks SET important = 1.5 WHERE title = 'Tie 3' AND important = 1");
  sql("UPDATE tasks SET important = 'yes' WHERE title = 'Tie 5' AND important = 1");
  sql("UPDATE tasks SET recurrence = X'' WHERE title = 'Tie 6' AND recurrence IS NULL AND rowid % 3 = 0");
  whole_and_in_parts(check_all, "other types");
}

// A list read in parts sees one moment of the file. Another connection
// keeps moving two tasks, the first and the last in the table, in and out
// of Next together in one transaction; every read shows both or neither,
// whichever connection read each of them.
TEST(SplitReadTest, EveryPartSeesTheSameMoment) {
  kiv_test::TempDir dir;
  const std::string file = dir.file("kiv.db");
  Store store = Store::open(file).value();
  std::string first, last;
  {
    Txn txn = store.begin("fixture").value();
    for (int i = 0; i < 120; ++i) {
      const std::string id =
          txn.create(Entity::task, {{"title", "Task " + std::to_string(i)}, {"list", "next"},
                                    {"sort", i}})
              .value();
      if (i == 0) first = id;
      last = id;
    }
    ASSERT_TRUE(txn.commit());
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Store other = Store::open(file).value();
    // i starts at 1, so the first commit moves both tasks to someday and the second moves them
    // back. Both changes share a commit, so the file never has a state with just one of them in
    // Next.
    for (int i = 1; !stop.load(); ++i) {
      Txn txn = other.begin("flip").value();
      for (const std::string& id : {first, last})
        ASSERT_TRUE(txn.set(Entity::task, id, "list", i % 2 ? "someday" : "next"));
      ASSERT_TRUE(txn.commit());
    }
  });
  kiv::set_split_reads({1, 4});
  auto shows = [&](const std::vector<kiv::TaskRow>& rows) {
    int n = 0;
    for (const kiv::TaskRow& r : rows) n += r.id == first || r.id == last;
    return n;
  };
  int reads = 0, with_both = 0, with_neither = 0;
  // A commit lands between two connections' starts in about one read in
  // seven here: 150 reads, with both states among them (at most 20 s).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop goes on past 150 reads until both states have been seen, and the deadline ends it if
  // one never shows.
  while ((reads < 150 || with_both == 0 || with_neither == 0) &&
         std::chrono::steady_clock::now() < until) {
    const auto rows = kiv::view(store, {K::next, ""}, kDay1).value();
    const int n = shows(rows);
    // The checks in this loop are EXPECT, not ASSERT: a return before join would destroy a running
    // thread, which ends the process.
    EXPECT_NE(n, 1) << "read " << reads << " of " << rows.size() << " rows";
    // 1000 is more than the 120 tasks, so the page holds the whole list and its count must equal
    // its rows. It is a separate read from the one above and may see another moment, so the two
    // are not compared.
    const auto page = kiv::view_page(store, {K::next, ""}, kDay1, 1000).value();
    EXPECT_NE(shows(page.rows), 1) << "page " << reads;
    EXPECT_EQ(page.count, static_cast<int64_t>(page.rows.size()));
    with_both += n == 2;
    with_neither += n == 0;
    ++reads;
  }
  // stop has to be set before join, or the writer would loop on and join would wait for ever.
  stop.store(true);
  writer.join();
  kiv::set_split_reads({});
  // Had only one state been seen, the checks against 1 would have proved little, so that fails the
  // test too.
  EXPECT_GT(with_both, 0);
  EXPECT_GT(with_neither, 0);
}

// A read made while a statement of the caller's is still under way on the
// store's connection sees the moment that statement sees, as a whole read
// would, even where another connection has committed since.
TEST(SplitReadTest, AReadInsideAStatementUnderWaySeesItsMoment) {
  kiv_test::TempDir dir;
  const std::string file = dir.file("kiv.db");
  Store store = Store::open(file).value();
  std::vector<std::string> ids;
  {
    Txn txn = store.begin("fixture").value();
    for (int i = 0; i < 200; ++i)
      ids.push_back(txn.create(Entity::task, {{"title", "Task " + std::to_string(i)},
                                              {"list", "next"},
                                              {"sort", i}})
                        .value());
    ASSERT_TRUE(txn.commit());
  }
  kiv::set_split_reads({1, 4});
  // After one step the SELECT still has rows to give, so it holds the connection's read
  // transaction open, and with it the moment the connection sees.
  auto under_way = store.conn().prepare("SELECT rowid FROM tasks").value();
  ASSERT_TRUE(under_way.step().value());
  {
    // This commit must go through while the statement is open. From then on the file has no task
    // in Next, though the first connection still sees 200.
    Store other = Store::open(file).value();
    Txn txn = other.begin("move").value();
    for (const std::string& id : ids) ASSERT_TRUE(txn.set(Entity::task, id, "list", "someday"));
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_EQ(kiv::view(store, {K::next, ""}, kDay1).value().size(), ids.size());
  // The limit of 10 cuts the rows, not the count, which stays 200.
  EXPECT_EQ(kiv::view_page(store, {K::next, ""}, kDay1, 10).value().count,
            static_cast<int64_t>(ids.size()));
  EXPECT_EQ(kiv::sidebar(store, kDay1, false).value().counts.next,
            static_cast<int64_t>(ids.size()));
  // reset ends the statement and its read transaction, so the next read sees the other store's
  // commit and finds Next empty.
  under_way.reset();
  EXPECT_TRUE(kiv::view(store, {K::next, ""}, kDay1).value().empty());
  kiv::set_split_reads({});
}
