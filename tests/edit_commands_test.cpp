/*
 * Sends editing commands by name with JSON arguments and checks both the answer and what the
 * database holds afterwards. Writes go through call, which gives the whole Answer, or id_of, which
 * wants a new id back; reads go through json, list and SQL counts. The number of rows in txns
 * shows whether a command recorded anything, so several tests take it before a refused or empty
 * call and compare it after. Steps within a test build on each other, so their order matters.
 */
#include "desktop/commands/edit.hpp"

#include <gtest/gtest.h>

#include "tests/support/desktop_app.hpp"

using namespace std::chrono_literals;
using kiv_core::Json;
using kiv_desktop_lib::Answer;

namespace {

// GoogleTest builds a new fixture object for each TEST_F, and the tests count on starting from an
// empty database: exact totals such as five txns or one task hold only then.
class Editing : public kiv_test::DesktopApp {
 protected:
  // The id a command answered as a JSON string.
  std::string id_of(const std::string& name, Json args) {
    Json j = json(name, std::move(args));
    // An ASSERT can't be used in a function that returns a value, so a wrong answer is reported
    // here and the test goes on with an empty id. Later failures in the same test may only follow
    // from this one.
    EXPECT_TRUE(j.is_string()) << name << ": " << j;
    return j.is_string() ? j.get<std::string>() : "";
  }
  // A capture adds one row; a refused command, or one that changes nothing, adds none.
  int64_t txns() { return count("SELECT count(*) FROM txns"); }
  Json list(const std::string& kind, const std::string& id = "") {
    Json v = {{"kind", kind}};
    // The id goes in only when given, so a plain view such as next is asked for as {"kind":"next"}
    // with no id key at all.
    if (!id.empty()) v["id"] = id;
    return json("view", {{"view", v}});
  }
  // Keeps the order of the rows, so comparing the result checks sorting as well as membership.
  std::vector<std::string> titles(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["title"]);
    return out;
  }
};

TEST_F(Editing, CapturePlacements) {
  // A missing placement, a null one and an empty object all mean the inbox. Planning a task for
  // today without naming a list puts it in next, and a named list is used as given.
  struct Case {
    Json args;
    std::string list;
  } cases[] = {
      {{{"title", "plain"}}, "inbox"},
      {{{"title", "null"}, {"placement", nullptr}}, "inbox"},
      {{{"title", "empty"}, {"placement", Json::object()}}, "inbox"},
      {{{"title", "today"}, {"placement", {{"my_day", kiv_desktop_lib::today()}}}}, "next"},
      {{{"title", "waiting"}, {"placement", {{"list", "waiting"}}}}, "waiting"},
  };
  for (const auto& c : cases) {
    std::string id = id_of("capture", c.args);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(json("task", {{"id", id}})["row"]["list"], c.list) << c.args;
  }
  // A title of spaces only is refused like an empty one.
  EXPECT_EQ(call("capture", {{"title", "   "}}), Answer::error("empty title"));
  EXPECT_EQ(call("capture", {{"title", "x"}, {"placement", {{"list", "later"}}}}),
            Answer::error("unknown list later"));
  EXPECT_EQ(call("capture", {{"placement", Json::object()}}),
            Answer::error("invalid args `title` for command `capture`: command capture missing "
                          "required key title"));
  // rfind with position 0 can match only at the very start, so a result of 0 means the body begins
  // with this text. The rest of the message is left unchecked.
  EXPECT_EQ(call("capture", {{"title", "x"}, {"placement", "inbox"}}).body.rfind(
                "invalid args `placement` for command `capture`: invalid type: string \"inbox\"", 0),
            0u);
  // The five captures in the table recorded one txn each, and the four refused ones after it
  // recorded none.
  EXPECT_EQ(txns(), 5);
}

