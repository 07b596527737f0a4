// The assistant server through the real executable over standard input and
// output: the command line, the database location and the JSON-RPC replies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/files/backup.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "mcp/server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/query.hpp"
#include "tests/support/support.hpp"

using kiv_core::Json;
using kiv_test::orvane_path;
using kiv_test::run_program;
using kiv_test::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Runs the server on `db` with the given input and returns its output lines.
std::vector<std::string> session(const std::string& db, const std::string& input) {
  auto o = run_program(orvane_path(), {"--mcp", "--db", db}, input);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.empty() || o.out.back() == '\n');
  return lines_of(o.out);
}

// The environment of a fresh user whose home is `home`.
std::map<std::string, std::string> home_env(const TempDir& home) {
  return {{"HOME", home.path().string()}, {"XDG_DATA_HOME", ""}};
}

fs::path app_dir(const TempDir& home) {
  return home.path() / ".local" / "share" / "com.vexum.kiv";
}

}  // namespace

TEST(McpStdio, CommandLineErrorsEndWithExitCodeOne) {
  TempDir dir;
  std::string db = dir.file("kiv.db");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool db_created;
  } cases[] = {
      {{"--mcp", "--db"}, "--db needs a value\n", false},
      {{"--mcp", "--db", db, "--http"}, "--http needs a value\n", true},
      {{"--mcp", "--db", db, "--http", "127.0.0.1:1"},
       "--http needs --token (or the environment variable ORVANE_MCP_TOKEN, set and not empty)\n",
       true},
      {{"--mcp", "--db", db, "--http", "127.0.0.1:1", "--token"}, "--token needs a value\n", true},
      {{"--mcp", "--db", db, "--http", "127.0.0.1:1", "--token", std::string(23, 't')},
       "the token must be at least 24 characters\n", true},
      {{"--mcp", "--db", dir.file("missing/kiv.db")},
       "opening " + dir.file("missing/kiv.db") + ": unable to open database file\n", false},
  };
  for (const auto& c : cases) {
    fs::remove(db);
    auto o = run_program(orvane_path(), c.args, "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(o.exit_code, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(fs::exists(db), c.db_created) << c.err;
  }
}

// Another program's database given with --db: the server stops before it
// serves anything, names the file, and leaves it exactly as it was.
TEST(McpStdio, AnotherProgramsDatabaseIsRefusedAndLeftAsItWas) {
  TempDir dir;
  std::string db = dir.file("their.db");
  {
    auto c = kiv_core::sql::Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE tasks (id INTEGER PRIMARY KEY, name TEXT, done INTEGER);"
                        "INSERT INTO tasks (name, done) VALUES ('keep me', 0);"));
  }
  const std::string before = kiv_test::read_file(db);
  auto o = run_program(orvane_path(), {"--mcp", "--db", db}, "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "opening " + db +
                       ": the file holds tables but is not an Orvane database; it was left "
                       "unchanged\n");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(kiv_test::read_file(db) == before) << "the file was changed";
  EXPECT_EQ(kiv_test::names_in(dir.path()), std::set<std::string>{"their.db"});
}

TEST(McpStdio, OptionsAnywhereFirstOccurrenceCounts) {
  TempDir dir;
  std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  std::string pong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  // "--mcp" after other options; "--db" twice; a short token without --http.
  auto o = run_program(orvane_path(),
                       {"--db", dir.file("a.db"), "--mcp", "--db", dir.file("b.db"), "--token", "abc"},
                       ping);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, pong);
  EXPECT_TRUE(fs::exists(dir.file("a.db")));
  EXPECT_FALSE(fs::exists(dir.file("b.db")));
  // Empty input: exit 0 without output.
  o = run_program(orvane_path(), {"--mcp", "--db", dir.file("a.db")}, "");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "");
  // Tokens of 24 bytes pass the length check (twelve two-byte characters
  // too); the server then fails only at the address, which has no port.
  std::string wide;
  for (int i = 0; i < 12; ++i) wide += "\xc3\xa9";
  for (const std::string& token : {wide, std::string(24, 't')}) {
    o = run_program(orvane_path(),
                    {"--mcp", "--db", dir.file("a.db"), "--http", "nohost", "--token", token});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.err, "listening on nohost: invalid socket address\n");
  }
}

