// The Microsoft To Do commands through the dispatcher, against a real store
// and a fake Microsoft on loopback.
#include "desktop/commands/mstodo.hpp"

#include <gtest/gtest.h>

#include "desktop/commands/commands.hpp"
#include "tests/support/desktop_app.hpp"
#include "tests/support/fake_microsoft.hpp"
#include "tests/support/support.hpp"

namespace {

using kiv_core::Json;
using kiv_core::store::Store;
using kiv_desktop_lib::Answer;
using kiv_desktop_lib::AppState;
using kiv_desktop_lib::Dispatcher;
using kiv_desktop_lib::MsTodo;
using kiv_test::FakeBrowser;
using kiv_test::FakeMicrosoft;

const std::filesystem::path kExport = std::filesystem::path(KIV_SOURCE_DIR) / "tests/fixtures/mstodo_export";

Answer ok_json(const std::string& text) { return Answer{Answer::Kind::json, text}; }

// Fixture that puts the commands under test in front of a fake Microsoft serving the export
// folder. The base SetUp runs first, because the state is registered with what it prepares.
class MsTodoCommands : public kiv_test::DesktopApp {
 protected:
  void SetUp() override {
    DesktopApp::SetUp();
    mstodo = std::make_shared<MsTodo>();
    // The fixture keeps its own pointer to the state it registers, so a test can swap microsoft or
    // open_url later and the next command uses the new value.
    mstodo->microsoft = ms.microsoft();
    // The lock allows the command to report from another thread. The tests read the vector without
    // it, but not until connect() has returned.
    mstodo->progress = [this](const std::string& text) {
      std::lock_guard lock(progress_mutex);
      progress.push_back(text);
    };
    states.manage(mstodo);
  }

  // mstodo_connect with a browser that follows Microsoft's redirect.
  Answer connect() {
    // Each call installs the opener of a fresh browser before the command starts, since the
    // command opens the address while it runs. finish() follows the command because the visit
    // takes place during it.
    FakeBrowser browser;
    mstodo->open_url = browser.opener();
    Answer a = call("mstodo_connect");
    browser.finish();
    return a;
  }
  // Counts the rows not marked deleted. It takes the app's mutex because it reads the same store
  // the commands write to. A count(*) query yields one row even for an empty table, so a missing
  // row means the query failed.
  int64_t live_tasks() {
    std::lock_guard lock(app->mutex);
    auto st = app->store.conn().prepare("SELECT count(*) FROM tasks WHERE deleted = 0");
    EXPECT_TRUE(st && *st->step());
    return st->int64(0);
  }