TEST_F(Editing, CaptureRetriedOnABusyDatabaseCreatesOneTask) {
  // The lock is held for 1.5 seconds from another thread of control, so the capture below starts
  // against a busy database and must outlast the wait to answer an id.
  auto holder = hold_write_lock(1500ms);
  std::string id = id_of("capture", {{"title", "Call Ann"}, {"placement", {{"list", "next"}}}});
  holder->join();
  // However many attempts it took, one task may exist; a retry after a half-kept attempt would
  // show up as a second row.
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 1);
  EXPECT_EQ(json("task", {{"id", id}})["row"]["list"], "next");
  // One wake is pending for the one write, not one for each attempt.
  EXPECT_EQ(wake->pending(), 1u);
  EXPECT_EQ(kiv_desktop_lib::SEEN_SEQ.load(), 1);
  // The long wait must leave a trace in slow.log. Only the fixed words are matched, as the line
  // number after them shifts with the source.
  std::string log = kiv_test::read_file(dir.file("slow.log"));
  EXPECT_NE(log.find("command at line "), std::string::npos) << log;
}

TEST_F(Editing, TaskEditsAnswerNullAndUndoAsOneStep) {
  std::string id = id_of("capture", {{"title", "Pay rent"}});
  EXPECT_EQ(call("update_task", {{"id", id}, {"changes", {{"title", "Pay the rent"}}}}),
            Answer::null());
  EXPECT_EQ(call("complete", {{"id", id}}), Answer::null());
  EXPECT_EQ(json("task", {{"id", id}})["row"]["status"], "done");
  EXPECT_EQ(call("reopen", {{"id", id}}), Answer::null());
  EXPECT_EQ(call("move_task", {{"id", id}, {"target", {{"kind", "someday"}}}}), Answer::null());
  EXPECT_EQ(titles(list("someday")), std::vector<std::string>{"Pay the rent"});
  // Undo reverses just the latest action, the move, and answers its label. The label quotes the
  // title as update_task left it, not as it was captured.
  EXPECT_EQ(json("undo"), "Move \"Pay the rent\" to Someday/Maybe");
  // Refusals come in two forms. A well-formed map with an unknown field is answered in terms of
  // the task field, while an argument of the wrong JSON type, as in the next call, is answered as
  // invalid args for the command.
  EXPECT_EQ(call("update_task", {{"id", id}, {"changes", {{"colour", "red"}}}}),
            Answer::error("task field colour is not editable"));
  EXPECT_EQ(call("update_task", {{"id", id}, {"changes", "title"}}),
            Answer::error("invalid args `changes` for command `update_task`: invalid type: "
                          "string \"title\", expected a map"));
  EXPECT_EQ(call("complete", {{"id", 5}}),
            Answer::error("invalid args `id` for command `complete`: invalid type: integer `5`, "
                          "expected a string"));
  // Only the kind is compared here, so the wording for an unknown target is free to change.
  EXPECT_EQ(call("move_task", {{"id", id}, {"target", {{"kind", "bin"}}}}).kind,
            Answer::Kind::error);
  EXPECT_EQ(call("delete_task", {{"id", id}}), Answer::null());
  // The task was captured into the inbox and its one move was undone, so it is delete_task that
  // leaves this list empty.
  EXPECT_EQ(list("inbox"), Json::array());
}