TEST(McpStdio, DatabaseComesFromSettingsOrTheAppDataFolder) {
  std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  struct Case {
    std::string settings;  // "" = no file
    bool use_db;           // whether the "db" member names the database
  } cases[] = {
      {"", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"db\": \"@DB@\", \"keep_backups\": \"lots\"}", true},
      {"{\"db\": 5}", false},
      {"not json", false},
      {"[\"@DB@\"]", false},
  };
  for (const auto& c : cases) {
    TempDir home;
    std::string custom = home.file("elsewhere.db");
    if (!c.settings.empty()) {
      fs::create_directories(app_dir(home));
      std::string text = c.settings;
      if (auto p = text.find("@DB@"); p != std::string::npos) text.replace(p, 4, custom);
      kiv_test::write_file(app_dir(home) / "settings.json", text);
    }
    auto o = run_program(orvane_path(), {"--mcp"}, ping, home_env(home));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(fs::exists(custom), c.use_db) << c.settings;
    EXPECT_EQ(fs::exists(app_dir(home) / "kiv.db"), !c.use_db) << c.settings;
  }
  // No home folder at all.
  auto o = run_program(orvane_path(), {"--mcp"}, ping, {{"HOME", ""}, {"XDG_DATA_HOME", ""}});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "no home folder\n");
}

