/*
 * Calls the desktop commands by name through a dispatcher and checks their answers, error texts
 * included. Most tests prepare data with store actions or with other commands, then compare the
 * JSON or the text of a call. The app's store is shared with the dispatcher's workers, so code
 * here that uses it directly holds the app's mutex and lets it go before the next call. A small
 * table of test commands checks the dispatcher's own rules: on which thread a command runs, and
 * that one that throws still answers once.
 */
#include "desktop/commands/commands.hpp"
#include "desktop/commands/read.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/desktop_app.hpp"
#include "tests/support/support.hpp"

using namespace std::chrono_literals;
using kiv_core::Json;
using kiv_core::store::Entity;
using kiv_core::store::Store;
using kiv_desktop_lib::Answer;
using kiv_desktop_lib::AppState;
using kiv_desktop_lib::Dispatcher;

namespace {

Answer ok_json(const std::string& text) { return Answer{Answer::Kind::json, text}; }
Answer error_text(const std::string& text) { return Answer::error(text); }

// One desktop app's command layer on a fresh database file.
class Commands : public kiv_test::DesktopApp {
 protected:
  // Reads the newest row of txns by seq. At least one action must have happened before, or the
  // step finds no row and the expectation fails.
  std::string txn_of_last_action() {
    std::lock_guard lock(app->mutex);
    auto st = app->store.conn().prepare("SELECT id FROM txns ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value_or(false));
    return st->text(0);
  }
};

TEST(CommandTable, HoldsTheFiftySixNamesOnceEachWithSixRunAtOnce) {
  // The commands that run at once on the calling thread. The loop compares both ways, so a command
  // marked Runs::now but missing here fails, as does the reverse. A new command changes the 56
  // below and, if it runs at once, this set.
  std::set<std::string> now = {"note_slow", "claude_connected", "claude_connect",
                               "sync_soon", "sync_resume",      "set_badge"};
  std::set<std::string> names;
  for (const auto& def : kiv_desktop_lib::command_table()) {
    EXPECT_TRUE(names.insert(std::string(def.name)).second) << def.name;
    EXPECT_GE(def.name.size(), 4u);
    EXPECT_LE(def.name.size(), 20u);
    EXPECT_EQ(def.runs == kiv_desktop_lib::Runs::now, now.count(std::string(def.name)) == 1)
        << def.name;
  }
  EXPECT_EQ(names.size(), 56u);
}

TEST_F(Commands, UnknownNamesAreNotFound) {
  // Near misses: wrong case, spaces, one letter more, nothing. The two long names have 21
  // characters, one above the longest length the table test allows.
  for (std::string name : {"Undo", " undo", "undo ", "undox", "", "redo_redo_redo_redo_x",
                           "note_slow_note_slow_x"}) {
    kiv_desktop_lib::Responder r([](Answer) {});
    // handle reports an unknown name by returning false; call turns the same case into an error
    // text that repeats the name as given, spaces included.
    EXPECT_FALSE(dispatcher->handle(name, Json::object(), std::move(r))) << name;
    EXPECT_EQ(call(name), error_text("Command " + name + " not found"));
  }
  EXPECT_EQ(call("undo"), ok_json("null"));
  EXPECT_EQ(call("redo"), ok_json("null"));
}

TEST_F(Commands, ArgumentErrorsNameTheKeyAndTheCommand) {
  // A missing key, a null and a wrong type get different texts. Arguments given as an array read
  // as having no keys, and the misspelt wat is reported as what missing, not as an unknown key.
  struct Case {
    std::string name;
    Json args;
    std::string text;
  } cases[] = {
      {"txn_task", Json::object(),
       "invalid args `id` for command `txn_task`: command txn_task missing required key id"},
      {"txn_task", Json::array(),
       "invalid args `id` for command `txn_task`: command txn_task missing required key id"},
      {"txn_task", {{"id", 5}},
       "invalid args `id` for command `txn_task`: invalid type: integer `5`, expected a string"},
      {"project", {{"id", nullptr}},
       "invalid args `id` for command `project`: invalid type: null, expected a string"},
      {"project", {{"id", true}},
       "invalid args `id` for command `project`: invalid type: boolean `true`, expected a "
       "string"},
      {"note_slow", {{"what", Json::array()}},
       "invalid args `what` for command `note_slow`: invalid type: sequence, expected a string"},
      {"note_slow", {{"wat", "x"}},
       "invalid args `what` for command `note_slow`: command note_slow missing required key "
       "what"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), error_text(c.text)) << c.name;
  EXPECT_FALSE(std::filesystem::exists(dir.file("slow.log")));  // the bad note was not logged
}

TEST_F(Commands, ArgumentReadersAcceptTheirTypesOnly) {
  // The readers are called on a Call made by hand, with no dispatcher. Braces become a JSON object
  // only when each element is a pair that begins with a string, so {"a", 1} stands for the array
  // ["a", 1]. The value of big is 2^63, one more than int64 holds.
  kiv_desktop_lib::Call c("cmd", Json{{"s", "x"},
                                      {"n", nullptr},
                                      {"list", {"a", "b"}},
                                      {"mixed", {"a", 1}},
                                      {"b", false},
                                      {"i", -3},
                                      {"big", 9223372036854775808ull},
                                      {"u", 7},
                                      {"f", 2.5},
                                      {"bytes", {0, 255, 7}},
                                      {"b256", {1, 256}},
                                      {"bneg", {-1}},
                                      {"obj", Json::parse(R"({"title":"t","due":null})")}},
                          nullptr);
  auto why = [&](auto r) { return r ? std::string("ok") : r.error(); };
  EXPECT_EQ(*c.opt_text("n"), std::nullopt);
  EXPECT_EQ(*c.opt_text("absent"), std::nullopt);
  EXPECT_EQ(**c.opt_text("s"), "x");
  EXPECT_EQ(*c.texts("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(why(c.texts("mixed")),
            "invalid args `mixed` for command `cmd`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(*c.boolean("b"), false);
  EXPECT_EQ(*c.opt_boolean("n"), std::nullopt);
  EXPECT_EQ(*c.int64("i"), -3);
  EXPECT_EQ(why(c.int64("big")),
            "invalid args `big` for command `cmd`: invalid value: integer `9223372036854775808`, "
            "expected i64");
  EXPECT_EQ(*c.uint32("u"), 7u);
  // A whole number out of range is an invalid value; a fraction is an invalid type.
  EXPECT_EQ(why(c.uint32("i")),
            "invalid args `i` for command `cmd`: invalid value: integer `-3`, expected u32");
  EXPECT_EQ(why(c.uint32("f")),
            "invalid args `f` for command `cmd`: invalid type: floating point `2.5`, expected u32");
  // 0 and 255 are the ends of the range. The length 3 is needed because the first byte is zero:
  // without it the expected string would be empty.
  EXPECT_EQ(*c.bytes("bytes"), std::string("\x00\xff\x07", 3));
  EXPECT_EQ(why(c.bytes("b256")),
            "invalid args `b256` for command `cmd`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(why(c.bytes("bneg")),
            "invalid args `bneg` for command `cmd`: invalid value: integer `-1`, expected u8");
  // The keys come out sorted, although title stood first in the input.
  EXPECT_EQ(kiv_core::compact(*c.object("obj")), R"({"due":null,"title":"t"})");
  EXPECT_EQ(why(c.object("list")),
            "invalid args `list` for command `cmd`: invalid type: sequence, expected a map");
  EXPECT_EQ(why(c.text("obj")),
            "invalid args `obj` for command `cmd`: invalid type: map, expected a string");
}

TEST_F(Commands, MissingStateIsAnError) {
  // With nothing registered, undo is still found in the command table and fails when it asks for
  // its state; the error names the state parameter and the command.
  kiv_desktop_lib::States empty;
  Dispatcher bare(empty);
  Answer a = bare.call("undo", Json::object());
  ASSERT_EQ(a.kind, Answer::Kind::error);
  EXPECT_NE(a.body.find("`s`"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("`undo`"), std::string::npos) << a.body;
}

TEST_F(Commands, UndoRedoAndTxnTask) {
  act("Add \"one\"", Entity::task, {{"title", "one"}});
  std::string task = act("Add \"two\"", Entity::task, {{"title", "two"}});
  std::string txn = txn_of_last_action();

  EXPECT_EQ(call("txn_task", {{"id", txn}}),
            ok_json(R"({"task":")" + task + R"(","inside":false})"));
  EXPECT_EQ(call("txn_task", {{"id", "no-such-txn"}}), ok_json("null"));
  // The answer is the action's label as a JSON string, hence the escaped quotes, and null once
  // nothing is left to undo or redo. Undo takes the newest action first: two, then one.
  EXPECT_EQ(call("undo"), ok_json(R"("Add \"two\"")"));
  EXPECT_EQ(call("redo"), ok_json(R"("Add \"two\"")"));
  EXPECT_EQ(call("redo"), ok_json("null"));
  EXPECT_EQ(call("undo"), ok_json(R"("Add \"two\"")"));
  EXPECT_EQ(call("undo"), ok_json(R"("Add \"one\"")"));
  EXPECT_EQ(call("undo"), ok_json("null"));
}

TEST_F(Commands, DbPathNamesTheFile) {
  Answer a = call("db_path");
  ASSERT_EQ(a.kind, Answer::Kind::json);
  // canonical resolves links in the temporary path, so the command has to answer with the resolved
  // path too.
  EXPECT_EQ(Json::parse(a.body).get<std::string>(),
            std::filesystem::canonical(dir.file("kiv.db")).string());
}

TEST_F(Commands, ProjectReadsTheRowEvenWhenDeleted) {
  std::string id = act("Add project \"Home\"", Entity::project,
                       {{"title", "Home"}, {"status", "active"}});
  EXPECT_EQ(call("project", {{"id", id}}),
            ok_json(R"({"id":")" + id +
                    R"(","title":"Home","notes":"","status":"active","area_id":null,"due":null})"));
  {
    std::lock_guard lock(app->mutex);
    auto txn = app->store.begin("Delete \"Home\"");
    ASSERT_TRUE(txn);
    // Deleting sets a flag and leaves the row, so the command can still read it and shows the due
    // date set in the same transaction. An id without a row is an error.
    ASSERT_TRUE(txn->set(Entity::project, id, "deleted", 1));
    ASSERT_TRUE(txn->set(Entity::project, id, "due", "2026-01-02"));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(call("project", {{"id", id}}),
            ok_json(R"({"id":")" + id +
                    R"(","title":"Home","notes":"","status":"active","area_id":null,)"
                    R"("due":"2026-01-02"})"));
  EXPECT_EQ(call("project", {{"id", "nope"}}), error_text("Query returned no rows"));
}

TEST_F(Commands, WakeAndSeenSeqFollowEveryStoreCommand) {
  act("Add \"one\"", Entity::task, {{"title", "one"}});
  EXPECT_EQ(call("db_path").kind, Answer::Kind::json);
  EXPECT_EQ(wake->pending(), 0u);  // a read changes nothing
  // After a read SEEN_SEQ stands at 1, the number of the one action. The undo counts as a write of
  // its own: it takes number 2 and leaves one wake pending.
  EXPECT_EQ(kiv_desktop_lib::SEEN_SEQ.load(), 1);
  EXPECT_EQ(call("undo"), ok_json(R"("Add \"one\"")"));
  EXPECT_EQ(wake->pending(), 1u);
  EXPECT_EQ(kiv_desktop_lib::SEEN_SEQ.load(), 2);
}

TEST_F(Commands, BusyDatabaseIsWaitedOutAndLogged) {
  act("Add \"one\"", Entity::task, {{"title", "one"}});
  // The undo arrives while the write lock is held for 1.5 s, so it has to wait and then give its
  // normal answer instead of a busy error. The same wait makes it slow enough for slow.log.
  auto holder = hold_write_lock(1500ms);
  Answer a = call("undo");
  holder->join();
  EXPECT_EQ(a, ok_json(R"("Add \"one\"")"));
  std::string log = kiv_test::read_file(dir.file("slow.log"));
  EXPECT_NE(log.find("command at line "), std::string::npos) << log;
  EXPECT_NE(log.find("(held by "), std::string::npos) << log;
}

// A table of test commands for the dispatcher's own rules.
Answer boom_cmd(const kiv_desktop_lib::Call& c) {
  auto* s = KIV_ARG(c.state<AppState>("s"));
  // The throw happens inside with, while the store is in use, which is what poisons it. The return
  // type is written out because a body that just throws would be deduced as void.
  return kiv_desktop_lib::answer_of(kiv_desktop_lib::with(
      *s, [](Store&) -> kiv_core::Status { throw std::runtime_error("kaboom"); }));
}
Answer now_cmd(const kiv_desktop_lib::Call&) {
  // The answer is a hash of the running thread's id, so a test can tell which thread did the work.
  return Answer::json(std::hash<std::thread::id>()(std::this_thread::get_id()));
}
Answer undo_again_cmd(const kiv_desktop_lib::Call& c) {
  auto* s = KIV_ARG(c.state<AppState>("s"));
  return kiv_desktop_lib::answer_of(kiv_desktop_lib::undo(*s));
}
// here and elsewhere share one function and differ in Runs alone, so a difference in their answers
// comes from where they ran. undo is there to use the store after boom.
constexpr kiv_desktop_lib::CommandDef kTestTable[] = {
    {"boom", kiv_desktop_lib::Runs::task, &boom_cmd},
    {"here", kiv_desktop_lib::Runs::now, &now_cmd},
    {"elsewhere", kiv_desktop_lib::Runs::task, &now_cmd},
    {"undo", kiv_desktop_lib::Runs::task, &undo_again_cmd},
};

TEST_F(Commands, AThrowingTaskAnswersOnceAndPoisonsTheStore) {
  Dispatcher d(states, kTestTable, 2);
  std::atomic<int> answers = 0;
  std::promise<Answer> got;
  kiv_desktop_lib::Responder r([&](Answer a) {
    // A promise can be set once and a second set_value would throw, so further answers are counted
    // but not passed on.
    if (answers++ == 0) got.set_value(a);
  });
  ASSERT_TRUE(d.handle("boom", Json::object(), std::move(r)));
  EXPECT_EQ(got.get_future().get(), error_text("command boom failed: kaboom"));
  // The dispatcher still answers after the throw, but the store refuses further use, even by a
  // command that did nothing wrong itself.
  EXPECT_EQ(d.call("undo", Json::object()),
            error_text("poisoned lock: another task failed inside"));
  EXPECT_EQ(answers.load(), 1);
}

TEST_F(Commands, NowCommandsRunOnTheCallerAndTasksOnAWorker) {
  Dispatcher d(states, kTestTable, 2);
  Json me = std::hash<std::thread::id>()(std::this_thread::get_id());
  EXPECT_EQ(d.call("here", Json::object()), Answer::json(me));
  EXPECT_NE(d.call("elsewhere", Json::object()), Answer::json(me));
}

TEST_F(Commands, ManyCallsInFlightEachAnswerOnce) {
  std::atomic<int> answers = 0;
  for (int i = 0; i < 50; ++i) {
    kiv_desktop_lib::Responder r([&](Answer a) {
      EXPECT_TRUE(a.ok());
      ++answers;
    });
    // Calls alternate between db_path and undo, 25 of each. Undo on an empty database answers
    // null, which still counts as ok.
    ASSERT_TRUE(dispatcher->handle(i % 2 ? "undo" : "db_path", Json::object(), std::move(r)));
  }
  dispatcher.reset();  // waits for the calls in flight
  // A lost answer would give less than 50 and a doubled one more. The counter is a local of the
  // test and outlives the dispatcher just destroyed.
  EXPECT_EQ(answers.load(), 50);
}

TEST_F(Commands, SidebarOfAnEmptyDatabase) {
  std::string today = kiv_desktop_lib::today();
  // The unknown argument is passed over, not refused. The whole text is compared, so a new sidebar
  // field has to be added here in its place.
  EXPECT_EQ(call("sidebar", {{"ignored", 1}}),
            ok_json(R"({"counts":{"inbox":0,"today":0,"next":0,"waiting":0,"scheduled":0,)"
                    R"("someday":0,"starred":0,"overdue":0},"contexts":[],"areas":[],)"
                    R"("projects":[],"undo":null,"undo_id":null,"last_seq":0,"today":")" +
                    today + R"(","home":null})"));
}

TEST_F(Commands, SidebarFollowsActionsUndoAndTheHomeLayout) {
  act("Add \"one\"", Entity::task, {{"title", "one"}});
  std::string first = txn_of_last_action();
  act("Add area \"Work\"", Entity::area, {{"title", "Work"}});
  std::string second = txn_of_last_action();
  act("Add project \"P\"", Entity::project, {{"title", "P"}, {"status", "someday"}});
  {
    std::lock_guard lock(app->mutex);
    auto txn = app->store.begin("Home layout");
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->create_with_id(Entity::setting, "home", {{"value", R"(["inbox","today"])"}}));
    ASSERT_TRUE(txn->commit());
  }
  std::string home_txn = txn_of_last_action();
  Json bar = Json::parse(call("sidebar").body);
  EXPECT_EQ(bar["counts"]["inbox"], 1);
  EXPECT_EQ(bar["areas"].size(), 1u);
  EXPECT_EQ(bar["projects"].size(), 1u);
  EXPECT_EQ(bar["undo"], "Home layout");
  EXPECT_EQ(bar["undo_id"], home_txn);
  // Four actions so far: task, area, project and layout.
  EXPECT_EQ(bar["last_seq"], 4);
  EXPECT_EQ(bar["home"], R"(["inbox","today"])");  // a string, not an array
  // Parsing keeps the text's key order; sorted keys would put areas first.
  EXPECT_EQ(bar.begin().key(), "counts");
  EXPECT_EQ((--bar.end()).key(), "home");

  // Undoes the layout, then the project, so the area is the newest action left and home is null
  // again. The redo below brings back the project, the last one undone, and not the layout.
  EXPECT_EQ(call("undo").kind, Answer::Kind::json);
  EXPECT_EQ(call("undo").kind, Answer::Kind::json);  // the project too
  bar = Json::parse(call("sidebar").body);
  EXPECT_EQ(bar["undo"], "Add area \"Work\"");
  EXPECT_EQ(bar["undo_id"], second);
  EXPECT_EQ(bar["home"], nullptr);
  EXPECT_EQ(call("redo"), ok_json(R"("Add project \"P\"")"));
  bar = Json::parse(call("sidebar").body);
  EXPECT_EQ(bar["undo"], "Add project \"P\"");
  (void)first;
}

// The sidebar may give its last answer again while nothing was written; after
// any kind of write it must equal a sidebar read afresh on a new connection.
TEST_F(Commands, SidebarAfterEveryKindOfWriteIsWhatAFreshReadGives) {
  std::string db = dir.file("kiv.db");
  // Opens a second store and calls sidebar on it directly, so it has no earlier answer to give
  // again. On failure it returns an empty string, which fails the comparison. It uses EXPECT
  // because ASSERT needs a function returning void.
  auto fresh_sidebar = [&] {
    auto other = Store::open(db);
    EXPECT_TRUE(other) << other.error().full();
    AppState fresh(std::move(*other));
    auto bar = kiv_desktop_lib::sidebar(fresh);
    EXPECT_TRUE(bar) << bar.error();
    return bar ? kiv_core::compact(Json(*bar)) : std::string();
  };
  // Plain SQL on a connection of its own goes round the app's store and its transactions, as
  // another program's write would.
  auto other_sql = [&](const std::string& sql) {
    auto conn = kiv_core::sql::Connection::open(db, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn) << conn.error().full();
    ASSERT_TRUE(conn->exec(sql));
  };
  std::string task = add_task("first");
  // The order matters: the undo takes back the completion and the redo restores it, so a write
  // placed between them would change what they act on.
  struct Case {
    std::string what;
    std::function<void()> write;
  } cases[] = {
      {"a command", [&] { json("capture", {{"title", "second"}, {"placement", Json::object()}}); }},
      {"a commit on the app's connection", [&] { add_task("third"); }},
      {"a completion", [&] { json("complete", {{"id", task}}); }},
      {"an undo", [&] { json("undo"); }},
      {"a redo", [&] { json("redo"); }},
      {"another connection's commit", [&] { other_sql("UPDATE tasks SET list = 'next'"); }},
      {"another connection's Home layout",
       [&] {
         other_sql("INSERT INTO settings (id, value, created_at, deleted) "
                   "VALUES ('home', '[\"inbox\"]', '', 0)");
       }},
      {"another store's action", [&] {
         auto other = Store::open(db);
         ASSERT_TRUE(other);
         auto txn = other->begin("Add \"elsewhere\"");
         ASSERT_TRUE(txn);
         ASSERT_TRUE(txn->create(Entity::task, {{"title", "elsewhere"}}));
         ASSERT_TRUE(txn->commit());
       }},
  };
  for (const Case& c : cases) {
    std::string before = call("sidebar").body;
    EXPECT_EQ(call("sidebar").body, before) << c.what;  // nothing written in between
    c.write();
    std::string after = call("sidebar").body;
    // Without this check, a case whose write left the sidebar as it was would pass even with an
    // outdated answer.
    EXPECT_NE(after, before) << c.what;
    EXPECT_EQ(after, fresh_sidebar()) << c.what;
  }
}

TEST_F(Commands, ViewCompletedAndTask) {
  std::string open_id = act("Add \"open\"", Entity::task, {{"title", "open"}});
  act("Add \"done\"", Entity::task,
      {{"title", "done"}, {"status", "done"}, {"completed_at", "2026-01-01T00:00:00Z"}});
  Json inbox = Json::parse(call("view", {{"view", {{"kind", "inbox"}}}}).body);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["id"], open_id);
  EXPECT_EQ(inbox[0].begin().key(), "id");
  Json done = Json::parse(call("completed", {{"view", {{"kind", "inbox"}}}}).body);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["title"], "done");

  Answer bad = call("view", {{"view", {{"kind", "later"}}}});
  ASSERT_EQ(bad.kind, Answer::Kind::error);
  // rfind with position 0 tests whether the text starts like this; what follows is left open.
  EXPECT_EQ(bad.body.rfind("invalid args `view` for command `view`: unknown variant `later`", 0),
            0u)
      << bad.body;
  EXPECT_EQ(call("completed", Json::object()),
            error_text("invalid args `view` for command `completed`: command completed missing "
                       "required key view"));

  Json detail = Json::parse(call("task", {{"id", open_id}}).body);
  EXPECT_EQ(detail["row"]["title"], "open");
  EXPECT_EQ(detail["attachments"], Json::array());
  EXPECT_EQ(call("task", {{"id", "nope"}}), error_text("task nope does not exist"));
}

// A project, area or context view of an item that is gone fails with a text
// saying so (the page falls back to the Inbox); undo brings the view back,
// redo takes it away again.
TEST_F(Commands, ViewOfAGoneItemSaysSo) {
  struct Case {
    std::string kind;
    std::string create;
    Json args;
    std::string gone;
  };
  for (const Case& c : std::vector<Case>{
           {"project", "create_project", {{"title", "Garden"}}, "This project no longer exists"},
           {"area", "create_area", {{"title", "Home"}}, "This area no longer exists"},
           {"context", "create_context", {{"name", "@phone"}}, "This context no longer exists"},
       }) {
    SCOPED_TRACE(c.kind);
    std::string id = json(c.create, c.args).get<std::string>();
    std::string task = json("capture", {{"title", "Inside"}, {"placement", {{c.kind + "_id", id}}}})
                           .get<std::string>();
    Json v = {{"view", {{"kind", c.kind}, {"id", id}}}};
    Json rows = json("view", v);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], task);
    EXPECT_EQ(json("completed", v), Json::array());

    ASSERT_EQ(call("delete_item", {{"kind", c.kind}, {"id", id}}), Answer::null());
    EXPECT_EQ(call("view", v), error_text(c.gone));
    EXPECT_EQ(call("completed", v), error_text(c.gone));
    ASSERT_EQ(call("undo").kind, Answer::Kind::json);
    EXPECT_EQ(json("view", v).size(), 1u);
    ASSERT_EQ(call("redo").kind, Answer::Kind::json);
    EXPECT_EQ(call("view", v), error_text(c.gone));

    // An id that never existed gives the same text as a deleted one, so the caller need not tell
    // them apart.
    Json unknown = {{"view", {{"kind", c.kind}, {"id", "no-such-id"}}}};
    EXPECT_EQ(call("view", unknown), error_text(c.gone));
  }
}

TEST_F(Commands, FinishedProjectsNewestFirstThenWithoutTime) {
  auto project = [&](const std::string& title, const std::string& status, Json completed,
                     double sort) {
    return act("Add project", Entity::project,
               {{"title", title}, {"status", status}, {"completed_at", completed}, {"sort", sort}});
  };
  // Six projects, four expected: active and someday are not finished, while dropped counts as
  // finished. The two from March lead, and as their times are equal the lower sort decides, 3
  // before 4. The one without a time comes last although its sort of 0 is the lowest.
  project("active", "active", nullptr, 1);
  project("no time", "done", nullptr, 0);
  project("old", "dropped", "2026-01-01T00:00:00Z", 5);
  project("tie b", "done", "2026-03-01T00:00:00Z", 3);
  project("tie a", "done", "2026-03-01T00:00:00Z", 4);
  project("someday", "someday", nullptr, 2);
  Json list = Json::parse(call("finished_projects").body);
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"tie b", "tie a", "old", "no time"}));
}

TEST_F(Commands, NoteSlowWritesThePageNote) {
  EXPECT_EQ(call("note_slow", {{"what", "list took 900 ms"}}), ok_json("null"));
  // The page's text is logged unchanged behind the word window, in the same slow.log that slow
  // commands go to.
  std::string log = kiv_test::read_file(dir.file("slow.log"));
  EXPECT_NE(log.find(" window: list took 900 ms\n"), std::string::npos) << log;
}

}  // namespace