TEST_F(Editing, ContextsReorderingAndFolding) {
  std::string a = id_of("capture", {{"title", "A"}, {"placement", {{"list", "next"}}}});
  std::string b = id_of("capture", {{"title", "B"}, {"placement", {{"list", "next"}}}});
  std::string ctx = id_of("create_context", {{"name", "home"}});
  // The name was given without the sign; it reads back with a leading @.
  EXPECT_EQ(json("sidebar")["contexts"][0]["name"], "@home");
  int64_t before = txns();
  EXPECT_EQ(call("set_context", {{"taskId", a}, {"contextId", ctx}, {"on", false}}),
            Answer::null());
  EXPECT_EQ(txns(), before);  // nothing to take off, no action recorded
  // A missing on is refused and not taken as either true or false.
  EXPECT_EQ(call("set_context", {{"taskId", a}, {"contextId", ctx}}),
            Answer::error("invalid args `on` for command `set_context`: command set_context "
                          "missing required key on"));
  EXPECT_EQ(call("set_context", {{"taskId", a}, {"contextId", ctx}, {"on", true}}),
            Answer::null());
  EXPECT_EQ(titles(list("context", ctx)), std::vector<std::string>{"A"});

  // B goes first although A was captured first, so the order checked below can't be the order of
  // creation.
  EXPECT_EQ(call("reorder", {{"ids", {b, a}}}), Answer::null());
  EXPECT_EQ(titles(list("next")), (std::vector<std::string>{"B", "A"}));
  // An empty list of ids is accepted as nothing to do.
  EXPECT_EQ(call("reorder", {{"ids", Json::array()}}), Answer::null());
  // Puts A into today's plan first, so that reorder_today is given a task that belongs there.
  EXPECT_EQ(call("update_task", {{"id", a}, {"changes", {{"my_day", kiv_desktop_lib::today()}}}}),
            Answer::null());
  EXPECT_EQ(call("reorder_today", {{"ids", {a}}}), Answer::null());
  EXPECT_EQ(call("app_order", {{"view", {{"kind", "next"}}}}), Answer::null());

  EXPECT_EQ(call("task_into", {{"id", a}, {"target", a}}),
            Answer::error("a task can't go inside itself"));
  // Folding turns A into a step of B that keeps its title.
  EXPECT_EQ(call("task_into", {{"id", a}, {"target", b}}), Answer::null());
  Json detail = json("task", {{"id", b}});
  // This stops the test if there is no step, because the next line reads element 0.
  ASSERT_EQ(detail["steps"].size(), 1u);
  EXPECT_EQ(detail["steps"][0]["title"], "A");
}

TEST_F(Editing, Steps) {
  std::string task = id_of("capture", {{"title", "Trip"}});
  std::string s1 = id_of("add_step", {{"taskId", task}, {"title", "Pack"}});
  std::string s2 = id_of("add_step", {{"taskId", task}, {"title", "Book"}});
  int64_t before = txns();
  EXPECT_EQ(call("update_step", {{"id", s1}}), Answer::null());
  // A null title or done counts as not given: it neither clears the title nor unticks the step.
  EXPECT_EQ(call("update_step", {{"id", s1}, {"title", nullptr}, {"done", nullptr}}),
            Answer::null());
  EXPECT_EQ(txns(), before);  // neither given: nothing recorded
  EXPECT_EQ(call("update_step", {{"id", s1}, {"done", true}}), Answer::null());
  EXPECT_EQ(json("task", {{"id", task}})["steps"][0]["done"], true);
  EXPECT_EQ(call("update_step", {{"id", s1}, {"done", "yes"}}).body,
            "invalid args `done` for command `update_step`: invalid type: string \"yes\", "
            "expected a boolean");
  // The list must name all of the task's steps. s1 does belong to the task, but with s2 left out
  // the order would be incomplete, so the call is refused.
  EXPECT_EQ(call("reorder_steps", {{"taskId", task}, {"ids", {s1}}}),
            Answer::error("those are not this task's steps"));
  EXPECT_EQ(call("reorder_steps", {{"taskId", task}, {"ids", {s2, s1}}}), Answer::null());
  EXPECT_EQ(json("task", {{"id", task}})["steps"][0]["title"], "Book");
  // The step becomes a task with a new id, which is the answer; its title goes along.
  std::string new_task = id_of("step_to_task", {{"id", s2}});
  EXPECT_EQ(json("task", {{"id", new_task}})["row"]["title"], "Book");
  EXPECT_EQ(call("delete_step", {{"id", s1}}), Answer::null());
  // Only s1 was deleted, so an empty list also proves that step_to_task moved s2 out and did not
  // copy it.
  EXPECT_EQ(json("task", {{"id", task}})["steps"], Json::array());
  std::string project = id_of("task_to_project", {{"id", task}});
  EXPECT_EQ(json("project", {{"id", project}})["title"], "Trip");
}