TEST(McpStdio, RepliesOneCompactLineEach) {
  TempDir dir;
  struct Case {
    std::string in, out;  // out "" = no reply
  } cases[] = {
      {"", ""},
      {"   \t ", ""},
      {"[]", ""},
      {"[{\"method\":\"x\"},{\"method\":\"y\"}]", ""},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", ""},
      {"{\"method\":\"tools/call\",\"params\":{\"name\":\"undo\"}}", ""},
      {"{", R"({"error":{"code":-32700,"message":"EOF while parsing an object at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"},
      {"x", R"({"error":{"code":-32700,"message":"expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id": 1, "method": "resources/list"})",
       R"({"error":{"code":-32601,"message":"unknown method resources/list"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id": 7})", R"({"error":{"code":-32601,"message":"unknown method "},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id": 8, "method": 5})", R"({"error":{"code":-32601,"message":"unknown method "},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id": 9, "method": "PING"})", R"({"error":{"code":-32601,"message":"unknown method PING"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"id": null, "method": "ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"method": "ping", "id": {"z": 1, "a": [2.5]}})", R"({"id":{"a":[2.5],"z":1},"jsonrpc":"2.0","result":{}})"},
      {"{\"id\":\"r\",\"method\":\"ping\"}\r", R"({"id":"r","jsonrpc":"2.0","result":{}})"},
      {R"({"id": 2, "method": "tools/call", "params": {"name": "undo"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Nothing to undo.","type":"text"}]}})"},
      {R"({"id": 3, "method": "tools/call", "params": {"name": "Overview"}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Overview failed: unknown tool 'Overview'","type":"text"}],"isError":true}})"},
      {R"({"id": 4, "method": "tools/call", "params": {}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":" failed: unknown tool ''","type":"text"}],"isError":true}})"},
      {R"({"id": 5, "method": "tools/call", "params": {"name": "undo", "arguments": [1]}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"undo failed: arguments must be an object","type":"text"}],"isError":true}})"},
  };
  // One session for all: each line stands alone, so its reply (or none)
  // takes its place among the others.
  std::string input;
  std::vector<std::string> replies;
  for (const auto& c : cases) {
    input += c.in + "\n";
    if (!c.out.empty()) replies.push_back(c.out);
  }
  EXPECT_EQ(session(dir.file("kiv.db"), input), replies);
  // Several messages: replies in order, the last line needs no line end.
  auto lines = session(dir.file("kiv.db"),
                       "{\"id\":1,\"method\":\"ping\"}\n\n{\"id\":2,\"method\":\"ping\"}");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST(McpStdio, InitializeEchoesAKnownProtocolVersion) {
  TempDir dir;
  const std::string instructions =
      "Orvane is the user's KIV task manager. Lists: inbox (unprocessed), next (next actions), "
      "waiting (waiting for someone), someday. Projects are multi-step outcomes; areas are areas "
      "of responsibility; contexts are @places/tools. 'today' is the user's Today list. Dates are "
      "YYYY-MM-DD. Every change is one Undo step in the app; call undo to take back your last "
      "change. Projects, areas and contexts can be named by name or id.";
  struct Case {
    std::string params, version;
  } cases[] = {
      {R"(, "params": {"protocolVersion": "2024-11-05"})", "2024-11-05"},
      {R"(, "params": {"protocolVersion": "2025-03-26"})", "2025-03-26"},
      {R"(, "params": {"protocolVersion": "2025-06-18"})", "2025-06-18"},
      {R"(, "params": {"protocolVersion": "2025-11-25"})", "2025-11-25"},
      {R"(, "params": {"protocolVersion": "garbage"})", "2025-06-18"},
      {R"(, "params": {"protocolVersion": ""})", "2025-06-18"},
      {R"(, "params": {"protocolVersion": "1999-01-01"})", "2025-06-18"},
      {R"(, "params": {"protocolVersion": "2025-06-18 "})", "2025-06-18"},
      {R"(, "params": {"protocolVersion": 3})", "2025-06-18"},
      {R"(, "params": {"protocolVersion": null})", "2025-06-18"},
      {R"(, "params": {})", "2025-06-18"},
      {R"(, "params": "x")", "2025-06-18"},
      {"", "2025-06-18"},
  };
  for (const auto& c : cases) {
    auto lines =
        session(dir.file("kiv.db"), R"({"id": "a", "method": "initialize")" + c.params + "}\n");
    ASSERT_EQ(lines.size(), 1u) << c.params;
    EXPECT_EQ(lines[0],
              R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")" +
                  instructions + R"(","protocolVersion":")" + c.version +
                  R"(","serverInfo":{"name":"orvane","version":"0.2.66"}}})")
        << c.params;
  }
}

