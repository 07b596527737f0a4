// The task model's records: their JSON forms, the incoming records' reading
// rules and messages, and the small shared helpers.
#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/tasks/kiv.hpp"
#include "core/store/store.hpp"
#include "tests/support/support.hpp"

using kiv_core::compact;
using kiv_core::Json;
namespace kiv = kiv_core::kiv;

namespace {

// The value read, written back compactly, or the error's text.
template <class T>
std::string read_as(const char* json) {
  // A refused input comes back as its error text and an accepted one as its compact JSON, so one
  // string column in a case table can hold both kinds of outcome.
  auto r = T::read(Json::parse(json));
  if (!r) return r.error().full();
  // The value goes through the record's own writer, so an expected text also shows what reading
  // drops: `{"kind":"area","id":"a1","extra":[1,2]}` comes back without `extra`.
  Json j = *r;
  return compact(j);
}

}  // namespace

// The whole text is compared, so a key that moves, disappears or changes its null form fails here.
// Members left unset show the defaults: null for the optional ones, false for has_notes.
TEST(Records, TaskRowWritesTwentyKeysInOrderWithNulls) {
  kiv::TaskRow r;
  r.id = "t1";
  // The quotes in the title check the escaping: each plain quote in the value becomes a backslash
  // and a quote in the text.
  r.title = "Call \"Bob\"";
  r.list = "next";
  r.status = "open";
  r.project_id = "p1";
  r.important = true;
  // The contexts are given out of alphabetical order on purpose or not, but the expected text
  // keeps them as given: the writer does not sort them.
  r.contexts = {"@phone", "@home"};
  r.steps_total = 3;
  r.steps_done = 1;
  r.created_at = "2024-01-01T10:00:00Z";
  Json j = r;
  EXPECT_EQ(compact(j),
            R"({"id":"t1","title":"Call \"Bob\"","list":"next","status":"open","area_id":null,)"
            R"("area":null,"project_id":"p1","project":null,"due":null,"defer_until":null,)"
            R"("my_day":null,"waiting_for":null,"important":true,"repeats":null,)"
            R"("contexts":["@phone","@home"],"has_notes":false,"steps_total":3,"steps_done":1,)"
            R"("completed_at":null,"created_at":"2024-01-01T10:00:00Z"})");
}

TEST(Records, SidebarAndEditorRecordsWriteEveryKey) {
  // Counts is filled by position with a different number in each member, so two members or keys
  // that trade places change the text.
  kiv::Counts c{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(compact(Json(c)),
            R"({"inbox":1,"today":2,"next":3,"waiting":4,"scheduled":5,"someday":6,"starred":7,"overdue":8})");
  // Also filled by position. An unset optional is written as null, while the empty created_at
  // stays an empty text.
  kiv::Named n{"a1", "Home", 2, std::nullopt, std::nullopt, false, "", std::nullopt, "🏠"};
  EXPECT_EQ(compact(Json(n)),
            R"({"id":"a1","name":"Home","open":2,"area_id":null,"status":null,"stalled":false,)"
            R"("created_at":"","completed_at":null,"icon":"🏠"})");
  kiv::TaskDetail d;
  d.row.id = "t1";
  d.steps.push_back({"s1", "Buy", true, "x"});
  d.history.push_back({"2024-01-02T00:00:00Z", std::nullopt});
  // Only the kind and the interval carry something; the remaining parts are empty or zero, and the
  // expected text below shows that they are then not written.
  d.recurrence = kiv_core::recur::Recurrence{kiv_core::recur::Kind::daily, 2, {}, 0, 0, {}};
  kiv::Attachment a;
  a.id = "f1";
  a.name = "a.pdf";
  a.size = 10;
  a.created_at = "c";
  d.attachments.push_back(a);
  Json j = d;
  std::vector<std::string> keys;
  // The keys are collected in iteration order and compared as a list, which pins their order as
  // well as their presence.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"row", "notes", "reminder_at", "recurrence",
                                            "context_ids", "steps", "history", "history_total",
                                            "created_at", "attachments"}));
  EXPECT_EQ(j["row"]["id"], "t1");
  EXPECT_EQ(compact(j["recurrence"]), R"({"kind":"daily","interval":2})");
  EXPECT_EQ(compact(j["steps"]), R"([{"id":"s1","title":"Buy","done":true,"created_at":"x"}])");
  EXPECT_EQ(compact(j["history"]), R"([{"completed_at":"2024-01-02T00:00:00Z","due":null}])");
  EXPECT_EQ(compact(j["attachments"]), R"([{"id":"f1","name":"a.pdf","size":10,"created_at":"c"}])");
  EXPECT_EQ(compact(j["context_ids"]), "[]");

  // With nothing set, the repeat rule is null but the attachments are an empty array and the
  // history total is 0.
  kiv::TaskDetail empty;
  Json e = empty;
  EXPECT_EQ(e["recurrence"], nullptr);
  EXPECT_EQ(compact(e["attachments"]), "[]");
  EXPECT_EQ(e["history_total"], 0);
}