TEST_F(Editing, AreasProjectsAndKinds) {
  std::string area = id_of("create_area", {{"title", "Work"}});
  std::string p1 = id_of("create_project", {{"title", "Launch"}, {"areaId", area}});
  // A null areaId is valid and leaves the project without an area, as the read below confirms.
  std::string p2 = id_of("create_project", {{"title", "Docs"}, {"areaId", nullptr}});
  EXPECT_EQ(json("project", {{"id", p1}})["area_id"], area);
  EXPECT_EQ(json("project", {{"id", p2}})["area_id"], nullptr);
  EXPECT_EQ(call("create_project", {{"title", " "}}), Answer::error("A project needs a name"));
  EXPECT_EQ(call("create_context", {{"name", ""}}), Answer::error("empty name"));

  EXPECT_EQ(call("update_project", {{"id", p1}, {"changes", {{"status", "someday"}}}}),
            Answer::null());
  EXPECT_EQ(call("update_project", {{"id", p1}, {"changes", {{"colour", 1}}}}),
            Answer::error("project field colour is not editable"));
  EXPECT_EQ(call("reorder_projects", {{"ids", {p2, p1}}}), Answer::null());

  EXPECT_EQ(call("rename", {{"kind", "area"}, {"id", area}, {"name", "Job"}}), Answer::null());
  EXPECT_EQ(json("sidebar")["areas"][0]["name"], "Job");
  int64_t before = txns();
  // Kinds are matched with their case, so Area is unknown where area is accepted, and the refusal
  // records nothing.
  EXPECT_EQ(call("rename", {{"kind", "Area"}, {"id", area}, {"name", "X"}}),
            Answer::error("unknown entity Area"));
  EXPECT_EQ(txns(), before);
  EXPECT_EQ(call("set_icon", {{"kind", "area"}, {"id", area}, {"icon", "💼"}}), Answer::null());
  EXPECT_EQ(json("sidebar")["areas"][0]["icon"], "💼");
  // A blank icon clears the field: it reads back as null, not as three spaces.
  EXPECT_EQ(call("set_icon", {{"kind", "area"}, {"id", area}, {"icon", "   "}}), Answer::null());
  EXPECT_EQ(json("sidebar")["areas"][0]["icon"], nullptr);
  std::string task = id_of("capture", {{"title", "T"}});
  // The icon argument is left out, yet the answer is about the kind, so a missing icon is not
  // refused as a missing key.
  EXPECT_EQ(call("set_icon", {{"kind", "task"}, {"id", task}}),
            Answer::error("task has no field icon"));

  // Folding a project answers the id of the task that now holds it.
  id_of("capture", {{"title", "Open one"}, {"placement", {{"project_id", p2}}}});
  EXPECT_EQ(call("project_into", {{"projectId", p2}, {"targetId", p2}}),
            Answer::error("a project can't go inside itself"));
  // Both keys are missing, and the message names projectId alone.
  EXPECT_EQ(call("project_into", Json::object()),
            Answer::error("invalid args `projectId` for command `project_into`: command "
                          "project_into missing required key projectId"));
  std::string holder = id_of("project_into", {{"projectId", p2}, {"targetId", p1}});
  // The task that stands in for the folded project p2 now belongs to p1.
  EXPECT_EQ(json("task", {{"id", holder}})["row"]["project_id"], p1);

  EXPECT_EQ(call("delete_item", {{"kind", "project"}, {"id", p1}}), Answer::null());
  EXPECT_EQ(json("sidebar")["projects"], Json::array());
  EXPECT_EQ(json("project", {{"id", p1}})["title"], "Launch");  // read whatever its state
  // Kinds are singular: the plural is refused like any unknown word.
  EXPECT_EQ(call("delete_item", {{"kind", "areas"}, {"id", area}}),
            Answer::error("unknown entity areas"));
}