TEST(McpStdio, ToolListIsTheCatalogue) {
  TempDir dir;
  auto lines = session(dir.file("kiv.db"), "{\"id\":1,\"method\":\"tools/list\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  Json reply = Json::parse(lines[0]);
  const Json& tools = reply["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "overview", "list_tasks", "get_task", "add_task", "update_task",
                       "move_task", "complete_task", "reopen_task", "delete_task", "add_step",
                       "complete_step", "list_projects", "list_areas", "list_contexts",
                       "create_project", "update_project", "create_context", "create_area",
                       "undo"}));
  for (int i : {0, 12, 13, 18}) {
    EXPECT_EQ(tools[i]["inputSchema"].dump(), R"({"properties":{},"required":[],"type":"object"})");
  }
  EXPECT_EQ(tools[3]["inputSchema"]["properties"].size(), 12u);
  EXPECT_EQ(tools[4]["inputSchema"]["properties"].size(), 11u);
  EXPECT_EQ(tools[15]["inputSchema"]["properties"]["status"].dump(), R"({"type":"string"})");
  EXPECT_EQ(tools[14]["inputSchema"]["properties"]["area"].dump(), R"({"type":"string"})");
  // Written text: members in byte order, enums and required in given order.
  EXPECT_NE(lines[0].find(
                R"J({"description":"One task with notes, steps, reminder and repeat rule.","inputSchema":{"properties":{"id":{"description":"Task id (from list_tasks)","type":"string"}},"required":["id"],"type":"object"},"name":"get_task"})J"),
            std::string::npos);
  EXPECT_NE(lines[0].find(
                R"J({"description":"Move a task to inbox/next/waiting/someday/today, or into a project/area/context (give 'name').","inputSchema":{"properties":{"id":{"description":"Task id (from list_tasks)","type":"string"},"name":{"type":"string"},"to":{"enum":["inbox","next","waiting","someday","today","project","area","context"],"type":"string"}},"required":["id","to"],"type":"object"},"name":"move_task"})J"),
            std::string::npos);
  EXPECT_NE(lines[0].find(
                R"J("inputSchema":{"properties":{"area":{"description":"Area name or id","type":"string"},"context":{"description":"Context name, e.g. @calls","type":"string"},"due":{"description":"Due date YYYY-MM-DD; empty string clears","type":"string"},"list":{"enum":["inbox","next","waiting","someday"],"type":"string"},"notes":{"type":"string"},"project":{"description":"Project name or id","type":"string"},"reminder":{"description":"Reminder in local time YYYY-MM-DDTHH:MM; empty clears","type":"string"},"starred":{"type":"boolean"},"start":{"description":"Start (tickler) date YYYY-MM-DD: hidden until then; empty clears","type":"string"},"title":{"type":"string"},"today":{"description":"On the Today list","type":"boolean"},"waiting_for":{"description":"Who it waits on; empty clears","type":"string"}},"required":["title"],"type":"object"},"name":"add_task")J"),
            std::string::npos);
}

// A line that is not UTF-8 is as unreadable as any other text that is not
// JSON; a batch is answered with the array of its replies. The server goes
// on after both.
TEST(McpStdio, InvalidUtf8IsAParseErrorAndABatchGetsOneArray) {
  TempDir dir;
  auto o = run_program(orvane_path(), {"--mcp", "--db", dir.file("kiv.db")},
                       "{\"id\":1,\"method\":\"ping\"}\n"
                       "\"\xff\"\n"
                       "{\"id\":2,\"method\":\"ping\",\"x\":\"\xc3\x28\"}\n"
                       "\xfe\xff\n"
                       "[{\"id\":3,\"method\":\"ping\"},{\"method\":\"x\"},{\"id\":4,\"method\":\"nope\"}]\n"
                       "{\"id\":5,\"method\":\"ping\"}\n");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(lines_of(o.out),
            (std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","result":{}})",
                R"({"error":{"code":-32700,"message":"invalid unicode code point at line 1 column 2"},"id":null,"jsonrpc":"2.0"})",
                R"({"error":{"code":-32700,"message":"invalid unicode code point at line 1 column 31"},"id":null,"jsonrpc":"2.0"})",
                R"({"error":{"code":-32700,"message":"expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"})",
                R"([{"id":3,"jsonrpc":"2.0","result":{}},{"error":{"code":-32601,"message":"unknown method nope"},"id":4,"jsonrpc":"2.0"}])",
                R"({"id":5,"jsonrpc":"2.0","result":{}})",
            }));
}

