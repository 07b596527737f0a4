// The assistant server's tools on real database files: name resolution,
// rendering of records, each tool's main path and its errors, writes seen by
// the task model, and undo.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/clock.hpp"
#include "core/tasks/kiv.hpp"
#include "core/store/store.hpp"
#include "mcp/resolve.hpp"
#include "mcp/rpc.hpp"
#include "mcp/runner.hpp"
#include "tests/support/support.hpp"

using kiv_core::Json;
using kiv_core::store::Entity;
using kiv_core::store::Fields;
using kiv_core::store::Store;
using kiv_core::store::Txn;
namespace kiv = kiv_core::kiv;

namespace {

// 2024-03-10 12:00 UTC.
constexpr int64_t kNoon = 1710072000000;

// Each test runs on a new database in its own temporary directory with the clock held at kNoon, so
// "today" is 2024-03-10 throughout. gtest builds a new fixture object for each TEST_F, so no
// record passes from one test to the next.
class McpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Noon UTC falls on different local days depending on the zone: at UTC+12 it is already
    // 2024-03-11. The day strings expected below need UTC, and tzset makes the C library take up
    // the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    kiv_core::clock::set_fixed_now_ms(kNoon);
    // The store is opened after the zone and the clock are set, so whatever reads the time from
    // here on gets the fixed noon.
    store_.emplace(Store::open(dir_.file("kiv.db")).value());
  }
  // The fixed time is not held by the fixture object, so it has to be given back here or it would
  // stay in force for later tests in the same process. TZ is left at UTC.
  void TearDown() override { kiv_core::clock::set_fixed_now_ms(std::nullopt); }

  // Valid only once SetUp has filled store_; before that the optional is empty and must not be
  // dereferenced.
  Store& store() { return *store_; }

  // Creates records in one transaction of their own.
  void make(Entity kind, const std::string& id, Fields fields) {
    Txn txn = store().begin("fixture").value();
    // A failed ASSERT returns from this helper only, and the calling test runs on without the
    // record. The id in the message tells which record was at fault.
    ASSERT_TRUE(txn.create_with_id(kind, id, fields)) << id;
    ASSERT_TRUE(txn.commit());
  }

  // The tool's value; fails the test on an error.
  Json ok(const std::string& tool, const Json& args = Json::object()) {
    // After an error the caller gets a null Json, so the comparison that follows normally fails as
    // well; the first failure printed is the one that explains it.
    auto r = kiv_mcp::run(store(), tool, args);
    EXPECT_TRUE(r.has_value()) << tool << ": " << (r ? "" : r.error().full());
    return r ? *r : Json();
  }
  // The error text of the call as the assistant reads it.
  std::string err(const std::string& tool, const Json& args = Json::object()) {
    // This goes through call, while ok uses run. The texts expected from here start with the
    // tool's name, as in "get_task failed: missing 'id'". An unexpected success gives an empty
    // string, which matches none of them.
    auto r = kiv_mcp::call(store(), tool, args);
    EXPECT_FALSE(r.has_value()) << tool << " succeeded: " << (r ? r->dump() : "");
    return r ? "" : r.error().full();
  }
  // Success and failure are folded into one string so that a table can hold either as its wanted
  // value: a plain id, or "error: " followed by the message.
  std::string resolved(const std::string& kind, const std::string& name) {
    auto r = kiv_mcp::resolve(store(), kind, name);
    return r ? *r : "error: " + r.error().full();
  }

  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // while the directory holding its file is still there.
  kiv_test::TempDir dir_;
  std::optional<Store> store_;
};

}  // namespace