TEST_F(Editing, DatesAndDeletedTasksAreRefusedWithoutWriting) {
  std::string id = id_of("capture", {{"title", "Pay rent"}});
  std::string gone = id_of("capture", {{"title", "Old"}});
  EXPECT_EQ(call("delete_task", {{"id", gone}}), Answer::null());
  // Taken after the deletion, so the setup's own txns are already in the count.
  int64_t before = txns();
  // The text has the right shape but February has no 30th, so this passes only if the calendar is
  // checked too.
  EXPECT_EQ(call("update_task", {{"id", id}, {"changes", {{"due", "2030-02-30"}}}}),
            Answer::error("task field due must be a date YYYY-MM-DD, not \"2030-02-30\""));
  EXPECT_EQ(call("update_task", {{"id", id}, {"changes", {{"reminder_at", "9am"}}}}),
            Answer::error("task field reminder_at must be a local date and time YYYY-MM-DDTHH:MM "
                          "or RFC 3339, not \"9am\""));
  EXPECT_EQ(call("capture", {{"title", "x"}, {"placement", {{"my_day", "tomorrow"}}}}),
            Answer::error("task field my_day must be a date YYYY-MM-DD, not \"tomorrow\""));
  EXPECT_EQ(txns(), before);
  std::string project = id_of("create_project", {{"title", "Launch"}});
  // Creating the project recorded a txn, so the count is taken again before the next refusals.
  before = txns();
  EXPECT_EQ(call("update_project", {{"id", project}, {"changes", {{"due", "soon"}}}}),
            Answer::error("project field due must be a date YYYY-MM-DD, not \"soon\""));
  EXPECT_EQ(call("update_project", {{"id", project}, {"changes", {{"status", "paused"}}}}),
            Answer::error("unknown project status paused"));
  // A deleted task is answered as one that does not exist, even for a second delete_task.
  for (const char* command : {"complete", "reopen", "delete_task"})
    EXPECT_EQ(call(command, {{"id", gone}}), Answer::error("task " + gone + " does not exist"))
        << command;
  EXPECT_EQ(call("add_step", {{"taskId", gone}, {"title", "x"}}),
            Answer::error("task " + gone + " does not exist"));
  // Reading is refused as well, unlike a deleted project, which can still be read by its id.
  EXPECT_EQ(call("task", {{"id", gone}}), Answer::error("task " + gone + " does not exist"));
  EXPECT_EQ(txns(), before);
  // The refused add_step must not leave a step hanging on a deleted task.
  EXPECT_EQ(count("SELECT count(*) FROM steps"), 0);
  // The editor's form of a reminder is taken.
  EXPECT_EQ(call("update_task", {{"id", id}, {"changes", {{"reminder_at", "2030-02-28T09:00"}}}}),
            Answer::null());
}

TEST_F(Editing, HomeLayoutIsStoredAsJsonText) {
  EXPECT_EQ(call("set_home", {{"cards", {"today"}}, {"label", "Change Home"}}), Answer::null());
  // The cards go in as a JSON array but come back as one string holding its text, so the expected
  // value is a string with brackets and quotes inside.
  EXPECT_EQ(json("sidebar")["home"], R"(["today"])");
  // The caller's label is what undo will name.
  EXPECT_EQ(json("sidebar")["undo"], "Change Home");
  EXPECT_EQ(call("set_home", {{"cards", Json::array()}, {"label", "Clear Home"}}), Answer::null());
  // No cards is stored as an empty array's text, which stays distinct from null.
  EXPECT_EQ(json("sidebar")["home"], "[]");
  // Elements are checked one by one: "a" passes, and the number after it fails the whole call.
  EXPECT_EQ(call("set_home", {{"cards", {"a", 1}}, {"label", "x"}}),
            Answer::error("invalid args `cards` for command `set_home`: invalid type: integer "
                          "`1`, expected a string"));
}

}  // namespace