// Commits leave the log to the server's checkpoint thread, which ends with
// the input: the session's writes stay in the log (an open connection of
// the test keeps the closing server from folding it back) and the server
// exits at once, not at the thread's next turn a period later. The thread
// may fold the log back once a period has passed, which a busy machine can
// reach before the writes are done; a commit that checkpoints does it as
// soon as the log is 1000 pages long, within the first seconds.
TEST(McpStdio, CommitsNeverCheckpointAndTheServerEndsWithItsInput) {
  using std::chrono::steady_clock;
  TempDir dir;
  std::string db = dir.file("kiv.db");
  (void)session(db, "");
  auto watcher = kiv_core::sql::Connection::open(db, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE(watcher->exec("SELECT count(*) FROM meta"));  // now it shares the log
  const uintmax_t before = fs::file_size(db);
  const std::string notes(8000, 'n');
  auto started = steady_clock::now();
  kiv_test::Background server(orvane_path(), {"--mcp", "--db", db}, {}, /*piped=*/true);
  // How long after the start the database file was first seen changed.
  std::optional<steady_clock::duration> changed_after;
  auto look = [&] {
    if (!changed_after && fs::file_size(db) != before) changed_after = steady_clock::now() - started;
  };
  // Fewer frames than make the server's checkpoint thread run early.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(server.write(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                             R"(,"method":"tools/call","params":{"name":"add_task","arguments":{"title":"Task )" +
                             std::to_string(i) + R"(","notes":")" + notes + R"("}}})" + "\n"));
    auto answer = server.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value()) << "no answer to add_task " << i << ": " << server.err();
    ASSERT_EQ(answer->find("isError"), std::string::npos) << *answer;
    look();
  }
  auto input_ended = steady_clock::now();
  server.close_input();
  EXPECT_EQ(server.wait_exit(std::chrono::seconds(60)), std::optional<int>(0)) << server.err();
  EXPECT_LT(steady_clock::now() - input_ended, kiv_core::store::kCheckpointEvery / 2);
  look();
  EXPECT_EQ(server.err(), "");
  if (changed_after) {
    EXPECT_GE(*changed_after, kiv_core::store::kCheckpointEvery);
  }
  // Well over SQLite's own checkpoint threshold of 1000 pages.
  EXPECT_GT(fs::file_size(db + "-wal"), 4'000'000u);
}

// A session that ends folds its log back into the database file and
// removes it: the file alone holds every change, so a copy of it is the
// data, and a backup copied over it (how a person restores one) opens as
// that backup, not with the session's log replayed onto it.
TEST(McpStdio, AfterASessionTheDatabaseFileAloneHoldsItsChanges) {
  TempDir dir;
  std::string db = dir.file("kiv.db");
  auto titles = [](const std::string& file) {
    std::vector<std::string> out;
    auto reader = kiv_core::sql::Connection::open(file, SQLITE_OPEN_READONLY);
    EXPECT_TRUE(reader.has_value()) << reader.error().full();
    if (!reader) return out;
    auto st = reader->prepare("SELECT title FROM tasks WHERE deleted = 0 ORDER BY title");
    EXPECT_TRUE(st.has_value()) << reader->errmsg();
    while (st && st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  };
  {
    auto store = kiv_core::store::Store::open(db);
    ASSERT_TRUE(store) << store.error().full();
    for (std::string title : {"A1", "A2", "A3"}) {
      auto txn = store->begin("Add " + title);
      ASSERT_TRUE(txn);
      ASSERT_TRUE(txn->create(kiv_core::store::Entity::task, {{"title", title}}));
      ASSERT_TRUE(txn->commit());
    }
    ASSERT_TRUE(kiv_core::backup::write(*store, dir.file("backup.db")));
  }
  std::string input;
  for (int i = 1; i <= 3; ++i)
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"add_task","arguments":{"title":"B)" +
             std::to_string(i) + R"("}}})" + "\n";
  ASSERT_EQ(session(db, input).size(), 3u);

  EXPECT_FALSE(fs::exists(db + "-wal"));
  fs::create_directories(dir.file("copy"));
  fs::copy_file(db, dir.file("copy/kiv.db"));
  EXPECT_EQ(titles(dir.file("copy/kiv.db")),
            (std::vector<std::string>{"A1", "A2", "A3", "B1", "B2", "B3"}));

  fs::copy_file(dir.file("backup.db"), db, fs::copy_options::overwrite_existing);
  auto restored = kiv_core::store::Store::open(db);
  ASSERT_TRUE(restored) << restored.error().full();
  EXPECT_EQ(kiv_test::query_text(restored->conn(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(titles(db), (std::vector<std::string>{"A1", "A2", "A3"}));
}
