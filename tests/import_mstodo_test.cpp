// Microsoft To Do import: list rules, To Do values, the export folder and the
// import into a real store.
#include "core/mstodo/import_mstodo.hpp"

#include <gtest/gtest.h>

#include "core/store/store.hpp"
#include "tests/support/query.hpp"
#include "tests/support/support.hpp"

namespace {

using kiv_core::Json;
using kiv_core::import_mstodo::ListRule;
using kiv_core::import_mstodo::Lists;
using kiv_core::import_mstodo::Mapping;
using kiv_core::import_mstodo::Report;
using kiv_core::store::Store;
namespace im = kiv_core::import_mstodo;
namespace fs = std::filesystem;

// The path is built from the source folder given at compile time, so the tests run from any
// working directory.
const fs::path kExport = fs::path(KIV_SOURCE_DIR) / "tests/fixtures/mstodo_export";

// ---------------------------------------------------------------------------
// List rules

TEST(MsTodoRules, GuessesFromTheListName) {
  struct Case {
    std::string name;
    std::string rule;
  };
  // The cases fix both the matching and its precedence. Spaces around the name and ASCII case are
  // ignored. Some names count only as a whole: "My Day" is an inbox, "My Day list" an area;
  // "Phone" is a context, "Phone numbers" an area. Others match inside a longer name, as in
  // "Grocery errands". Where two could apply, waiting beats someday ("Waiting ideas") and someday
  // beats a context ("Ideas for errands"). Whatever matches nothing becomes a plain area, the
  // empty name included.
  const std::vector<Case> cases = {
      {"  My Day ", R"({"as":"inbox"})"},
      {"MY DAY", R"({"as":"inbox"})"},
      {"Tasks", R"({"as":"inbox"})"},
      {"untitled list", R"({"as":"inbox"})"},
      {"My Day list", R"({"as":"area","name":null,"someday":false})"},
      {"Flagged Emails", R"({"as":"skip"})"},
      {"Flagged e-mails", R"({"as":"area","name":null,"someday":false})"},
      {"Waiting on replies", R"({"as":"waiting"})"},
      {"Waiting ideas", R"({"as":"waiting"})"},
      {"Books to read", R"({"as":"area","name":null,"someday":true})"},
      {"Wishlist", R"({"as":"area","name":null,"someday":true})"},
      {"Ideas for errands", R"({"as":"area","name":null,"someday":true})"},
      {"Phone", R"({"as":"context","name":"@calls"})"},
      {"Phone numbers", R"({"as":"area","name":null,"someday":false})"},
      {"Grocery errands", R"({"as":"context","name":"@errands"})"},
      {"Shopping", R"({"as":"context","name":"@shopping"})"},
      {"Project list", R"({"as":"projects"})"},
      {"Projects 2024", R"({"as":"area","name":null,"someday":false})"},
      {"\xC3\x89RRANDS", R"({"as":"area","name":null,"someday":false})"},  // É is not E
      {"\xE2\x80\x83Inbox\xC2\xA0", R"({"as":"inbox"})"},                // Unicode spaces
      {"", R"({"as":"area","name":null,"someday":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(im::guess(c.name).to_text(), c.rule) << c.name;
}

// The rules are compared as text, not as JSON values, so a change in key order fails here even if
// the meaning stays the same.
TEST(MsTodoRules, WritesEveryVariantInItsKeyOrder) {
  EXPECT_EQ(ListRule::area("Home", true).to_text(), R"({"as":"area","name":"Home","someday":true})");
  EXPECT_EQ(ListRule::inbox().to_text(), R"({"as":"inbox"})");
  EXPECT_EQ(ListRule::waiting().to_text(), R"({"as":"waiting"})");
  EXPECT_EQ(ListRule::context("@home").to_text(), R"({"as":"context","name":"@home"})");
  EXPECT_EQ(ListRule::projects().to_text(), R"({"as":"projects"})");
  EXPECT_EQ(ListRule::skip().to_text(), R"({"as":"skip"})");
}

TEST(MsTodoRules, ReadsStrictly) {
  struct Case {
    std::string text;
    std::string want;  // the rule written back, or the error
  };
  const std::string variants = "`area`, `inbox`, `waiting`, `context`, `projects`, `skip`";
  // Strict about types, lenient about extras. An area may leave out name and someday, which become
  // null and false, and its name may be null; a context must have a name that is a string, though
  // it may be empty. Keys may come in any order, and keys the variant does not use are dropped
  // when the rule is written back. Names are kept untrimmed, and variant names are case-sensitive.
  const std::vector<Case> cases = {
      {R"({"as":"area"})", R"({"as":"area","name":null,"someday":false})"},
      {R"({"as":"area","name":null,"someday":true})", R"({"as":"area","name":null,"someday":true})"},
      {R"({"as":"area","name":"  Home "})", R"({"as":"area","name":"  Home ","someday":false})"},
      {R"({"as":"inbox","name":"x"})", R"({"as":"inbox"})"},
      {R"({"as":"context","name":""})", R"({"as":"context","name":""})"},
      {R"({"someday":false,"as":"skip","extra":[1]})", R"({"as":"skip"})"},
      {R"({"as":"context"})", "missing field `name`"},
      {R"({"name":"x"})", "missing field `as`"},
      {R"({"as":"Area"})", "unknown variant `Area`, expected one of " + variants},
      {R"({"as":"area","someday":null})", "invalid type: null, expected a boolean"},
      {R"({"as":"area","someday":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"as":"area","name":3})", "invalid type: integer `3`, expected a string"},
      {R"({"as":"context","name":null})", "invalid type: null, expected a string"},
      {R"({"as":"context","name":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"as":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("inbox")", R"(invalid type: string "inbox", expected internally tagged enum ListRule)"},
      {R"({"as":"area","name":"a","name":"b"})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto rule = ListRule::parse(c.text);
    // One column serves both outcomes: an accepted rule is written back as JSON, a refused one
    // gives its full error text.
    EXPECT_EQ(rule ? rule->to_text() : rule.error().full(), c.want) << c.text;
  }
}

TEST(MsTodoRules, MappingMatchesNamesExactlyElseGuesses) {
  // The entry for "Inbox" goes against what the guess would give, so the checks below can tell a
  // mapped rule from a guessed one.
  auto mapping = Mapping::parse(R"({"Inbox":{"as":"skip"},"Work":{"as":"area","name":"Job","someday":true}})");
  ASSERT_TRUE(mapping) << mapping.error().full();
  EXPECT_EQ(mapping->rule_for("Inbox"), ListRule::skip());
  EXPECT_EQ(mapping->rule_for("inbox"), ListRule::inbox());  // guessed
  EXPECT_EQ(mapping->rule_for("Work"), ListRule::area("Job", true));
  // The trailing space makes this a different name, so the mapped "Job" is not used and the guess
  // gives an unnamed area.
  EXPECT_EQ(mapping->rule_for("Work "), ListRule::area(std::nullopt, false));
  EXPECT_EQ(Mapping::parse(R"({"A":{"as":"context"}})").error().full(), "missing field `name`");
  // A list named twice is an error; neither entry quietly wins.
  EXPECT_EQ(Mapping::parse(R"({"A":{"as":"skip"},"A":{"as":"inbox"}})").error().full(), "duplicate field `A`");
  EXPECT_EQ(Mapping::from_json(Json::array()).error().full(), "invalid type: sequence, expected a map");
}

// ---------------------------------------------------------------------------
// To Do values and dates

Json when(const char* date_time, std::optional<const char*> zone = "UTC") {
  Json o = {{"dateTime", date_time}};
  // Without a zone the key is left out altogether, which is not the same as a null value.
  if (zone) o["timeZone"] = *zone;
  return o;
}

TEST(MsTodoValues, DueDatesMoveToTheNextDayFromNoonOn) {
  struct Case {
    Json value;
    std::optional<std::string> want;
  };
  // The first ten characters are the date, and an hour of 12 or later moves it one day on:
  // 11:59:59 stays on the 10th, 12:00:00 gives the 11th. The step follows the calendar over month,
  // year and leap day. The zone's name makes no difference. An incomplete hour ("T1") moves
  // nothing, and text that is no real date comes back cut to ten characters, as in "tomorrow a";
  // the import checks for that later. An empty, null, missing or non-text dateTime gives no date.
  const std::vector<Case> cases = {
      {when("2024-05-10T22:00:00.0000000"), "2024-05-11"},
      {when("2024-05-10T00:00:00.0000000"), "2024-05-10"},
      {when("2024-05-10T12:00:00"), "2024-05-11"},
      {when("2024-05-10T11:59:59"), "2024-05-10"},
      {when("2024-12-31T23:00:00"), "2025-01-01"},
      {when("2024-02-28T13:00:00"), "2024-02-29"},
      {when("2023-02-28T13:00:00"), "2023-03-01"},
      {when("2024-05-10T22:00:00", "W. Europe Standard Time"), "2024-05-11"},
      {when("2024-05-10"), "2024-05-10"},
      {when("2024-05-10T1"), "2024-05-10"},
      {when("2024-13-10T22:00:00"), "2024-13-10"},
      {when("tomorrow at 9pm"), "tomorrow a"},
      {when(""), std::nullopt},
      {Json{{"dateTime", nullptr}}, std::nullopt},
      {Json{{"dateTime", 20240510}}, std::nullopt},
      {Json{{"timeZone", "UTC"}}, std::nullopt},
      {Json("2024-05-10T22:00:00"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(im::date_of(c.value), c.want) << c.value.dump();
}

TEST(MsTodoValues, DateTimesKeepSecondsAndMarkUtc) {
  // The fraction of a second is cut off, and "Z" is added when the zone is UTC in any letter case.
  EXPECT_EQ(im::datetime_of(when("2024-05-10T08:30:00.0000000")), "2024-05-10T08:30:00Z");
  EXPECT_EQ(im::datetime_of(when("2024-05-10T08:30:00.0000000", "utc")), "2024-05-10T08:30:00Z");
  // Another zone is not converted: the clock time stays as it is and goes without a "Z", so it
  // does not pass for UTC.
  EXPECT_EQ(im::datetime_of(when("2024-05-10T08:30:00.0000000", "W. Europe Standard Time")),
            "2024-05-10T08:30:00");
  EXPECT_EQ(im::datetime_of(when("2024-05-10T08:30:00.0000000", std::nullopt)), "2024-05-10T08:30:00");
  // The zone has to be exactly UTC; a name that merely begins with it does not count.
  EXPECT_EQ(im::datetime_of(when("2024-05-10T08:30:00", "UTC+1")), "2024-05-10T08:30:00");
  // Text shorter than a full date and time is taken as it is and still gets the mark.
  EXPECT_EQ(im::datetime_of(when("2024-05-10")), "2024-05-10Z");
  EXPECT_EQ(im::datetime_of(when("")), std::nullopt);
}

TEST(MsTodoValues, TextsAndLists) {
  // Blank text is still text: s() does not trim. Only the empty string and values that are not
  // strings count as absent.
  EXPECT_EQ(im::s(Json("  ")), "  ");
  EXPECT_EQ(im::s(Json("")), std::nullopt);
  EXPECT_EQ(im::s(Json(3)), std::nullopt);
  // A single value is treated as a list of one, so an export may hold either an array or a lone
  // object.
  EXPECT_EQ(im::many(Json::object({{"id", "x"}})).size(), 1u);
  EXPECT_TRUE(im::many(Json::array()).empty());
  EXPECT_TRUE(im::many(Json()).empty());
  EXPECT_EQ(im::many(Json::parse("[1,2,3]")), (std::vector<Json>{1, 2, 3}));
  // Only null means nothing here; false is a value like any other.
  EXPECT_EQ(im::many(Json(false)), std::vector<Json>{Json(false)});
}

// ---------------------------------------------------------------------------
// Export folder

std::vector<std::string> names(const Lists& lists) {
  // Keeps the order of the lists, so a comparison also checks the order in which the files were
  // read.
  std::vector<std::string> out;
  for (const auto& l : lists) out.push_back(l.name);
  return out;
}

TEST(MsTodoExport, ReadsListFilesInByteOrder) {
  kiv_test::TempDir dir;
  auto put = [&](const std::string& name, const std::string& text) { kiv_test::write_file(dir.path() / name, text); };
  // The spaces around this name must survive reading. Trimming is left to the guessing of rules,
  // as a mapping matches names exactly.
  put("list_b.json", R"({"list":{"displayName":" Spaced "},"tasks":[{"id":"1"},{"id":"2"}]})");
  // Two byte order marks in a row are both skipped, and null tasks mean an empty list.
  put("list_a.json", "\xEF\xBB\xBF\xEF\xBB\xBF" R"({"list":{"displayName":"Bommed"},"tasks":null})");
  // An empty name becomes "Untitled", and the single task object becomes a list of one.
  put("list_10.json", R"({"list":{"displayName":""},"tasks":{"id":"only"}})");
  put("list_2.json", R"({"tasks":[]})");
  // Valid JSON that is not an object is no error: it gives an untitled list without tasks. The
  // file name also shows that nothing needs to stand between "list_" and ".json".
  put("list_.json", R"([1,2])");
  // The next three files must be ignored: prefix and ending are both required and case-sensitive.
  put("list_Work.JSON", R"({"list":{"displayName":"ignored"}})");
  put("List_x.json", R"({"list":{"displayName":"ignored"}})");
  put("notes.json", R"({"list":{"displayName":"ignored"}})");
  auto lists = im::read_export(dir.path());
  ASSERT_TRUE(lists) << lists.error().full();
  // Compared byte by byte, "." comes before digits and digits before letters, and "10" before "2".
  // The order is therefore list_.json, list_10, list_2, list_a, list_b, which puts the three
  // untitled lists first.
  EXPECT_EQ(names(*lists), (std::vector<std::string>{"Untitled", "Untitled", "Untitled", "Bommed", " Spaced "}));
  EXPECT_EQ((*lists)[1].tasks, std::vector<Json>{Json::parse(R"({"id":"only"})")});  // list_10
  EXPECT_TRUE((*lists)[3].tasks.empty());
  EXPECT_EQ((*lists)[4].tasks.size(), 2u);

  kiv_test::TempDir empty;
  // A folder without list files is an empty export, not a failure.
  EXPECT_TRUE(im::read_export(empty.path())->empty());
}

TEST(MsTodoExport, FailuresNameWhatFailed) {
  kiv_test::TempDir dir;
  auto missing = im::read_export(dir.path() / "nope");
  ASSERT_FALSE(missing);
  // top() is the outermost message alone; full() adds the causes beneath it, joined by colons.
  EXPECT_EQ(missing.error().top(), "reading " + (dir.path() / "nope").string());
  EXPECT_EQ(missing.error().full(), "reading " + (dir.path() / "nope").string() + ": No such file or directory");

  // list_a.json is valid and stays in the folder throughout, so each failure below shows that one
  // bad file is enough to refuse the whole export.
  kiv_test::write_file(dir.path() / "list_a.json", R"({"list":{}})");
  kiv_test::write_file(dir.path() / "list_b.json", R"({"list":)");
  auto bad = im::read_export(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().top(), "parsing " + (dir.path() / "list_b.json").string());
  // Two links: the file that failed and the parser's own message, whose wording is not checked.
  EXPECT_EQ(bad.error().chain().size(), 2u);

  // Each bad file is removed before the next is added, since reading stops at the first failure
  // and would otherwise name the old one.
  fs::remove(dir.path() / "list_b.json");
  // The byte FF cannot occur in UTF-8. It is reported as a failure to read, before any parsing.
  kiv_test::write_file(dir.path() / "list_c.json", "{\"list\":{\"displayName\":\"\xFF\"}}");
  EXPECT_EQ(im::read_export(dir.path()).error().full(),
            "reading " + (dir.path() / "list_c.json").string() + ": stream did not contain valid UTF-8");

  fs::remove(dir.path() / "list_c.json");
  // A folder whose name fits the pattern is not passed over but reported.
  fs::create_directory(dir.path() / "list_x.json");
  EXPECT_EQ(im::read_export(dir.path()).error().full(),
            "reading " + (dir.path() / "list_x.json").string() + ": Is a directory");
}

// ---------------------------------------------------------------------------
// The import

struct Db {
  // Declared before the store on purpose: the store opens a file in this folder, and members are
  // destroyed in reverse order, so the database is closed before the folder goes.
  kiv_test::TempDir dir;
  Store store = std::move(*Store::open(dir.file("kiv.db")));

  int64_t count(const std::string& sql) { return kiv_test::query_int(store.conn(), sql); }
  // Returns the first column of the first row and expects that there is one. SQL NULL comes back
  // as the word NULL, so it can be compared like other text.
  std::string text(const std::string& sql) {
    auto st = store.conn().prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->is_null(0) ? "NULL" : st->text(0);
  }
  // The first column of all rows, in the order of the query; queries that need a fixed order must
  // say ORDER BY.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto st = store.conn().prepare(sql);
    EXPECT_TRUE(st) << sql;
    while (*st->step()) out.push_back(st->is_null(0) ? "NULL" : st->text(0));
    return out;
  }
  // Leaves out rows marked as deleted, which a plain count of the table would include.
  int64_t live_tasks() { return count("SELECT count(*) FROM tasks WHERE deleted = 0"); }
};

// The counters of a report as one comparable text.
std::string counters(const Report& r) {
  // With all counters in one string, a single comparison checks them together and a failure shows
  // the complete set.
  return "lists " + std::to_string(r.lists) + ", areas " + std::to_string(r.areas) + ", contexts " +
         std::to_string(r.contexts) + ", projects " + std::to_string(r.projects) + ", open " +
         std::to_string(r.tasks_open) + ", done " + std::to_string(r.tasks_done) + ", repeating " +
         std::to_string(r.repeating) + ", completions " + std::to_string(r.completions) + ", steps " +
         std::to_string(r.steps) + ", skipped " + std::to_string(r.skipped_existing);
}

// The skipped list is among the 6. Open and done add up to 14 tasks: 3 in the Inbox, 3 in Work, 2
// waiting, 3 inside projects and 3 for shopping. The 2 projects are counted on their own and not
// among these.
const std::string kFirstImport =
    "lists 6, areas 1, contexts 1, projects 2, open 11, done 3, repeating 1, completions 1, steps 3, skipped 0";

TEST(MsTodoImport, ImportsTheSampleExportPlacedByGuessedRules) {
  Db db;
  // An empty mapping leaves the rule of each list to the guess from its name.
  auto report = im::import_dir(db.store, kExport, Mapping{});
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(counters(*report), kFirstImport);
  EXPECT_TRUE(report->warnings.empty());
  ASSERT_TRUE(report->txn);
  EXPECT_EQ(db.text("SELECT label FROM txns WHERE id = '" + *report->txn + "'"), "Import from Microsoft To Do");
  // The whole import is one transaction, so a single undo takes all of it back.
  EXPECT_EQ(db.count("SELECT count(*) FROM txns"), 1);

  // Inbox-like list: into the Inbox, texts trimmed, dates converted.
  EXPECT_EQ(db.column("SELECT title || '|' || status || '|' || sort || '|' || notes FROM tasks "
                      "WHERE list = 'inbox' ORDER BY sort"),
            (std::vector<std::string>{"Call the bank about the card|open|1.0|Ask for the new PIN",
                                      "Return library books|done|2.0|", "Renew passport|open|3.0|"}));
  EXPECT_EQ(db.text("SELECT completed_at FROM tasks WHERE title = 'Return library books'"), "2024-04-20T00:00:00Z");
  // The reminder is cut to whole seconds, while the creation time is kept as the export wrote it,
  // with all seven decimals.
  EXPECT_EQ(db.text("SELECT important || ' ' || due || ' ' || reminder_at || ' ' || created_at FROM tasks "
                    "WHERE title = 'Renew passport'"),
            "1 2024-06-10 2024-06-09T08:30:00Z 2024-04-01T09:00:00.0000000Z");

  // Work: an area named like the list; checklist items as steps.
  const std::string work = db.text("SELECT id FROM areas WHERE title = 'Work'");
  // The repeating task comes last, because the plain tasks of a list are placed before the
  // repeating ones.
  EXPECT_EQ(db.column("SELECT title FROM tasks WHERE area_id = '" + work + "' ORDER BY sort"),
            (std::vector<std::string>{"Prepare quarterly review", "Answer Lena's mail", "Team report"}));
  // COALESCE is needed because an unfinished step has no done_at, and one NULL would swallow the
  // whole row. Steps are numbered from 0, unlike tasks.
  EXPECT_EQ(db.column("SELECT s.title || '|' || s.done || '|' || COALESCE(s.done_at, 'NULL') || '|' || s.sort "
                      "FROM steps s JOIN tasks t ON t.id = s.task_id WHERE t.title = 'Prepare quarterly review' "
                      "ORDER BY s.sort"),
            (std::vector<std::string>{"Collect numbers|1|2024-05-02T10:00:00Z|0.0", "Draft slides|0|NULL|1.0",
                                      "Book the room|0|NULL|2.0"}));

  // The weekly task: one open task due at its open occurrence, the finished
  // occurrence as its completion.
  EXPECT_EQ(db.count("SELECT count(*) FROM tasks WHERE title = 'Team report'"), 1);
  EXPECT_EQ(db.text("SELECT list || ' ' || status || ' ' || due || ' ' || recurrence FROM tasks "
                    "WHERE title = 'Team report'"),
            R"(next open 2024-05-10 {"kind":"weekly","interval":1,"daysOfWeek":["friday"]})");
  // The completion keeps the due date of its own occurrence, 3 May, while the open task has moved
  // on to 10 May. Its created_at is the time of completion, not of the import.
  EXPECT_EQ(db.text("SELECT c.completed_at || ' ' || c.due || ' ' || c.created_at FROM completions c "
                    "JOIN tasks t ON t.id = c.task_id WHERE t.title = 'Team report'"),
            "2024-05-03T16:00:00Z 2024-05-03 2024-05-03T16:00:00Z");

  // Waiting; the flagged list left out.
  EXPECT_EQ(db.count("SELECT count(*) FROM tasks WHERE list = 'waiting'"), 2);
  EXPECT_EQ(db.count("SELECT count(*) FROM tasks WHERE title IN ('RE: lunch?', 'Newsletter')"), 0);

  // Projects: each task a project, its checklist the project's tasks.
  EXPECT_EQ(db.column("SELECT title || '|' || status || '|' || notes || '|' || COALESCE(completed_at, 'NULL') "
                      "FROM projects ORDER BY sort"),
            (std::vector<std::string>{"Move to the new flat|active|Keys on the 1st|NULL",
                                      "Tax return 2023|done||2024-04-30T18:45:10Z"}));
  EXPECT_EQ(db.column("SELECT t.title || '|' || t.status || '|' || COALESCE(t.completed_at, 'NULL') FROM tasks t "
                      "JOIN projects p ON p.id = t.project_id ORDER BY p.sort, t.sort"),
            (std::vector<std::string>{"Order boxes|done|2024-04-10T12:00:00Z", "Hire a van|open|NULL",
                                      "Send forms|done|2024-04-30T18:00:00Z"}));

  // Shopping: Next Actions under @shopping.
  const std::string shopping = db.text("SELECT id FROM contexts WHERE name = '@shopping'");
  // The id of a link is the task id and the context id with a colon between them. The condition in
  // the query checks that form, since a link with another id would drop out of the result.
  EXPECT_EQ(db.column("SELECT t.title FROM task_contexts l JOIN tasks t ON t.id = l.task_id "
                      "WHERE l.context_id = '" + shopping + "' AND l.id = t.id || ':' || l.context_id "
                      "AND t.list = 'next' ORDER BY t.sort"),
            (std::vector<std::string>{"Milk", "Bread", "Olive oil"}));

  // Every imported To Do task is remembered.
  EXPECT_EQ(db.count("SELECT count(*) FROM import_map WHERE source = 'mstodo'"), 14);
  EXPECT_EQ(db.count("SELECT count(*) FROM import_map WHERE entity = 'project'"), 2);
}

TEST(MsTodoImport, ASecondImportSkipsWhatIsStillThere) {
  Db db;
  ASSERT_TRUE(im::import_dir(db.store, kExport, Mapping{}));
  // Taken between the two imports, so the check below proves that the second one recorded no
  // change at all.
  const int64_t changes = db.count("SELECT count(*) FROM changes");
  auto again = im::import_dir(db.store, kExport, Mapping{});
  ASSERT_TRUE(again) << again.error().full();
  // All 14 known To Do tasks are skipped, the finished occurrence of the weekly task included. The
  // area and the context are found again, so they are not counted as new.
  EXPECT_EQ(counters(*again),
            "lists 6, areas 0, contexts 0, projects 0, open 0, done 0, repeating 0, completions 0, steps 0, skipped 14");
  // The report still holds a transaction id, although no further row was added to txns.
  EXPECT_TRUE(again->txn);
  EXPECT_EQ(db.count("SELECT count(*) FROM changes"), changes);  // nothing changed
  EXPECT_EQ(db.count("SELECT count(*) FROM txns"), 1);
}

TEST(MsTodoImport, AfterUndoImportingAgainBringsItBack) {
  Db db;
  ASSERT_TRUE(im::import_dir(db.store, kExport, Mapping{}));
  auto undone = db.store.undo();
  // Two checks: undo() itself must succeed, and there must have been something to undo. The inner
  // value is the label of the undone transaction.
  ASSERT_TRUE(undone && *undone);
  EXPECT_EQ(**undone, "Import from Microsoft To Do");
  EXPECT_EQ(db.live_tasks(), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM areas WHERE deleted = 0"), 0);
  auto again = im::import_dir(db.store, kExport, Mapping{});
  ASSERT_TRUE(again) << again.error().full();
  // The same counters as the first time, with none skipped: what the import remembers about a task
  // holds it back only while the imported item is still there.
  EXPECT_EQ(counters(*again), kFirstImport);
  EXPECT_EQ(db.live_tasks(), 14);
}

TEST(MsTodoImport, ABadFileWritesNothing) {
  Db db;
  kiv_test::TempDir dir;
  // The good files are copied along, so the empty tables below show that they were not imported
  // either.
  for (const auto& e : fs::directory_iterator(kExport)) fs::copy(e.path(), dir.path() / e.path().filename());
  kiv_test::write_file(dir.path() / "list_9_broken.json", R"({"list": {"displayName": "Broken"}, "tasks": [)");
  auto report = im::import_dir(db.store, dir.path(), Mapping{});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().top(), "parsing " + (dir.path() / "list_9_broken.json").string());
  EXPECT_EQ(db.count("SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM txns"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM import_map"), 0);
}

TEST(MsTodoImport, AStoreErrorRollsEverythingBack) {
  Db db;
  // The trigger lets the import start and stops it at the first checklist step, which needs a task
  // to belong to. The failure therefore comes in the middle of the work, not before it.
  ASSERT_TRUE(db.store.conn().exec(
      "CREATE TRIGGER no_steps BEFORE INSERT ON steps BEGIN SELECT RAISE(ABORT, 'steps are closed'); END"));
  auto report = im::import_dir(db.store, kExport, Mapping{});
  ASSERT_FALSE(report);
  // The message of the database comes through unchanged, with nothing put in front of it.
  EXPECT_EQ(report.error().full(), "steps are closed");
  EXPECT_EQ(db.count("SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM areas"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM import_map"), 0);
  // The change log is rolled back with the data, so it holds no trace of rows that do not exist.
  EXPECT_EQ(db.count("SELECT count(*) FROM changes"), 0);
}

// extra is parsed first and id and title are set afterwards, so they win over the same keys in
// extra.
Json todo(const std::string& id, const std::string& title, const std::string& extra = "{}") {
  Json t = Json::parse(extra);
  t["id"] = id;
  t["title"] = title;
  return t;
}

// A bare member without braces: the callers put it inside an object, after a comma if other
// members come first.
const char* kWeekly = R"("recurrence":{"pattern":{"type":"weekly","interval":1,"daysOfWeek":["monday"]}})";

TEST(MsTodoImport, RepeatingGroups) {
  Db db;
  // Repeating tasks with the same title in a list form one group. Case and outer spaces do not
  // matter, so "bins " belongs to "Bins". The latest completion is put first, so the result cannot
  // depend on the order of the input.
  Lists lists = {
      {"Chores",
       {
           // All finished: one done task with the latest completion.
           todo("b3", "Bins", std::string(R"({"status":"completed","completedDateTime":{"dateTime":"2024-03-03T07:00:00","timeZone":"UTC"},)") + kWeekly + "}"),
           todo("b1", "bins ", std::string(R"({"status":"completed","completedDateTime":{"dateTime":"2024-03-01T07:00:00","timeZone":"UTC"},)") + kWeekly + "}"),
           todo("b2", "Bins", std::string(R"({"status":"completed","completedDateTime":{"dateTime":"2024-03-02T07:00:00","timeZone":"UTC"},)") + kWeekly + "}"),
           // Open twice: one task, a warning for the second.
           todo("p1", "Plants", std::string(R"({"dueDateTime":{"dateTime":"2024-03-04T00:00:00"},)") + kWeekly + "}"),
           todo("p2", "Plants", std::string(R"({"dueDateTime":{"dateTime":"2024-03-11T00:00:00"},)") + kWeekly + "}"),
           // A pattern of no known kind.
           todo("h1", "Hourly", R"({"recurrence":{"pattern":{"type":"hourly"}}})"),
           todo("plain", "Plain"),
       }},
      {"Inbox", {todo("i1", "Inbox weekly", std::string("{") + kWeekly + "}")}},
      {"Projects", {todo("pr1", "Project weekly", std::string("{") + kWeekly + "}")}},
  };
  auto report = im::import_lists(db.store, lists, Mapping{});
  ASSERT_TRUE(report) << report.error().full();
  // Open are Plain, Hourly, Plants and the two weekly tasks of the other lists; done is Bins.
  // Repeating counts groups, not To Do tasks: Bins, Hourly, Plants and again those two. The
  // Projects list makes no project, as its one task repeats.
  EXPECT_EQ(counters(*report),
            "lists 3, areas 1, contexts 0, projects 0, open 5, done 1, repeating 5, completions 2, steps 0, skipped 0");
  // The warnings follow the order in which groups are handled, so Hourly comes before Plants.
  EXPECT_EQ(report->warnings,
            (std::vector<std::string>{R"("Hourly": unknown recurrence type "hourly")",
                                      "\"Plants\" in Chores is open twice in To Do; kept one"}));
  EXPECT_EQ(db.text("SELECT status || ' ' || completed_at FROM tasks WHERE title = 'Bins'"), "done 2024-03-03T07:00:00Z");
  // The latest of the three completions went to the task itself, so only the two earlier ones are
  // listed here.
  EXPECT_EQ(db.column("SELECT c.completed_at FROM completions c JOIN tasks t ON t.id = c.task_id "
                      "WHERE t.title = 'Bins' ORDER BY c.completed_at"),
            (std::vector<std::string>{"2024-03-01T07:00:00Z", "2024-03-02T07:00:00Z"}));
  EXPECT_EQ(db.text("SELECT due FROM tasks WHERE title = 'Plants'"), "2024-03-04");
  // A pattern that is not understood costs the task its recurrence but not its place: it is
  // imported and counted as repeating all the same.
  EXPECT_EQ(db.text("SELECT COALESCE(recurrence, 'NULL') FROM tasks WHERE title = 'Hourly'"), "NULL");
  // Plain tasks first (sort 1), then the groups in byte order of their keys.
  EXPECT_EQ(db.column("SELECT title || ' ' || sort FROM tasks WHERE area_id IS NOT NULL ORDER BY sort"),
            (std::vector<std::string>{"Plain 1.0", "Bins 2.0", "Hourly 3.0", "Plants 4.0"}));
  // Repeating tasks of Inbox and Projects lists land in next, as tasks.
  EXPECT_EQ(db.text("SELECT list FROM tasks WHERE title = 'Inbox weekly'"), "next");
  EXPECT_EQ(db.text("SELECT list || ' ' || COALESCE(project_id, 'NULL') FROM tasks WHERE title = 'Project weekly'"),
            "next NULL");
  // Both To Do ids point to the one task that was kept, so the second is known at the next import
  // too.
  EXPECT_EQ(db.column("SELECT source_id FROM import_map WHERE entity_id = (SELECT id FROM tasks WHERE title = 'Plants') "
                      "ORDER BY source_id"),
            (std::vector<std::string>{"p1", "p2"}));
}

TEST(MsTodoImport, ADueDateThatIsNoCalendarDayIsLeftOutWithAWarning) {
  Db db;
  // 2024 is a leap year, so 29 February exists and the 30th does not. The valid third task shows
  // that its neighbours do not affect it.
  Lists lists = {{"Chores",
                  {todo("x1", "Leap", std::string(R"({"importance":"high","dueDateTime":{"dateTime":"2024-02-30T00:00:00"},)") +
                                          kWeekly + "}"),
                   todo("x2", "Plain", R"({"dueDateTime":{"dateTime":"2023-13-01T00:00:00"}})"),
                   todo("x3", "Fine", R"({"dueDateTime":{"dateTime":"2024-02-28T13:00:00"}})")}}};
  auto report = im::import_lists(db.store, lists, Mapping{});
  ASSERT_TRUE(report) << report.error().full();
  // "Plain" is reported first although it comes second in the list, because plain tasks are
  // handled before repeating ones.
  EXPECT_EQ(report->warnings,
            (std::vector<std::string>{R"("Plain": due date 2023-13-01 is not a calendar day; left out)",
                                      R"("Leap": due date 2024-02-30 is not a calendar day; left out)"}));
  // Only the due date is dropped; importance and recurrence are kept.
  EXPECT_EQ(db.text("SELECT COALESCE(due, 'NULL') || ' ' || important || ' ' || (recurrence IS NOT NULL) "
                    "FROM tasks WHERE title = 'Leap'"),
            "NULL 1 1");
  EXPECT_EQ(db.text("SELECT COALESCE(due, 'NULL') FROM tasks WHERE title = 'Plain'"), "NULL");
  // 13:00 is past noon, so the 28th becomes the 29th. The date is checked after that step, not
  // before.
  EXPECT_EQ(db.text("SELECT due FROM tasks WHERE title = 'Fine'"), "2024-02-29");
}

TEST(MsTodoImport, ARepeatingTaskFinishedAgainSinceTheLastImport) {
  Db db;
  const std::string due1 = R"("dueDateTime":{"dateTime":"2024-03-04T00:00:00"},)";
  const std::string due2 = R"("dueDateTime":{"dateTime":"2024-03-11T00:00:00"},)";
  // After this import one open task is known, by the id w1 and due on 4 March.
  Lists first = {{"Home", {todo("w1", "Water", "{" + due1 + kWeekly + "}")}}};
  ASSERT_TRUE(im::import_lists(db.store, first, Mapping{}));
  // To Do keeps each occurrence as a task of its own. Since the first import w1 was finished, w2
  // is the next open one, and w0 is an older completion that the store has not seen yet.
  Lists second = {{"Home",
                   {todo("w1", "Water",
                         "{" + due1 + R"("status":"completed","completedDateTime":{"dateTime":"2024-03-04T09:00:00","timeZone":"UTC"},)" + kWeekly + "}"),
                    todo("w0", "Water",
                         R"({"status":"completed","completedDateTime":{"dateTime":"2024-02-26T09:00:00","timeZone":"UTC"},)" + std::string(kWeekly) + "}"),
                    todo("w2", "Water", "{" + due2 + kWeekly + "}")}}};
  auto report = im::import_lists(db.store, second, Mapping{});
  ASSERT_TRUE(report) << report.error().full();
  // w1 is known and skipped, and w0 adds a completion. w2 creates no task: it belongs to the
  // existing one and moves its due date to 11 March, which no counter shows.
  EXPECT_EQ(counters(*report),
            "lists 1, areas 0, contexts 0, projects 0, open 0, done 0, repeating 0, completions 1, steps 0, skipped 1");
  EXPECT_EQ(db.count("SELECT count(*) FROM tasks"), 1);
  EXPECT_EQ(db.text("SELECT due FROM tasks"), "2024-03-11");
  EXPECT_EQ(db.text("SELECT completed_at FROM completions"), "2024-02-26T09:00:00Z");
  // One row for each of w0, w1 and w2, all three now known to later imports.
  EXPECT_EQ(db.count("SELECT count(*) FROM import_map"), 3);
}

TEST(MsTodoImport, RulesNamesAndOddTasks) {
  Db db;
  std::string existing;
  {
    // The transaction lives in its own block, so it is gone before the import starts one on the
    // same store.
    auto txn = db.store.begin("Add area");
    existing = *txn->create(kiv_core::store::Entity::area, {{"title", "work"}});
    ASSERT_TRUE(txn->commit());
  }
  // "Work" and "WORK" both have to find the existing area "work", and the tasks in "No ids" carry
  // no id at all.
  Lists lists = {
      {"Work", {todo("a", "A")}},
      {"WORK", {}},
      {"Errands", {todo("e", "E")}},
      {"Later", {}},
      {"Skipped", {todo("s", "S")}},
      {"No ids", {Json::parse(R"({"title":"x1"})"), Json::parse(R"({"title":"x2","status":"completed"})")}},
  };
  // The context name is used as written, without an "@" being added. An entry for a list that is
  // not in the export does no harm.
  auto mapping = Mapping::parse(R"({"Errands":{"as":"context","name":"errands"},
                                    "Later":{"as":"area","name":"Someday stuff","someday":true},
                                    "Skipped":{"as":"skip"},
                                    "Not a list":{"as":"inbox"}})");
  ASSERT_TRUE(mapping);
  auto report = im::import_lists(db.store, lists, *mapping);
  ASSERT_TRUE(report) << report.error().full();
  // The two new areas are "Someday stuff" and "No ids", as "work" was there before. Open are A, E
  // and x1, and done is x2. Tasks of a skipped list do not count as skipped: that number is for
  // tasks imported earlier.
  EXPECT_EQ(counters(*report),
            "lists 6, areas 2, contexts 1, projects 0, open 3, done 1, repeating 0, completions 0, steps 0, skipped 0");
  EXPECT_EQ(db.text("SELECT area_id FROM tasks WHERE title = 'A'"), existing);
  EXPECT_EQ(db.text("SELECT name FROM contexts"), "errands");
  EXPECT_EQ(db.text("SELECT title FROM areas WHERE title <> 'work' ORDER BY title LIMIT 1"), "No ids");
  // The area is made even though its list has no tasks.
  EXPECT_EQ(db.count("SELECT count(*) FROM areas WHERE title = 'Someday stuff'"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM tasks WHERE title = 'S'"), 0);
  // x1 and x2 were both imported, but they share the empty id, and its single row points to the
  // later one.
  EXPECT_EQ(db.text("SELECT entity_id FROM import_map WHERE source_id = ''"),
            db.text("SELECT id FROM tasks WHERE title = 'x2'"));

  // Tasks without an id: one row for the empty id, so all are skipped next time.
  auto again = im::import_lists(db.store, {{"No ids", {Json::parse(R"({"title":"x3"})")}}}, Mapping{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->skipped_existing, 1u);
}

}  // namespace