  FakeMicrosoft ms{kExport};
  std::shared_ptr<MsTodo> mstodo;
  std::mutex progress_mutex;
  std::vector<std::string> progress;
};

// The result of importing the whole fixture with the guessed rules. The folder import and the
// online import must both give exactly this text. The preview counts 13 open tasks, but two sit in
// the skipped "Flagged email" list, which leaves 11.
const std::string kFixtureResult =
    R"({"lists":6,"tasks_open":11,"tasks_done":3,"repeating":1,"completions":1,"projects":2,"skipped_existing":0,"warnings":[]})";

TEST_F(MsTodoCommands, ImportsAnExportFolder) {
  EXPECT_EQ(call("import_mstodo", {{"dir", kExport.string()}}), ok_json(kFixtureResult));
  // The second run recognises what the first one stored: 11 open and 3 done tasks make the 14
  // skipped. The lists are still counted as 6.
  EXPECT_EQ(call("import_mstodo", {{"dir", kExport.string()}}),
            ok_json(R"({"lists":6,"tasks_open":0,"tasks_done":0,"repeating":0,"completions":0,"projects":0,"skipped_existing":14,"warnings":[]})"));
  // One undo takes back the whole first import. The repeated import added nothing and left no step
  // of its own in the way, or the next import would not report the full counts again.
  EXPECT_EQ(call("undo"), ok_json(R"("Import from Microsoft To Do")"));
  EXPECT_EQ(call("import_mstodo", {{"dir", kExport.string()}}), ok_json(kFixtureResult));

  const std::string missing = dir.file("no-such-folder");
  EXPECT_EQ(call("import_mstodo", {{"dir", missing}}), Answer::error("reading " + missing));
  EXPECT_EQ(call("import_mstodo"),
            Answer::error("invalid args `dir` for command `import_mstodo`: command import_mstodo missing required key dir"));
}

// Follows the lists through their life: nothing to import before a connect, a preview with guessed
// rules, rejected rules, then an import that uses the lists up.
TEST_F(MsTodoCommands, ConnectPreviewsTheListsThenImportTakesThem) {
  EXPECT_EQ(call("mstodo_import", {{"rules", Json::object()}}), Answer::error("Nothing to import: sign in again."));

  // Each list comes back in account order with its counts and a rule guessed for it. The user's
  // answer may replace a rule by list name.
  EXPECT_EQ(connect(),
            ok_json(R"([{"name":"Tasks","open":2,"done":1,"rule":{"as":"inbox"}},)"
                 R"({"name":"Work","open":3,"done":1,"rule":{"as":"area","name":null,"someday":false}},)"
                 R"({"name":"Waiting for","open":2,"done":0,"rule":{"as":"waiting"}},)"
                 R"({"name":"Flagged email","open":2,"done":0,"rule":{"as":"skip"}},)"
                 R"({"name":"Projects","open":1,"done":1,"rule":{"as":"projects"}},)"
                 R"({"name":"Groceries","open":3,"done":0,"rule":{"as":"context","name":"@shopping"}}])"));
  EXPECT_EQ(progress, (std::vector<std::string>{"Signed in. Reading your lists...", "Reading list 1 of 6: Tasks",
                                                "Reading list 2 of 6: Work", "Reading list 3 of 6: Waiting for",
                                                "Reading list 4 of 6: Flagged email", "Reading list 5 of 6: Projects",
                                                "Reading list 6 of 6: Groceries"}));

  // Rules that cannot be read leave the lists in place.
  EXPECT_EQ(call("mstodo_import", {{"rules", Json::array()}}),
            Answer::error("invalid args `rules` for command `mstodo_import`: invalid type: sequence, expected a map"));
  // A context rule must carry a name, while the skip and inbox rules in the next call carry none.
  EXPECT_EQ(call("mstodo_import", {{"rules", {{"Work", {{"as", "context"}}}}}}),
            Answer::error("invalid args `rules` for command `mstodo_import`: missing field `name`"));

  // Work left out by the user's rule; a rule for a list that is not there
  // is ignored; the other lists keep their guessed rules.
  EXPECT_EQ(call("mstodo_import", {{"rules", {{"Work", {{"as", "skip"}}}, {"Elsewhere", {{"as", "inbox"}}}}}}),
            ok_json(R"({"lists":6,"tasks_open":8,"tasks_done":3,"repeating":0,"completions":0,"projects":2,"skipped_existing":0,"warnings":[]})"));
  // The 8 open and 3 done tasks just imported. Leaving out Work takes its three open tasks off the
  // 11, and the repeating task and its completion go with it.
  EXPECT_EQ(live_tasks(), 11);
  // A successful import consumes the fetched lists, so a second one needs a new sign-in.
  EXPECT_EQ(call("mstodo_import", {{"rules", Json::object()}}), Answer::error("Nothing to import: sign in again."));
}

// Fails a connect at two stages, first at sign-in and then at the first Graph read. Neither may
// replace the lists an earlier connect fetched.
TEST_F(MsTodoCommands, ConnectFailuresKeepWhatWasFetchedBefore) {
  ASSERT_TRUE(connect().ok());
  ms.set_authorize(FakeMicrosoft::Authorize::deny);
  EXPECT_EQ(connect(), Answer::error("Microsoft sign-in did not complete: The user has denied access."));
  ms.set_authorize(FakeMicrosoft::Authorize::grant);
  // Sign-in succeeds this time and the read of the lists is refused once. The fault carries no
  // message, so the error ends after the colon.
  ms.add_fault("/v1.0/me/todo/lists", 403, 1);
  EXPECT_EQ(connect(), Answer::error("Microsoft answered 403: "));
  // The lists of the first connect are still there to import.
  EXPECT_EQ(call("mstodo_import", {{"rules", Json::object()}}), ok_json(kFixtureResult));
}

TEST_F(MsTodoCommands, ARepeatingNextPageAnswersTheErrorAndKeepsNothing) {
  // Limits the repeating link to addresses with "/tasks", so the pages of lists still arrive and
  // the failure falls on the first list's tasks.
  ms.set_next_link(FakeMicrosoft::NextLink::itself, "/tasks");
  EXPECT_EQ(connect(), Answer::error("Microsoft To Do sent a page it had already sent"));
  EXPECT_EQ(progress, (std::vector<std::string>{"Signed in. Reading your lists...", "Reading list 1 of 6: Tasks"}));
  // A fetch that breaks off part way hands over nothing, not even the names of the six lists
  // already read.
  EXPECT_EQ(call("mstodo_import", {{"rules", Json::object()}}), Answer::error("Nothing to import: sign in again."));
  EXPECT_EQ(live_tasks(), 0);

  // The same account read again once its pages stop repeating.
  ms.set_next_link(FakeMicrosoft::NextLink::onward);
  Answer again = connect();
  ASSERT_TRUE(again.ok()) << again.body;
  EXPECT_EQ(Json::parse(again.body).size(), 6u);
}

TEST_F(MsTodoCommands, PreviewCountsOnlyTheExactStatusAsDone) {
  // "Completed" with a capital, another status and a missing status all count as open, which gives
  // 3 open and 1 done.
  ms.set_tasks("AAMkList-tasks", {Json::parse(R"({"id":"1","status":"completed"})"),
                                  Json::parse(R"({"id":"2","status":"Completed"})"),
                                  Json::parse(R"({"id":"3","status":"inProgress"})"),
                                  Json::parse(R"({"id":"4"})")});
  Answer a = connect();
  ASSERT_TRUE(a.ok()) << a.body;
  EXPECT_EQ(Json::parse(a.body)[0].dump(), R"({"name":"Tasks","open":3,"done":1,"rule":{"as":"inbox"}})");
}

// An account with no lists connects without an error, yet an empty fetch counts as nothing to
// import.
TEST_F(MsTodoCommands, AnAccountWithoutListsLeavesNothingToImport) {
  kiv_test::TempDir empty;
  FakeMicrosoft none(empty.path());
  mstodo->microsoft = none.microsoft();
  FakeBrowser browser;
  mstodo->open_url = browser.opener();
  EXPECT_EQ(call("mstodo_connect"), ok_json("[]"));
  browser.finish();
  EXPECT_EQ(call("mstodo_import", {{"rules", Json::object()}}), Answer::error("Nothing to import: sign in again."));
}

}  // namespace