// Objects may carry their keys in any order and may have unknown ones; an array must be exactly
// kind and id. Kinds without an id take a missing or null id and refuse anything else, while area,
// project, context and search insist on a text, which is kept untrimmed.
TEST(Records, ViewReading) {
  struct Case {
    const char* json;
    const char* outcome;
  } cases[] = {
      {R"({"kind":"inbox"})", R"({"kind":"inbox","id":null})"},
      {R"({"kind":"inbox","id":null})", R"({"kind":"inbox","id":null})"},
      {R"({"id":"a1","kind":"area"})", R"({"kind":"area","id":"a1"})"},
      {R"({"kind":"area","id":"a1","extra":[1,2]})", R"({"kind":"area","id":"a1"})"},
      {R"({"kind":"search","id":"  Milk "})", R"({"kind":"search","id":"  Milk "})"},
      {R"(["today",null])", R"({"kind":"today","id":null})"},
      {R"(["search","milk"])", R"({"kind":"search","id":"milk"})"},
      {R"({"kind":"inbox","id":"x"})",
       "invalid type: string \"x\", expected unit variant View::Inbox"},
      {R"({"kind":"logbook","id":3})", "invalid type: integer `3`, expected unit variant View::Logbook"},
      {R"({"kind":"area"})", "missing field `id`"},
      {R"({"kind":"project","id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"context","id":null})", "invalid type: null, expected a string"},
      {R"({"id":"a1"})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":1.5})", "invalid type: floating point `1.5`, expected string or map"},
      {R"({"kind":"Today"})",
       "unknown variant `Today`, expected one of `inbox`, `today`, `next`, `waiting`, "
       "`scheduled`, `someday`, `starred`, `logbook`, `context`, `area`, `project`, `search`"},
      {R"(["today"])", "invalid length 1, expected adjacently tagged enum View"},
      {R"([])", "invalid length 0, expected adjacently tagged enum View"},
      {R"(["today",null,1])", "invalid length 3, expected fewer elements in array"},
      {R"([true,null])", "invalid type: boolean `true`, expected variant identifier"},
      {R"("inbox")", "invalid type: string \"inbox\", expected adjacently tagged enum View"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum View"},
  };
  // The input is added to the failure text, since the outcome alone would not tell which row
  // failed. EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(read_as<kiv::View>(c.json), c.outcome) << c.json;
}