// A whole match on id or title wins over a partial one: "home" gives aHome although "Homework"
// contains it too. A part is accepted when a single record has it, so "work" finds aWork, while
// "hom" fits two areas and is refused with both titles.
TEST_F(McpToolsTest, NamesResolveExactlyThenByPart) {
  make(Entity::area, "aHome", {{"title", "Home"}});
  make(Entity::area, "aWork", {{"title", "Homework"}});
  // The literal is split because a hex escape takes in every hex digit after it: the C of "COLE"
  // would otherwise become part of \x89. The two bytes are the UTF-8 form of a capital E with an
  // acute accent, which the lower-case spelling in the table must still find.
  make(Entity::area, "aEcole", {{"title", "\xc3\x89" "COLE"}});
  make(Entity::context, "cCalls", {{"name", "@calls"}, {"sort", 1}});
  // A done project can still be found by name, and it also counts towards ambiguity: "things" fits
  // both this one and pNew.
  make(Entity::project, "pOld", {{"title", "Old things"}, {"status", "done"}});
  make(Entity::project, "pNew", {{"title", "New things"}});
  // Ids are looked up within the kind asked for: "cCalls" is found as a context and unknown as a
  // project. Leading @ signs do not matter for contexts, so "calls", "@calls" and "@@CALLS" are
  // the same name.
  struct Case {
    std::string kind, name, want;
  } cases[] = {
      {"area", "home", "aHome"},
      {"area", "HOME", "aHome"},
      {"area", "aWork", "aWork"},
      {"area", "work", "aWork"},
      {"area", "hom", "error: 'hom' matches several areas: Home, Homework"},
      {"area", "garden", "error: no area named 'garden'"},
      {"area", "\xc3\xa9" "cole", "aEcole"},
      {"context", "calls", "cCalls"},
      {"context", "Calls", "cCalls"},
      {"context", "@calls", "cCalls"},
      {"context", "@@CALLS", "cCalls"},
      {"context", "@", "cCalls"},
      {"context", "cCalls", "cCalls"},
      {"project", "old things", "pOld"},
      {"project", "old", "pOld"},
      {"project", "things", "error: 'things' matches several projects: New things, Old things"},
      {"project", "cCalls", "error: no project named 'cCalls'"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.kind, c.name), c.want) << c.kind << " " << c.name;
  // A bare "@" fits any context. It resolved to cCalls in the table while that was the sole
  // context; with a second one the same input becomes ambiguous.
  make(Entity::context, "cShop", {{"name", "@shopping"}, {"sort", 2}});
  EXPECT_EQ(resolved("context", "@"), "error: '@' matches several contexts: @calls, @shopping");
  // Spaces and @ signs are stripped, and lower-casing goes beyond ASCII. The capital sigma at the
  // end of the Greek word becomes the word-final form (cf 82), not the ordinary small sigma (cf
  // 83).
  EXPECT_EQ(kiv_mcp::normal_form("  @@\xce\x9f\xce\x94\xce\x9f\xce\xa3 "), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");
}

// Three tasks cover the range: t1 with almost nothing set, t2 with nearly everything, and t3
// finished. Each is read as a list row, and t1 and t2 also as a full detail.
TEST_F(McpToolsTest, RowsLeaveOutWhatSaysNothing) {
  make(Entity::area, "aH", {{"title", "Home"}});
  make(Entity::project, "pK", {{"title", "Kitchen"}, {"area_id", "aH"}});
  make(Entity::context, "cP", {{"name", "@phone"}});
  // created_at is given because the detail of t1 is compared as a whole string further down; left
  // out, it would take the time of the fixed clock.
  make(Entity::task, "t1", {{"title", "Bare"}, {"created_at", "2024-03-01T00:00:00Z"}});
  // The empty waiting_for must not show up in the row. my_day lies nine days before the fixed
  // date, and the row is still expected to say today.
  make(Entity::task, "t2",
       {{"title", "Full"}, {"list", "next"}, {"project_id", "pK"}, {"due", "2024-03-12"},
        {"defer_until", "2024-03-01"}, {"my_day", "2024-03-01"}, {"waiting_for", ""},
        {"important", 1}, {"notes", "n"}, {"reminder_at", "2024-03-12T09:00"},
        {"recurrence", R"({"kind":"weekly","interval":1,"daysOfWeek":["monday"]})"}});
  // The id of a task-context link is the two ids joined by a colon.
  make(Entity::task_context, "t2:cP", {{"task_id", "t2"}, {"context_id", "cP"}});
  // Steps 0 and 1 are done and 2 to 4 are open, which the row sums up as "2/5".
  for (int i = 0; i < 5; ++i)
    make(Entity::step, "s" + std::to_string(i),
         {{"task_id", "t2"}, {"title", "step " + std::to_string(i)}, {"done", i < 2 ? 1 : 0},
          {"sort", i}});
  make(Entity::task, "t3",
       {{"title", "Finished"}, {"status", "done"}, {"completed_at", "2024-03-09T08:00:00Z"}});

  // The count is 1 because t2 is in next and t3, although its list is still inbox, is done. Unset
  // fields have no key at all in the row, rather than null or an empty string.
  EXPECT_EQ(ok("list_tasks", {{"view", "inbox"}}).dump(),
            R"({"count":1,"tasks":[{"id":"t1","title":"Bare","list":"inbox"}]})");
  Json next = ok("list_tasks", {{"view", "project"}, {"name", "kitchen"}});
  ASSERT_EQ(next["count"], 1);
  // The rule in words is the task model's.
  EXPECT_TRUE(next["tasks"][0]["repeats"].get<std::string>().starts_with("every "));
  // The wording is taken out so that the remaining row can be compared whole, which also catches
  // any extra key. Notes and reminder, for example, belong to the detail and must not appear.
  next["tasks"][0].erase("repeats");
  EXPECT_EQ(next["tasks"][0],
            Json::parse(R"({"id":"t2","title":"Full","list":"next","project":"Kitchen","area":"Home",
              "due":"2024-03-12","start":"2024-03-01","today":true,"starred":true,
              "contexts":["@phone"],"steps":"2/5"})"))
      << next.dump();
  // A finished task's row carries status and completed_at, two keys the open tasks above do not
  // have.
  Json done = ok("list_tasks", {{"view", "logbook"}});
  EXPECT_EQ(done["tasks"][0].dump(),
            R"({"id":"t3","title":"Finished","list":"inbox","status":"done","completed_at":"2024-03-09T08:00:00Z"})");

  // The spaces around the id are trimmed before the lookup.
  Json detail = ok("get_task", {{"id", " t2 "}});
  EXPECT_EQ(detail["notes"], "n");
  EXPECT_EQ(detail["reminder"], "2024-03-12T09:00");
  EXPECT_EQ(detail["recurrence"].dump(), R"({"kind":"weekly","interval":1,"daysOfWeek":["monday"]})");
  EXPECT_EQ(detail["steps"].size(), 5u);
  EXPECT_EQ(detail["steps"][0].dump(), R"({"id":"s0","title":"step 0","done":true})");
  EXPECT_EQ(detail["steps"][4]["done"], false);
  // The key is absent while the task has no attachment; the two records made next bring it in.
  EXPECT_FALSE(detail.contains("files"));
  make(Entity::attachment, "f1", {{"task_id", "t2"}, {"name", "plan.pdf"}, {"path", "f1/plan.pdf"}});
  make(Entity::attachment, "f2", {{"task_id", "t2"}, {"name", "photo.jpg"}, {"path", "f2/photo.jpg"}});
  Json files = ok("get_task", {{"id", "t2"}})["files"];
  ASSERT_EQ(files.size(), 2u);
  // The order of the two files is not fixed here, so plan.pdf may come first or second.
  EXPECT_TRUE(files[0] == "plan.pdf" || files[1] == "plan.pdf") << files.dump();
  // Unlike a row, the detail keeps empty notes and an empty steps array, so a reader can tell that
  // there are none.
  Json bare = ok("get_task", {{"id", "t1"}});
  EXPECT_EQ(bare.dump(),
            R"({"id":"t1","title":"Bare","list":"inbox","notes":"","created_at":"2024-03-01T00:00:00Z","steps":[]})");
  // The assistant reads the detail as indented text, keys in byte order.
  auto reply = kiv_mcp::handle(
      store(), Json::parse(R"({"id":1,"method":"tools/call","params":{"name":"get_task","arguments":{"id":"t1"}}})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["content"][0]["text"],
            "{\n  \"created_at\": \"2024-03-01T00:00:00Z\",\n  \"id\": \"t1\",\n  \"list\": \"inbox\",\n"
            "  \"notes\": \"\",\n  \"steps\": [],\n  \"title\": \"Bare\"\n}");
  EXPECT_EQ(err("get_task", {{"id", "nope"}}), "get_task failed: task nope does not exist");
  // A blank id is trimmed to nothing and then reported as missing, not looked up.
  EXPECT_EQ(err("get_task", {{"id", "  "}}), "get_task failed: missing 'id'");
}

TEST_F(McpToolsTest, ListsOfTasksProjectsAreasAndContexts) {
  make(Entity::area, "aH", {{"title", "Home"}});
  make(Entity::area, "aGone", {{"title", "Gone"}});
  make(Entity::project, "pK", {{"title", "Kitchen"}, {"area_id", "aH"}, {"sort", 1}});
  make(Entity::project, "pX", {{"title", "Orphan"}, {"area_id", "aGone"}, {"sort", 2}});
  make(Entity::project, "pD", {{"title", "Done one"}, {"status", "done"}, {"sort", 3}});
  {
    // The area is marked deleted while pX still points to it. The block ends this transaction
    // object before the next make begins its own.
    Txn txn = store().begin("delete area").value();
    ASSERT_TRUE(txn.set(Entity::area, "aGone", "deleted", 1));
    ASSERT_TRUE(txn.commit());
  }
  make(Entity::context, "cP", {{"name", "@phone"}, {"sort", 1}});
  for (int i = 0; i < 5; ++i)
    make(Entity::task, "n" + std::to_string(i),
         {{"title", "next " + std::to_string(i)}, {"list", "next"}, {"sort", i}});

  // pX stays in the list with a null area, since the area it names is deleted. pD is done and is
  // left out by default.
  EXPECT_EQ(ok("list_projects").dump(),
            R"([{"id":"pK","name":"Kitchen","status":"active","open_tasks":0,"area":"Home"},)"
            R"({"id":"pX","name":"Orphan","status":"active","open_tasks":0,"area":null}])");
  // The flag must be a JSON boolean. The string "yes" counts as not given, so the done project
  // stays hidden and 2 are listed; true gives 3.
  EXPECT_EQ(ok("list_projects", {{"include_done", "yes"}}).size(), 2u);
  EXPECT_EQ(ok("list_projects", {{"include_done", true}}).size(), 3u);
  EXPECT_EQ(ok("list_areas").dump(), R"([{"id":"aH","name":"Home"}])");
  EXPECT_EQ(ok("list_contexts").dump(), R"([{"id":"cP","name":"@phone","open":0}])");
  Json counts = ok("overview");
  EXPECT_EQ(counts["next"], 5);
  EXPECT_EQ(counts.size(), 8u);

  // With no view, or a blank one, the tool lists next. A limit works when it is an integer of zero
  // or more; -1, 2.5 and "2" are ignored without an error. 1e0 equals one but is parsed as a
  // floating-point number, so it is ignored too and all 5 tasks are shown.
  struct Case {
    Json args;
    size_t shown;
  } cases[] = {
      {Json::object(), 5},
      {{{"view", "  "}}, 5},
      {{{"limit", 2}}, 2},
      {{{"limit", 0}}, 0},
      {{{"limit", -1}}, 5},
      {{{"limit", 2.5}}, 5},
      {{{"limit", "2"}}, 5},
      {Json::parse(R"({"limit": 1e0})"), 5},
  };
  for (const auto& c : cases) {
    Json r = ok("list_tasks", c.args);
    // The count is of all matching tasks, whatever the limit cuts off: a limit of 2 gives count 5
    // with 2 rows.
    EXPECT_EQ(r["count"], 5) << c.args.dump();
    EXPECT_EQ(r["tasks"].size(), c.shown) << c.args.dump();
  }
  // A search takes its text from 'name' when 'query' is absent. In the next call 'query' wins:
  // "next" finds all 5 although the name "zzz" would match none.
  EXPECT_EQ(ok("list_tasks", {{"view", "search"}, {"name", "next 3"}})["count"], 1);
  EXPECT_EQ(ok("list_tasks", {{"view", "search"}, {"query", "next"}, {"name", "zzz"}})["count"], 5);
  // Unlike the names of records, the names of views are case-sensitive, and so are those of tools,
  // as the last check of this test shows.
  EXPECT_EQ(err("list_tasks", {{"view", "Inbox"}}), "list_tasks failed: unknown view 'Inbox'");
  EXPECT_EQ(err("list_tasks", {{"view", "project"}}), "list_tasks failed: give the project 'name'");
  EXPECT_EQ(err("list_tasks", {{"view", "search"}}), "list_tasks failed: give a 'query'");
  EXPECT_EQ(err("list_tasks", {{"view", "area"}, {"name", "garden"}}),
            "list_tasks failed: no area named 'garden'");
  EXPECT_EQ(err("Overview"), "Overview failed: unknown tool 'Overview'");
}

namespace {

// Works on the answers of add_task and update_task, which put the task's row under "added" or
// "updated"; it needs an id that is a string.
std::string id_of(const Json& v, const char* key) { return v[key]["id"].get<std::string>(); }

}  // namespace

TEST_F(McpToolsTest, AddTaskPlacesTheTaskInOneUndoStep) {
  // Having nothing to undo is an ordinary answer and not an error.
  EXPECT_EQ(ok("undo"), "Nothing to undo.");
  // The name is stored trimmed, so "home" finds the area in the next call.
  std::string area = ok("create_area", {{"name", " Home "}})["area_id"];
  std::string project = ok("create_project", {{"title", "Kitchen"}, {"area", "home"}})["project_id"];
  std::string context = ok("create_context", {{"name", "calls"}})["context_id"];
  // A context named without @ gets one when it is created.
  EXPECT_EQ(ok("list_contexts")[0]["name"], "@calls");

  Json bare = ok("add_task", {{"title", "  Buy milk "}});
  // The three keys are id, title and list.
  EXPECT_EQ(bare["added"].size(), 3u) << bare.dump();
  EXPECT_EQ(bare["added"]["list"], "inbox");
  EXPECT_EQ(bare["added"]["title"], "Buy milk");

  // Every argument is used at once to show how they combine. The project puts the task in next
  // instead of the inbox, due is trimmed, notes keep their spaces, and an empty start counts as
  // not given.
  Json full = ok("add_task", {{"title", "Call plumber"}, {"project", "kitchen"}, {"context", "@Calls"},
                              {"today", true}, {"due", " 2024-05-01 "}, {"start", ""},
                              {"starred", true}, {"notes", " ask price "}, {"waiting_for", "Bob"},
                              {"reminder", "2024-04-30T09:00"}, {"area", "Home"}});
  std::string id = id_of(full, "added");
  EXPECT_EQ(full["added"]["list"], "next");
  EXPECT_EQ(full["added"]["project"], "Kitchen");
  EXPECT_EQ(full["added"]["area"], "Home");
  EXPECT_EQ(full["added"]["today"], true);
  EXPECT_EQ(full["added"]["contexts"], Json::array({"@calls"}));
  Json detail = ok("get_task", {{"id", id}});
  EXPECT_EQ(detail["notes"], " ask price ");
  EXPECT_EQ(detail["due"], "2024-05-01");
  EXPECT_EQ(detail["waiting_for"], "Bob");
  EXPECT_EQ(detail["reminder"], "2024-04-30T09:00");
  EXPECT_FALSE(detail.contains("start"));
  // The task model is asked directly because the row shows just a true or false for today; the
  // stored value is the date of the fixed clock.
  auto task = kiv::task_detail(store(), id).value();
  EXPECT_EQ(task.row.my_day, "2024-03-10");
  EXPECT_EQ(task.context_ids, std::vector<std::string>{context});

  // The whole add is one action, undone at once.
  EXPECT_EQ(ok("undo"), "Undid: Add \"Call plumber\"");
  // The task was reachable through its context and through Today. Both being empty shows that the
  // undo took back those placements along with the task.
  EXPECT_EQ(ok("list_tasks", {{"view", "context"}, {"name", "calls"}})["count"], 0);
  EXPECT_EQ(ok("list_tasks", {{"view", "today"}})["count"], 0);

  EXPECT_EQ(ok("add_task", {{"title", "Later"}, {"list", "someday"}})["added"]["list"], "someday");
  EXPECT_EQ(err("add_task", {{"title", "x"}, {"list", "Next"}}),
            "add_task failed: list must be inbox, next, waiting or someday");
  EXPECT_EQ(err("add_task", {{"title", " "}}), "add_task failed: missing 'title'");
  EXPECT_EQ(err("add_task", {{"title", "x"}, {"project", "garage"}}),
            "add_task failed: no project named 'garage'");
  EXPECT_EQ(err("add_task", {{"title", "x"}, {"context", "phone"}}),
            "add_task failed: no context named 'phone'");
  // "Buy milk" is the one task left in the inbox: "Later" went to someday, the plumber was undone,
  // and the refused adds left nothing behind.
  EXPECT_EQ(ok("overview")["inbox"], 1);
  (void)area;
  (void)project;
}

// An update touches just the arguments it recognises as a change, and each kind of argument has
// its own idea of what an empty value means.
TEST_F(McpToolsTest, UpdateTaskChangesOnlyWhatIsGiven) {
  ok("create_project", {{"title", "Kitchen"}});
  std::string id = id_of(ok("add_task", {{"title", "Paint"}, {"due", "2024-03-20"}, {"notes", "n"}}), "added");
  // None of these counts as a change: booleans given as a string or a number, an empty project, a
  // blank title, and no argument besides the id.
  struct Bad {
    Json args;
  } bad[] = {{{{"starred", "yes"}}}, {{{"project", ""}}}, {{{"title", "  "}}}, {{{"today", 1}}}, {Json::object()}};
  for (const auto& b : bad) {
    Json args = b.args;
    args["id"] = id;
    EXPECT_EQ(err("update_task", args), "update_task failed: nothing to change") << args.dump();
  }
  // The id is checked first, so an empty due date is not considered at all here.
  EXPECT_EQ(err("update_task", {{"due", ""}}), "update_task failed: missing 'id'");

  Json moved = ok("update_task", {{"id", id}, {"project", "kitchen"}, {"starred", true}});
  EXPECT_EQ(moved["updated"]["project"], "Kitchen");
  EXPECT_EQ(moved["updated"]["list"], "next");  // a project takes it out of the inbox
  EXPECT_EQ(moved["updated"]["starred"], true);
  // An empty string clears due and notes, unlike the empty project and the blank title above,
  // which are ignored.
  Json cleared = ok("update_task", {{"id", id}, {"due", ""}, {"notes", ""}});
  EXPECT_FALSE(cleared["updated"].contains("due"));
  EXPECT_EQ(ok("get_task", {{"id", id}})["notes"], "");
  EXPECT_EQ(ok("update_task", {{"id", id}, {"title", " Paint walls "}})["updated"]["title"], "Paint walls");
  EXPECT_EQ(ok("update_task", {{"id", id}, {"today", true}})["updated"]["today"], true);
  EXPECT_FALSE(ok("update_task", {{"id", id}, {"today", false}})["updated"].contains("today"));
  // Setting and clearing today were two calls and so two actions; the undo takes back the later
  // one, under its own label.
  EXPECT_EQ(ok("undo"), "Undid: Remove \"Paint walls\" from Today");
  EXPECT_EQ(err("update_task", {{"id", id}, {"area", "nowhere"}}),
            "update_task failed: no area named 'nowhere'");
  EXPECT_FALSE(err("update_task", {{"id", "missing"}, {"title", "x"}}).empty());
}

TEST_F(McpToolsTest, MoveCompleteReopenDeleteAndUndo) {
  ok("create_project", {{"title", "Kitchen"}});
  ok("create_area", {{"name", "Home"}});
  ok("create_context", {{"name", "@errands"}});
  std::string id = id_of(ok("add_task", {{"title", "Fix tap"}}), "added");

  // The destinations project and context need a name as well; the others stand alone.
  EXPECT_EQ(err("move_task", {{"id", id}, {"to", "project"}}), "move_task failed: missing 'name'");
  EXPECT_EQ(err("move_task", {{"id", id}, {"to", "Someday"}}),
            "move_task failed: unknown destination 'Someday'");
  EXPECT_EQ(err("move_task", {{"id", id}}), "move_task failed: missing 'to'");
  // The destination is trimmed but stays case-sensitive: " waiting " is accepted where "Someday"
  // was refused.
  EXPECT_EQ(ok("move_task", {{"id", id}, {"to", " waiting "}})["moved"]["list"], "waiting");
  EXPECT_EQ(ok("move_task", {{"id", id}, {"to", "today"}})["moved"]["today"], true);
  // The name goes through the same lookup as elsewhere, so the part "kit" is enough to find
  // Kitchen.
  EXPECT_EQ(ok("move_task", {{"id", id}, {"to", "project"}, {"name", "kit"}})["moved"]["project"], "Kitchen");
  EXPECT_EQ(ok("move_task", {{"id", id}, {"to", "context"}, {"name", "errands"}})["moved"]["contexts"],
            Json::array({"@errands"}));

  EXPECT_EQ(ok("complete_task", {{"id", id}}), "Done.");
  EXPECT_EQ(ok("list_tasks", {{"view", "logbook"}})["tasks"][0]["status"], "done");
  EXPECT_EQ(ok("reopen_task", {{"id", id}}), "Reopened.");
  EXPECT_EQ(ok("list_tasks", {{"view", "logbook"}})["count"], 0);
  EXPECT_EQ(ok("delete_task", {{"id", id}}), "Deleted (the user can Undo it in the app).");
  EXPECT_EQ(ok("list_tasks", {{"view", "project"}, {"name", "Kitchen"}})["count"], 0);
  // Undo walks back one action per call: first the deletion, then the reopening. The task
  // therefore ends up done again, which the logbook check below relies on.
  EXPECT_EQ(ok("undo"), "Undid: Delete \"Fix tap\"");
  EXPECT_EQ(ok("undo"), "Undid: Reopen \"Fix tap\"");
  EXPECT_EQ(ok("get_task", {{"id", id}})["status"], "done");

  // The writes are ordinary transactions: another connection sees them.
  Store other = Store::open(dir_.file("kiv.db")).value();
  // The view is given its day as an argument, here the date of the fixed clock.
  auto done = kiv::view(other, kiv::View{kiv::View::logbook, ""}, "2024-03-10").value();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, id);
  EXPECT_EQ(err("complete_task", {{"id", ""}}), "complete_task failed: missing 'id'");
}

TEST_F(McpToolsTest, StepsAndProjects) {
  std::string task = id_of(ok("add_task", {{"title", "Trip"}}), "added");
  std::string step = ok("add_step", {{"task_id", task}, {"title", " Book hotel "}})["step_id"];
  EXPECT_EQ(err("add_step", {{"task_id", task}}), "add_step failed: missing 'title'");
  EXPECT_EQ(err("add_step", {{"title", "x"}}), "add_step failed: missing 'task_id'");
  // A 'done' that is not a boolean is ignored and the step is completed, so even the string
  // "false" ends in done: true. The JSON value false reopens it.
  EXPECT_EQ(ok("complete_step", {{"step_id", step}, {"done", "false"}}), "OK.");
  EXPECT_EQ(ok("get_task", {{"id", task}})["steps"][0].dump(),
            R"({"id":")" + step + R"(","title":"Book hotel","done":true})");
  EXPECT_EQ(ok("complete_step", {{"step_id", step}, {"done", false}}), "OK.");
  EXPECT_EQ(ok("get_task", {{"id", task}})["steps"][0]["done"], false);
  EXPECT_EQ(err("complete_step"), "complete_step failed: missing 'step_id'");

  // The area is resolved before the title is looked at.
  EXPECT_EQ(err("create_project", {{"area", "nowhere"}}), "create_project failed: no area named 'nowhere'");
  EXPECT_EQ(err("create_project"), "create_project failed: missing 'title'");
  ok("create_area", {{"name", "Work"}});
  std::string p = ok("create_project", {{"title", "Report"}, {"area", "work"}, {"notes", "Q3"}})["project_id"];
  EXPECT_EQ(ok("list_projects").dump(), R"([{"id":")" + p +
                                           R"(","name":"Report","status":"active","open_tasks":0,"area":"Work"}])");
  // Notes were a second action.
  EXPECT_EQ(ok("undo"), "Undid: Edit project \"Report\"");
  EXPECT_EQ(ok("undo"), "Undid: Add project \"Report\"");
  EXPECT_EQ(ok("list_projects").size(), 0u);

  p = ok("create_project", {{"title", "Garden"}})["project_id"];
  EXPECT_EQ(err("update_project", {{"project", "garden"}}), "update_project failed: nothing to change");
  EXPECT_EQ(err("update_project", {{"title", "x"}}), "update_project failed: missing 'project'");
  EXPECT_EQ(err("update_project", {{"project", "shed"}, {"title", "x"}}),
            "update_project failed: no project named 'shed'");
  // A project can be named by its id or by its title. After this call the old title is gone, so
  // the next one looks for "garden 2".
  EXPECT_EQ(ok("update_project", {{"project", p}, {"title", "Garden 2"}, {"area", "Work"}, {"notes", ""}}), "OK.");
  EXPECT_EQ(ok("update_project", {{"project", "garden 2"}, {"status", "done"}}), "OK.");
  // A done project drops out of the default list and comes back with include_done.
  EXPECT_EQ(ok("list_projects").size(), 0u);
  Json all = ok("list_projects", {{"include_done", true}});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "done");
  EXPECT_EQ(all[0]["area"], "Work");
  EXPECT_EQ(ok("undo"), "Undid: Complete project \"Garden 2\"");
  EXPECT_EQ(err("create_context", {{"name", " "}}), "create_context failed: missing 'name'");
  EXPECT_EQ(err("create_area"), "create_area failed: missing 'name'");
}