// A target is read in the same two forms as a view but knows fewer kinds: logbook, scheduled,
// starred and search are valid views, yet unknown variants here.
TEST(Records, TargetReading) {
  const std::string names =
      "expected one of `inbox`, `next`, `waiting`, `someday`, `today`, `project`, `area`, "
      "`context`";
  // The outcome owns its text because some rows append `names`; a plain pointer into such a joined
  // temporary would dangle.
  struct Case {
    const char* json;
    std::string outcome;
  } cases[] = {
      {R"({"kind":"today"})", R"({"kind":"today","id":null})"},
      {R"({"kind":"project","id":"p1"})", R"({"kind":"project","id":"p1"})"},
      {R"(["context","c1"])", R"({"kind":"context","id":"c1"})"},
      {R"({"kind":"someday","id":"x"})",
       "invalid type: string \"x\", expected unit variant Target::Someday"},
      {R"({"kind":"logbook"})", "unknown variant `logbook`, " + names},
      {R"({"kind":"scheduled"})", "unknown variant `scheduled`, " + names},
      {R"({"kind":"starred"})", "unknown variant `starred`, " + names},
      {R"({"kind":"search","id":"x"})", "unknown variant `search`, " + names},
      {R"([1])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["next"])", "invalid length 1, expected adjacently tagged enum Target"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum Target"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_as<kiv::Target>(c.json), c.outcome) << c.json;
}

// An object may leave out any member, but an array is positional and needs exactly five elements.
// Elements are read from the left, so `[null,null,null,{}]` fails on the type of its fourth
// element before its short length is noticed.
TEST(Records, PlacementReading) {
  struct Case {
    const char* json;
    const char* outcome;
  } cases[] = {
      {R"({})",
       R"({"list":null,"project_id":null,"area_id":null,"context_id":null,"my_day":null})"},
      {R"({"my_day":"2024-01-02","other":5})",
       R"({"list":null,"project_id":null,"area_id":null,"context_id":null,"my_day":"2024-01-02"})"},
      {R"([null,"p1",null,null,null])",
       R"({"list":null,"project_id":"p1","area_id":null,"context_id":null,"my_day":null})"},
      {R"({"list":5})", "invalid type: integer `5`, expected a string"},
      {R"([null,null,null,{}])", "invalid type: map, expected a string"},
      {R"([null,null,null])", "invalid length 3, expected struct Placement with 5 elements"},
      {R"([null,null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"("inbox")", "invalid type: string \"inbox\", expected struct Placement"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_as<kiv::Placement>(c.json), c.outcome) << c.json;
}

// Trimming comes first and the cut second, so surrounding blanks do not use up the forty
// characters. A cut text is 43 characters long with its three dots.
TEST(Records, ShortTrimsAndCutsAtFortyCharacters) {
  const std::string forty(40, 'x');
  EXPECT_EQ(kiv::short_("  Buy milk \t\n"), "Buy milk");
  EXPECT_EQ(kiv::short_(forty), forty);
  EXPECT_EQ(kiv::short_(forty + "y"), forty + "...");
  // Each "ä" takes two bytes in UTF-8, so 41 of them are 82 bytes and the first forty are 80. A
  // cut that counted bytes would keep only twenty characters.
  std::string umlauts;
  for (int i = 0; i < 41; ++i) umlauts += "ä";
  EXPECT_EQ(kiv::short_(umlauts), umlauts.substr(0, 80) + "...");
  // U+3000 (ideographic space) and U+00A0 are Unicode white space.
  EXPECT_EQ(kiv::short_("\u3000\u00a0Plan\u2003"), "Plan");
  EXPECT_EQ(kiv::trim(" \u200b x \u0085"), "\u200b x");  // a zero-width space is no white space
  EXPECT_EQ(kiv::trim("   "), "");
}

// A code outside the four lists, the empty one included, gives the plain word "list" and no error.
TEST(Records, ListNamesAndSortKeys) {
  EXPECT_EQ(kiv::list_name("inbox"), "Inbox");
  EXPECT_EQ(kiv::list_name("next"), "Next Actions");
  EXPECT_EQ(kiv::list_name("waiting"), "Waiting For");
  EXPECT_EQ(kiv::list_name("someday"), "Someday/Maybe");
  EXPECT_EQ(kiv::list_name("dropped"), "list");
  EXPECT_EQ(kiv::list_name(""), "list");

  // The clock counts milliseconds and the sort key seconds with a fraction: 1700000000123 becomes
  // 1700000000.123.
  kiv_core::clock::set_fixed_now_ms(1700000000123);
  EXPECT_DOUBLE_EQ(kiv::sort_now(), 1700000000.123);
  // Nothing is added to keep keys apart, so two records made in the same millisecond can hold
  // equal keys.
  EXPECT_EQ(kiv::sort_now(), kiv::sort_now());
  // The fixed time outlives this test, so it has to be released for whatever runs next in the same
  // process.
  kiv_core::clock::set_fixed_now_ms(std::nullopt);
}

// A number, an unset field and an unknown id all read as the empty text, so a caller can't tell
// them apart. Only a field name the entity does not have is an error.
TEST(Records, StrFieldReadsTextsOnly) {
  kiv_test::TempDir dir;
  auto store = kiv_core::store::Store::open(dir.file("kiv.db")).value();
  using kiv_core::store::Entity;
  auto txn = store.begin("Add").value();
  std::string id = txn.create(Entity::task, {{"title", "Milk"}, {"sort", 3}}).value();
  ASSERT_TRUE(txn.commit());
  EXPECT_EQ(kiv::str_field(store, Entity::task, id, "title").value(), "Milk");
  EXPECT_EQ(kiv::str_field(store, Entity::task, id, "sort").value(), "");
  EXPECT_EQ(kiv::str_field(store, Entity::task, id, "due").value(), "");
  EXPECT_EQ(kiv::str_field(store, Entity::task, "nope", "title").value(), "");
  EXPECT_EQ(kiv::str_field(store, Entity::task, id, "name").error().full(),
            "task has no field name");
}