// Each refused call goes through handle as a full message. It must answer with an error text and
// leave the row counts as they were.
TEST_F(McpToolsTest, RefusedCallsAnswerAnErrorAndWriteNothing) {
  make(Entity::project, "pG", {{"title", "Garden"}});
  make(Entity::task, "tLive", {{"title", "Live"}});
  make(Entity::task, "tGone", {{"title", "Gone"}});
  ASSERT_TRUE(kiv::delete_task(store(), "tGone"));
  // Counts straight from the tables, so a write shows up even where no tool would report it. The
  // table name is joined into the SQL because a name cannot be bound as a parameter; callers pass
  // literals. count(*) yields a row even for an empty table, so step must succeed.
  auto count = [&](const char* table) {
    auto st = store().conn().prepare(std::string("SELECT count(*) FROM ") + table).value();
    EXPECT_TRUE(st.step().value());
    return st.int64(0);
  };
  // The arguments are kept as raw JSON text so that a case can hold an array, a string or a
  // number. Dates are checked against the calendar as well as the pattern: 2030-02-30 has the
  // right shape and is still refused.
  struct Case {
    std::string tool, arguments, text;
  } cases[] = {
      // Arguments that are there and not an object: nothing runs.
      {"undo", R"(["x"])", "undo failed: arguments must be an object"},
      {"undo", R"("x")", "undo failed: arguments must be an object"},
      {"undo", "5", "undo failed: arguments must be an object"},
      {"add_task", "[]", "add_task failed: arguments must be an object"},
      // Dates and times that no task can hold.
      {"add_task", R"({"title":"x","due":"not-a-date"})",
       R"(add_task failed: task field due must be a date YYYY-MM-DD, not "not-a-date")"},
      {"add_task", R"({"title":"x","reminder":"2030-01-01"})",
       "add_task failed: task field reminder_at must be a local date and time YYYY-MM-DDTHH:MM "
       R"(or RFC 3339, not "2030-01-01")"},
      {"update_task", R"({"id":"tLive","due":"2030-02-30"})",
       R"(update_task failed: task field due must be a date YYYY-MM-DD, not "2030-02-30")"},
      {"update_task", R"({"id":"tLive","due":"2030-13-45"})",
       R"(update_task failed: task field due must be a date YYYY-MM-DD, not "2030-13-45")"},
      {"update_task", R"({"id":"tLive","start":"tomorrow"})",
       R"(update_task failed: task field defer_until must be a date YYYY-MM-DD, not "tomorrow")"},
      {"update_task", R"({"id":"tLive","reminder":"not a time"})",
       "update_task failed: task field reminder_at must be a local date and time "
       R"(YYYY-MM-DDTHH:MM or RFC 3339, not "not a time")"},
      // A deleted task is as unknown as one that never was.
      {"get_task", R"({"id":"tGone"})", "get_task failed: task tGone does not exist"},
      {"update_task", R"({"id":"tGone","title":"x"})", "update_task failed: task tGone does not exist"},
      {"move_task", R"({"id":"tGone","to":"next"})", "move_task failed: task tGone does not exist"},
      {"move_task", R"({"id":"tGone","to":"project","name":"garden"})",
       "move_task failed: task tGone does not exist"},
      {"complete_task", R"({"id":"tGone"})", "complete_task failed: task tGone does not exist"},
      {"reopen_task", R"({"id":"tGone"})", "reopen_task failed: task tGone does not exist"},
      {"delete_task", R"({"id":"tGone"})", "delete_task failed: task tGone does not exist"},
      {"add_step", R"({"task_id":"tGone","title":"x"})", "add_step failed: task tGone does not exist"},
      {"add_step", R"({"task_id":"nope","title":"x"})", "add_step failed: task nope does not exist"},
      {"update_task", R"({"id":"nope","title":"x"})", "update_task failed: task nope does not exist"},
      {"get_task", R"({"id":"nope"})", "get_task failed: task nope does not exist"},
      // Only the four project statuses.
      {"update_project", R"({"project":"garden","status":"bogus-status"})",
       "update_project failed: unknown project status bogus-status"},
      {"update_project", R"({"project":"garden","status":"Done","title":"Yard"})",
       "update_project failed: unknown project status Done"},
  };
  for (const auto& c : cases) {
    // Taken afresh for every case, so one that does write is reported once and does not make the
    // later cases fail. For the status "Done" sent with a title, equal counts also mean that the
    // new title was not recorded.
    int64_t changes = count("changes"), txns = count("txns"), steps = count("steps");
    Json message = Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                               c.tool + R"(","arguments":)" + c.arguments + "}}");
    auto reply = kiv_mcp::handle(store(), message);
    ASSERT_TRUE(reply) << c.arguments;
    // A reference into reply, which stays alive to the end of the loop body.
    const Json& result = (*reply)["result"];
    // isError is read with false as its default, since a successful result has no such key.
    EXPECT_EQ(result.value("isError", false), true) << c.tool << " " << c.arguments;
    EXPECT_EQ(result["content"][0]["text"], c.text) << c.tool << " " << c.arguments;
    EXPECT_EQ(count("changes"), changes) << c.tool << " " << c.arguments;
    EXPECT_EQ(count("txns"), txns) << c.tool << " " << c.arguments;
    EXPECT_EQ(count("steps"), steps) << c.tool << " " << c.arguments;
  }
  // After all the refused updates tLive still has its first title and no dates. created_at was not
  // given to make, so it is the fixed noon.
  EXPECT_EQ(ok("get_task", {{"id", "tLive"}}).dump(),
            R"({"id":"tLive","title":"Live","list":"inbox","notes":"","created_at":"2024-03-10T12:00:00Z","steps":[]})");
  // Null arguments are no arguments.
  auto reply = kiv_mcp::handle(
      store(), Json::parse(R"({"id":2,"method":"tools/call","params":{"name":"overview","arguments":null}})"));
  ASSERT_TRUE(reply);
  EXPECT_FALSE((*reply)["result"].contains("isError")) << reply->dump();

  // Undo and redo still bring the deleted task back and take it away again.
  EXPECT_EQ(ok("undo"), "Undid: Delete \"Gone\"");
  EXPECT_EQ(ok("get_task", {{"id", "tGone"}})["title"], "Gone");
  // Redo is called on the store itself and returns the label of the action it repeated.
  EXPECT_EQ(store().redo().value(), "Delete \"Gone\"");
  EXPECT_EQ(err("get_task", {{"id", "tGone"}}), "get_task failed: task tGone does not exist");
}
