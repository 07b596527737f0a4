// The task model's records and its reading side: the twelve lists, the
// sidebar and the task detail.
#include "core/tasks/kiv.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/tasks/task_row_fields.hpp"

namespace kiv_core::kiv {

namespace {

// ---------------------------------------------------------------------------
// Reading View and Target

// The JSON reader's message for a value of the wrong type, quoted as the
// recurrence reader quotes.
std::string invalid_type(const Json& v, std::string_view expected) {
  return kiv_core::invalid_type(v, expected, Quoting::debug);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// What an adjacently tagged choice ({"kind", "id"}) needs to know of its
// kinds: their names in order and which of them carry an id.
struct TaggedKinds {
  std::string_view record;  // "View" or "Target"
  const std::string_view* names;
  size_t count;
  bool (*carries_id)(size_t kind);
};

std::string capitalised(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

Result<size_t> kind_named(const TaggedKinds& kinds, const std::string& name) {
  for (size_t k = 0; k < kinds.count; ++k)
    if (kinds.names[k] == name) return k;
  std::string expected = "one of ";
  for (size_t k = 0; k < kinds.count; ++k) {
    if (k) expected += ", ";
    expected += "`" + std::string(kinds.names[k]) + "`";
  }
  return fail("unknown variant `" + name + "`, expected " + expected);
}

// The id of a kind from its "id" value; `id` is null when the member is
// absent.
Result<std::string> kind_id(const TaggedKinds& kinds, size_t kind, const Json* id) {
  if (kinds.carries_id(kind)) {
    if (!id) return fail("missing field `id`");
    if (!id->is_string()) return fail(invalid_type(*id, "a string"));
    return id->get<std::string>();
  }
  if (id && !id->is_null())
    return fail(invalid_type(*id, "unit variant " + std::string(kinds.record) +
                                      "::" + capitalised(kinds.names[kind])));
  return std::string();
}

// Reads {"kind", "id"} or [kind, id]; returns (kind index, id).
Result<std::pair<size_t, std::string>> read_tagged(const TaggedKinds& kinds, const Json& value) {
  const std::string enum_text = "adjacently tagged enum " + std::string(kinds.record);
  if (value.is_object()) {
    auto kind_it = value.find("kind");
    if (kind_it == value.end()) return fail("missing field `kind`");
    if (!kind_it->is_string()) return fail(invalid_type(*kind_it, "string or map"));
    size_t kind = KIV_TRY(kind_named(kinds, kind_it->get<std::string>()));
    auto id_it = value.find("id");
    std::string id = KIV_TRY(kind_id(kinds, kind, id_it == value.end() ? nullptr : &*id_it));
    return std::pair{kind, std::move(id)};
  }
  if (value.is_array()) {
    if (value.empty()) return fail(invalid_length(0, enum_text));
    if (!value[0].is_string()) return fail(invalid_type(value[0], "variant identifier"));
    size_t kind = KIV_TRY(kind_named(kinds, value[0].get<std::string>()));
    if (value.size() < 2) return fail(invalid_length(1, enum_text));
    std::string id = KIV_TRY(kind_id(kinds, kind, &value[1]));
    if (value.size() > 2) return fail(invalid_length(value.size(), "fewer elements in array"));
    return std::pair{kind, std::move(id)};
  }
  return fail(invalid_type(value, enum_text));
}

constexpr std::array<std::string_view, 12> kViewNames = {
    "inbox",   "today",   "next",    "waiting", "scheduled", "someday",
    "starred", "logbook", "context", "area",    "project",   "search"};
constexpr std::array<std::string_view, 8> kTargetNames = {
    "inbox", "next", "waiting", "someday", "today", "project", "area", "context"};

const TaggedKinds kViewKinds{"View", kViewNames.data(), kViewNames.size(),
                             [](size_t k) { return k >= View::context; }};
const TaggedKinds kTargetKinds{"Target", kTargetNames.data(), kTargetNames.size(),
                               [](size_t k) { return k >= Target::project; }};

Json tagged_json(std::string_view name, bool carries_id, const std::string& id) {
  Json j = Json::object();
  j["kind"] = std::string(name);
  j["id"] = carries_id ? Json(id) : Json(nullptr);
  return j;
}


}  // namespace

// ===========================================================================
// Records

void to_json(Json& j, const TaskRow& r) {
  j = Json::object();
  for_each_field(r, [&](const char* key, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::string>>)
      j[key] = or_null(value);
    else
      j[key] = value;
  });
}

void to_json(Json& j, const Counts& c) {
  j = Json::object();
  j["inbox"] = c.inbox;
  j["today"] = c.today;
  j["next"] = c.next;
  j["waiting"] = c.waiting;
  j["scheduled"] = c.scheduled;
  j["someday"] = c.someday;
  j["starred"] = c.starred;
  j["overdue"] = c.overdue;
}

void to_json(Json& j, const Named& n) {
  j = Json::object();
  j["id"] = n.id;
  j["name"] = n.name;
  j["open"] = n.open;
  j["area_id"] = or_null(n.area_id);
  j["status"] = or_null(n.status);
  j["stalled"] = n.stalled;
  j["created_at"] = n.created_at;
  j["completed_at"] = or_null(n.completed_at);
  j["icon"] = or_null(n.icon);
}

void to_json(Json& j, const Step& s) {
  j = Json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["done"] = s.done;
  j["created_at"] = s.created_at;
}

void to_json(Json& j, const Completion& c) {
  j = Json::object();
  j["completed_at"] = or_null(c.completed_at);
  j["due"] = or_null(c.due);
}

void to_json(Json& j, const TaskDetail& d) {
  j = Json::object();
  j["row"] = d.row;
  j["notes"] = d.notes;
  j["reminder_at"] = or_null(d.reminder_at);
  j["recurrence"] = d.recurrence ? d.recurrence->json() : Json(nullptr);
  j["context_ids"] = d.context_ids;
  j["steps"] = d.steps;
  j["history"] = d.history;
  j["history_total"] = d.history_total;
  j["created_at"] = d.created_at;
  j["attachments"] = Json::array();
  for (const Attachment& a : d.attachments) j["attachments"].push_back(a);
}

std::string_view View::name() const { return kViewNames[kind]; }

Result<View> View::read(const Json& value) {
  auto [kind, id] = KIV_TRY(read_tagged(kViewKinds, value));
  return View{static_cast<View::Kind>(kind), std::move(id)};
}

std::string_view Target::name() const { return kTargetNames[kind]; }

Result<Target> Target::read(const Json& value) {
  auto [kind, id] = KIV_TRY(read_tagged(kTargetKinds, value));
  return Target{static_cast<Target::Kind>(kind), std::move(id)};
}

Result<Placement> Placement::read(const Json& value) {
  static constexpr std::array<std::string_view, 5> kMembers = {"list", "project_id", "area_id",
                                                               "context_id", "my_day"};
  Placement p;
  std::optional<std::string>* slots[5] = {&p.list, &p.project_id, &p.area_id, &p.context_id,
                                          &p.my_day};
  auto take = [](const Json& v, std::optional<std::string>& slot) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    slot = v.get<std::string>();
    return {};
  };
  if (value.is_object()) {
    for (size_t k = 0; k < kMembers.size(); ++k) {
      auto it = value.find(std::string(kMembers[k]));
      if (it != value.end()) KIV_TRY(take(*it, *slots[k]));
    }
    return p;
  }
  if (value.is_array()) {
    const size_t n = value.size();
    for (size_t k = 0; k < std::min<size_t>(n, 5); ++k) KIV_TRY(take(value[k], *slots[k]));
    if (n < 5) return fail(invalid_length(n, "struct Placement with 5 elements"));
    if (n > 5) return fail(invalid_length(n, "fewer elements in array"));
    return p;
  }
  return fail(invalid_type(value, "struct Placement"));
}

void to_json(Json& j, const View& v) {
  j = tagged_json(v.name(), v.kind >= View::context, v.id);
}

void to_json(Json& j, const Target& t) {
  j = tagged_json(t.name(), t.kind >= Target::project, t.id);
}

void to_json(Json& j, const Placement& p) {
  j = Json::object();
  j["list"] = or_null(p.list);
  j["project_id"] = or_null(p.project_id);
  j["area_id"] = or_null(p.area_id);
  j["context_id"] = or_null(p.context_id);
  j["my_day"] = or_null(p.my_day);
}

std::string trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string trim_end(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(text.substr(0, static_cast<size_t>(end)));
}

std::string short_(std::string_view title) {
  constexpr int32_t kMaxChars = 40;
  const std::string t = trim(title);
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  const int32_t len = static_cast<int32_t>(t.size());
  int32_t i = 0;
  for (int32_t n = 0; n < kMaxChars && i < len; ++n) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
  }
  if (i >= len) return t;
  return t.substr(0, i) + "...";
}

Result<std::string> str_field(Store& store, store::Entity kind, std::string_view id,
                              std::string_view field) {
  KIV_TRY(kind.check_field(field));
  Json value = KIV_TRY(store::read_field(store.conn(), kind, id, field));
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string list_name(std::string_view list) {
  if (list == "inbox") return "Inbox";
  if (list == "next") return "Next Actions";
  if (list == "waiting") return "Waiting For";
  if (list == "someday") return "Someday/Maybe";
  return "list";
}

double sort_now() { return static_cast<double>(store::now_ms()) / 1000.0; }

// ===========================================================================
// Reading: lists, sidebar, detail

namespace {

#define KIV_AREA_EXPR "(CASE WHEN p.id IS NOT NULL THEN p.area_id ELSE t.area_id END)"

// A task's live project p and effective live area a.
#define KIV_PROJECT_JOIN "LEFT JOIN projects p ON p.id = t.project_id AND p.deleted = 0"
#define KIV_AREA_JOIN "LEFT JOIN areas a ON a.id = " KIV_AREA_EXPR " AND a.deleted = 0"

// The tasks, their live project and their effective live area.
#define KIV_TASK_FROM "FROM tasks t " KIV_PROJECT_JOIN " " KIV_AREA_JOIN

// kTaskSelect's columns before its contexts (14) and after its step counts
// (from 18 on).
#define KIV_ROW_HEAD_OF(area_title)                                              \
  "t.id, t.title, t.list, t.status, " KIV_AREA_EXPR ", " area_title                \
  ", t.project_id, p.title, t.due, t.defer_until, t.my_day, t.waiting_for, "     \
  "t.important, t.recurrence, "
#define KIV_ROW_HEAD KIV_ROW_HEAD_OF("a.title")
#define KIV_ROW_TAIL "t.completed_at, t.created_at"

// Conditions the lists share.
constexpr std::string_view kOpen = "t.deleted = 0 AND t.status = 'open'";
constexpr std::string_view kDeferOk = "(t.defer_until IS NULL OR t.defer_until <= ?1)";
constexpr std::string_view kTodayCond =
    "(COALESCE(t.my_day = ?1, 0) OR COALESCE(t.due <= ?1, 0) OR COALESCE(t.defer_until <= ?1, 0))";
constexpr std::string_view kProjActive =
    "(t.project_id IS NULL OR p.status = 'active' OR p.id IS NULL)";
constexpr std::string_view kNextCond =
    "(t.list = 'next' OR (t.list = 'inbox' AND (t.project_id IS NOT NULL OR t.recurrence IS NOT "
    "NULL)))";
constexpr std::string_view kAreaExpr = KIV_AREA_EXPR;
constexpr std::string_view kHasContext =
    "EXISTS (SELECT 1 FROM task_contexts tc WHERE tc.task_id = t.id AND tc.context_id = ?2 AND "
    "tc.deleted = 0)";

// One term of a list's ORDER BY.
struct OrderTerm {
  std::string_view expr;
  bool desc = false;
};
using Order = std::vector<OrderTerm>;

const Order kByOrder = {{"t.sort"}, {"t.created_at"}};

// "ORDER BY" and the terms.
std::string order_by(const Order& order) {
  std::string out = "ORDER BY ";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out += ", ";
    out += order[i].expr;
    if (order[i].desc) out += " DESC";
  }
  return out;
}

std::string all_of(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += " AND ";
    out += p;
  }
  return out;
}

// `order` followed by the terms of `ties`.
Order with_ties(Order order, const Order& ties) {
  order.insert(order.end(), ties.begin(), ties.end());
  return order;
}

// One list: its condition, its order and limit, and the condition of the
// done tasks shown under it (empty when it has none). The lists and the
// sidebar counts are both built from this one table, so that a count is
// always its list's length.
//
// Indexes (as EXPLAIN QUERY PLAN shows them): every list of open tasks, and
// its count, reads the open tasks through tasks_list (status, and the list
// where the condition names one), so its cost follows the open tasks, not
// the done ones; project reads its tasks through tasks_project. The
// logbook and the done tasks under a list read the done ones through
// tasks_list: no index has the completion time, so the newest are picked
// from all of them. Search scans (see its entry).
struct ViewDef {
  std::string cond;
  Order order;
  int limit = 0;  // 0: no limit
  std::string done_cond;
  bool binds_id = false;
  // It keeps a few rows of many: sort the keys alone, then read those rows.
  bool keys_first = false;
  // Where the rows are read from, when not "tasks t" through the index
  // SQLite picks; then `ties` orders the rows whose keys tie as that index
  // orders them, and `plain_cond` is the condition as SQLite is given it
  // with that index (the reference, see plain_list()).
  std::string_view source = "tasks t";
  Order ties = {};
  std::string plain_cond = {};
  // A list that may be read in parts by rowid (see Helpers): `over` is
  // the part of `cond` that its index reads, whose rows' first and last
  // rowids SQLite finds in one step each; `ties` orders the rows whose keys
  // tie as that index orders them before their rowids. The index must take
  // a rowid range in each of its key values (EXPLAIN QUERY PLAN shows
  // "rowid>? AND rowid<?"). With `status`, the list reads every task of
  // that status, whatever its list, so the index has no range in rowids;
  // the parts then read KIV_LISTS alone, as long as no task of that status
  // is in another list.
  struct Split {
    std::string over;
    Order ties;
    std::string_view status = {};
  };
  std::optional<Split> split = {};

  Order sort_keys() const { return with_ties(order, ties); }
};

// The four lists. A split read of every task of one status reads each
// through tasks_list (see ViewDef::Split).
#define KIV_LISTS "t.list IN ('inbox','next','someday','waiting')"

// The live areas whose title matches the search (?2).
#define KIV_AREAS_MATCHING "(SELECT sa.id FROM areas sa WHERE sa.deleted = 0 AND sa.title LIKE ?2)"

// The ways a task matches a search through another record: its live
// project's title or that project's live area's title, its own live area's
// title when it has no live project, a live context's name, a live step's
// title. Each is `test` (a condition on the task t); `needs` finds a record
// that the part cannot match without, so when it finds none the part is
// false for every task.
struct SearchPart {
  std::string_view test, needs;
};
#define KIV_PROJECTS_MATCHING                                     \
  "(SELECT sp.id FROM projects sp WHERE sp.deleted = 0 AND " \
  "(sp.title LIKE ?2 OR sp.area_id IN " KIV_AREAS_MATCHING "))"
constexpr std::array<SearchPart, 4> kSearchParts = {{
    {"t.project_id IN " KIV_PROJECTS_MATCHING, KIV_PROJECTS_MATCHING},
    {"(t.area_id IN " KIV_AREAS_MATCHING
     " AND (t.project_id IS NULL OR t.project_id "
     "NOT IN (SELECT sp.id FROM projects sp WHERE sp.deleted = 0 AND sp.id IS NOT NULL)))",
     KIV_AREAS_MATCHING},
    // The links are only read when a context's name matches: every link
    // is read to find them.
    {"t.id IN (SELECT tc.task_id FROM task_contexts tc JOIN contexts c ON c.id = "
     "tc.context_id WHERE tc.deleted = 0 AND c.deleted = 0 AND c.name LIKE ?2)",
     "(SELECT c.id FROM contexts c WHERE c.deleted = 0 AND c.name LIKE ?2)"},
    {"t.id IN (SELECT s.task_id FROM steps s WHERE s.deleted = 0 AND s.title LIKE ?2)",
     "(SELECT s.task_id FROM steps s WHERE s.deleted = 0 AND s.title LIKE ?2)"},
}};
#undef KIV_PROJECTS_MATCHING

// Search's condition with the parts of kSearchParts whose bit is set in
// `parts`.
std::string search_cond(unsigned parts) {
  std::string cond = "t.deleted = 0 AND (t.title LIKE ?2 OR t.notes LIKE ?2 OR t.waiting_for LIKE ?2";
  for (size_t i = 0; i < kSearchParts.size(); ++i) {
    if (!(parts & (1u << i))) continue;
    cond += " OR ";
    cond += kSearchParts[i].test;
  }
  return cond + ") AND ?1 = ?1";
}

constexpr unsigned kAllSearchParts = (1u << kSearchParts.size()) - 1;

// Every list's statement is run with today's date bound to ?1; a condition
// without a date test says "?1 = ?1" so that SQLite still sees the parameter
// (binding a number the statement does not hold is an error).
const std::array<ViewDef, 12>& view_defs() {
  static const std::array<ViewDef, 12> defs = [] {
    std::array<ViewDef, 12> d;
    d[View::inbox] = {
        all_of({kOpen, "t.list = 'inbox'", "t.project_id IS NULL", "t.recurrence IS NULL",
                "t.due IS NULL", kDeferOk, "NOT " + std::string(kTodayCond)}),
        kByOrder, 0, "t.list = 'inbox' AND t.project_id IS NULL AND ?1 = ?1"};
    d[View::today] = {all_of({kOpen, kProjActive, "t.list <> 'someday'", kTodayCond}),
                      {{"t.today_sort IS NULL"}, {"t.today_sort"}, {"t.important", true},
                       {"t.due IS NULL"}, {"t.due"}, {"t.sort"}, {"t.created_at"}},
                      0, "date(t.completed_at, 'localtime') = ?1"};
    // Next is kNextCond, no due date, kDeferOk, kProjActive and not
    // kTodayCond, written in fewer tests for SQLite to run on each of the
    // open tasks of the two lists (which the list test makes the index
    // read): with no due date the due test of kTodayCond is false; a
    // deferral that kDeferOk lets through, kTodayCond's own defer test
    // catches, so only no deferral is left; and a my_day that is not
    // today, NULL included, is "IS NOT ?1" (my_day holds NULL, text or a
    // blob; a blob equals no date either way). The sidebar tests the long
    // form, and the tests hold the two to each other.
    d[View::next] = {all_of({kOpen, "t.list IN ('inbox','next')",
                             "(t.list = 'next' OR t.project_id IS NOT NULL OR t.recurrence IS NOT NULL)",
                             "t.due IS NULL", "t.defer_until IS NULL", "t.my_day IS NOT ?1",
                             kProjActive}),
                     kByOrder, 0, all_of({kNextCond, "?1 = ?1"})};
    // Read through tasks_list, the inbox's rows and then next's, each by
    // rowid.
    d[View::next].split = ViewDef::Split{
        all_of({kOpen, "t.list IN ('inbox','next')"}), {{"t.list"}}};
    d[View::waiting] = {all_of({kOpen, "t.list = 'waiting'", kDeferOk}), kByOrder, 0,
                        "t.list = 'waiting' AND ?1 = ?1"};
    d[View::scheduled] = {
        all_of({kOpen, "t.list <> 'someday'", kProjActive,
                "(t.due IS NOT NULL OR t.defer_until IS NOT NULL)", "?1 = ?1"}),
        {{"COALESCE(t.due, t.defer_until)"}, {"t.title"}}, 0, ""};
    d[View::someday] = {all_of({kOpen, "t.list = 'someday'", "?1 = ?1"}), kByOrder, 0,
                        "t.list = 'someday' AND ?1 = ?1"};
    d[View::starred] = {
        all_of({kOpen, "t.important = 1", "t.list <> 'someday'", kProjActive, "?1 = ?1"}),
        kByOrder, 0, "t.important = 1 AND ?1 = ?1"};
    d[View::logbook] = {"t.deleted = 0 AND t.status = 'done' AND ?1 = ?1",
                        {{"t.completed_at", true}}, 300, "", false, true};
    d[View::logbook].split = ViewDef::Split{
        "t.deleted = 0 AND t.status = 'done' AND " KIV_LISTS, {{"t.list"}}, "done"};
    d[View::context] = {
        all_of({kOpen, "t.list IN ('next','inbox')", kDeferOk, kProjActive, kHasContext}),
        kByOrder, 0, all_of({kHasContext, "?1 = ?1"}), true};
    d[View::area] = {all_of({kOpen, std::string(kAreaExpr) + " = ?2", "?1 = ?1"}),
                     {{"CASE t.list WHEN 'next' THEN 0 WHEN 'waiting' THEN 1 WHEN 'inbox' THEN 2 "
                       "ELSE 3 END"},
                      {"t.sort"},
                      {"t.created_at"}},
                     0, std::string(kAreaExpr) + " = ?2 AND ?1 = ?1", true};
    d[View::project] = {"t.deleted = 0 AND t.project_id = ?2 AND ?1 = ?1",
                        {{"t.status = 'done'"}, {"t.sort"}, {"t.created_at"}}, 0, "", true};
    // Search looks at every live task: it reads the whole table in order,
    // which costs less than finding each live task through an index, and
    // breaks ties as the partial index tasks_project (the live tasks by
    // project) would. What matches apart from the task's own text (its live
    // project's title, its effective live area's title, a context's name, a
    // step's title) is found once per search, by the IN lists, rather than
    // looked up for every task read, and a list that comes out empty is
    // left out (read_def); the plain condition says the same with joins.
    d[View::search] = {search_cond(kAllSearchParts),
                       {{"t.status <> 'open'"}, {"t.completed_at", true}, {"t.title"}},
                       2000,
                       "",
                       true};
    d[View::search].source = "tasks t NOT INDEXED";
    d[View::search].ties = {{"t.project_id"}, {"t.rowid"}};
    // The rowid is a key: the order is whole however the rows are read.
    d[View::search].split = ViewDef::Split{"t.deleted = 0", {}, ""};
    d[View::search].plain_cond =
        "t.deleted = 0 AND (t.title LIKE ?2 OR t.notes LIKE ?2 OR t.waiting_for LIKE ?2 "
        "OR p.title LIKE ?2 OR a.title LIKE ?2 "
        "OR t.id IN (SELECT tc.task_id FROM task_contexts tc JOIN contexts c ON c.id = "
        "tc.context_id WHERE tc.deleted = 0 AND c.deleted = 0 AND c.name LIKE ?2) "
        "OR t.id IN (SELECT s.task_id FROM steps s WHERE s.deleted = 0 AND s.title LIKE ?2)) "
        "AND ?1 = ?1";
    return d;
  }();
  return defs;
#undef KIV_AREAS_MATCHING
}

// The text bound as ?2: the id, or for search the LIKE pattern (the text
// without "%" and "_", between two "%").
std::string second_param(const View& v) {
  if (v.kind != View::search) return v.id;
  std::string text = v.id;
  std::erase(text, '%');
  std::erase(text, '_');
  return "%" + text + "%";
}

// The definition a list is read with. Search leaves out each way of
// matching through another record that no record offers this time: an IN
// list with nothing in it is false for every task, and SQLite would still
// look each task up in it. REQUIRES: a ReadSnapshot around this and the
// read, so that what is found empty here stays empty.
Result<ViewDef> read_def(Store& store, const View& v) {
  ViewDef def = view_defs()[v.kind];
  if (v.kind != View::search) return def;
  static const std::string sql = [] {
    std::string s = "SELECT ";
    for (size_t i = 0; i < kSearchParts.size(); ++i) {
      if (i) s += ", ";
      s += "EXISTS " + std::string(kSearchParts[i].needs);
    }
    return s;
  }();
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  st.bind(2, second_param(v));
  if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
  unsigned parts = 0;
  for (size_t i = 0; i < kSearchParts.size(); ++i)
    if (st.int64(static_cast<int>(i)) != 0) parts |= 1u << i;
  def.cond = search_cond(parts);
  return def;
}

bool is_one(const sql::Statement& st, int col) {
  switch (st.column_type(col)) {
    case SQLITE_INTEGER: return st.int64(col) == 1;
    case SQLITE_FLOAT: return st.real(col) == 1.0;
    default: return false;
  }
}

std::vector<std::string> split_spaces(const std::string& joined) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t space = joined.find(' ', start);
    if (space == std::string::npos) {
      parts.push_back(joined.substr(start));
      return parts;
    }
    parts.push_back(joined.substr(start, space - start));
    start = space + 1;
  }
}

// The words of each stored repeat rule met while reading one list: a list
// holds few distinct rules, so each is parsed once per list, not per row.
class RuleWords {
 public:
  const std::optional<std::string>& of(const std::string& rule) {
    auto it = words_.find(rule);
    if (it != words_.end()) return it->second;
    std::optional<std::string> words;
    if (auto parsed = recur::Recurrence::parse(rule)) words = parsed->describe();
    return words_.emplace(rule, std::move(words)).first->second;
  }

 private:
  std::unordered_map<std::string, std::optional<std::string>> words_;
};

// Reads one row of kTaskSelect into r (see row()).
void fill_row(const sql::Statement& st, TaskRow& r, RuleWords& rules) {
  r.id = st.text(0);
  r.title = st.text(1);
  r.list = st.text(2);
  r.status = st.text(3);
  r.area_id = st.opt_text(4);
  r.area = st.opt_text(5);
  r.project_id = st.opt_text(6);
  r.project = st.opt_text(7);
  r.due = st.opt_text(8);
  r.defer_until = st.opt_text(9);
  r.my_day = st.opt_text(10);
  r.waiting_for = st.opt_text(11);
  // Another device may have stored anything here; only 1 stars a task,
  // as in the starred list's own condition.
  r.important = is_one(st, 12);
  if (auto rule = st.opt_text(13)) r.repeats = rules.of(*rule);
  if (auto names = st.opt_text(14)) r.contexts = split_spaces(*names);
  r.has_notes = st.int64(15) != 0;
  r.steps_total = st.int64(16);
  r.steps_done = st.int64(17);
  r.completed_at = st.opt_text(18);
  r.created_at = st.text(19);
}

// Several statements that must see the store as of one moment: outside a
// transaction they run in a read transaction of their own, so that a write
// by another connection lands wholly before or wholly after them.
class ReadSnapshot {
 public:
  static Result<ReadSnapshot> begin(sql::Connection& conn) {
    ReadSnapshot snap;
    if (sqlite3_get_autocommit(conn.handle())) {
      KIV_TRY(conn.exec("BEGIN"));
      snap.conn_ = &conn;
    }
    return snap;
  }
  ReadSnapshot(ReadSnapshot&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ~ReadSnapshot() {
    // A read transaction has nothing to keep: ending it cannot lose work.
    if (conn_ && !sqlite3_get_autocommit(conn_->handle())) (void)conn_->exec("COMMIT");
  }

 private:
  ReadSnapshot() = default;
  sql::Connection* conn_ = nullptr;
};

std::atomic<int64_t> g_split_from{SplitReads{}.from_tasks};
std::atomic<unsigned> g_split_parts{SplitReads{}.parts};

Result<int64_t> data_version(sql::Connection& conn) {
  sql::Statement st = KIV_TRY(conn.cached("PRAGMA data_version"));
  return sql::query_one(st, [](const sql::Statement& s) { return s.int64(0); });
}

// The store's readers that read parts of one list beside its connection,
// each in a read transaction that sees the same moment as the connection's
// own. prepare() notes each reader's data_version before the connection
// starts its read; align(), once it has, starts each reader's read and
// keeps those whose data_version is unchanged: no commit came between, so
// they see what the connection sees. A reader that saw one sits out.
// None when the connection is inside its caller's transaction (whose
// writes only it sees) or in a statement of its caller's, the store has no
// file of its own, or the machine has one core. A reader that cannot be
// opened or cannot start its read leaves the work to the others; a failure
// in a part fails the read.
class Helpers {
 public:
  Helpers() = default;
  Helpers(Helpers&&) = default;
  Helpers& operator=(Helpers&&) = delete;
  ~Helpers() {
    // Read transactions: ending them cannot lose work.
    for (sql::Connection* conn : aligned_) (void)conn->exec("COMMIT");
  }

  static Helpers prepare(Store& store) {
    Helpers h;
    sqlite3* db = store.conn().handle();
    if (!sqlite3_get_autocommit(db)) return h;
    // A statement under way holds a read of an earlier moment, which the
    // connection's next read would go on seeing.
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
      if (sqlite3_stmt_busy(st)) return h;
    unsigned parts = g_split_parts.load();
    if (parts == 0) parts = std::min(4u, std::thread::hardware_concurrency());
    if (parts < 2) return h;
    // A store whose tasks' rowids stop short of the span a split needs
    // opens no readers.
    {
      auto st = store.conn().cached("SELECT max(rowid) FROM tasks");
      if (!st || !st->step().value_or(false) || st->int64(0) < g_split_from.load()) return h;
    }
    auto readers = store.readers(parts - 1);
    if (!readers) return h;
    for (sql::Connection& conn : *readers) {
      if (!sqlite3_get_autocommit(conn.handle())) continue;
      if (auto v = data_version(conn)) h.noted_.push_back({&conn, *v});
    }
    return h;
  }

  // REQUIRES: the store's connection has started its read since prepare().
  void align() {
    for (auto [conn, version] : noted_) {
      if (!conn->exec("BEGIN")) continue;
      auto now = data_version(*conn);
      if (now && *now == version) {
        aligned_.push_back(conn);
      } else {
        (void)conn->exec("COMMIT");
      }
    }
    noted_.clear();
  }

  bool any_noted() const { return !noted_.empty(); }
  const std::vector<sql::Connection*>& aligned() const { return aligned_; }

 private:
  std::vector<std::pair<sql::Connection*, int64_t>> noted_;
  std::vector<sql::Connection*> aligned_;
};

// The rowid ranges a split list is read in: a few per connection, taken in
// turn by whichever connection is free, so that a range dense in the list's
// rows does not leave the others waiting.
constexpr size_t kRangesPerPart = 4;

struct Ranges {
  int64_t first = 0, last = -1;
  size_t count = 0;

  // Range i, the first and last open-ended so that together they cover
  // every rowid.
  std::pair<int64_t, int64_t> at(size_t i) const {
    const __int128 span = static_cast<__int128>(last) - first + 1;
    const auto edge = [&](size_t k) {
      return static_cast<int64_t>(first + span * static_cast<__int128>(k) /
                                              static_cast<__int128>(count));
    };
    return {i == 0 ? INT64_MIN : edge(i), i + 1 == count ? INT64_MAX : edge(i + 1) - 1};
  }
};

// True when some live task of `status` is in none of KIV_LISTS: each gap
// between them is one step down tasks_list.
Result<bool> tasks_elsewhere(Store& store, std::string_view status) {
  const std::string task = "EXISTS (SELECT 1 FROM tasks t WHERE t.deleted = 0 AND t.status = '" +
                           std::string(status) + "' AND ";
  sql::Statement st = KIV_TRY(store.conn().cached(
      "SELECT " + task + "t.list < 'inbox') OR " + task +
      "t.list > 'inbox' AND t.list < 'next') OR " + task +
      "t.list > 'next' AND t.list < 'someday') OR " + task +
      "t.list > 'someday' AND t.list < 'waiting') OR " + task + "t.list > 'waiting')"));
  return sql::query_one(st, [](const sql::Statement& s) { return s.int64(0) != 0; });
}

// The ranges to split a list into, over the rowids of the rows its index
// reads, after align() on `helpers` (which this calls once the store's
// connection has read that span): none when the list is read whole.
Result<Ranges> split_ranges(Store& store, Helpers& helpers, const ViewDef::Split& split) {
  Ranges r;
  if (!helpers.any_noted()) return r;
  if (!split.status.empty() && KIV_TRY(tasks_elsewhere(store, split.status))) return r;
  // Apart, each is one step down the index; together SQLite reads them all.
  const std::string from = " FROM tasks t WHERE " + split.over + ")";
  sql::Statement st = KIV_TRY(store.conn().cached("SELECT (SELECT min(t.rowid)" + from +
                                                  ", (SELECT max(t.rowid)" + from));
  if (!KIV_TRY(st.step()) || st.is_null(0)) return r;
  r.first = st.int64(0);
  r.last = st.int64(1);
  st.reset();
  if (static_cast<__int128>(r.last) - r.first + 1 < g_split_from.load()) return r;
  helpers.align();
  if (helpers.aligned().empty()) return r;
  r.count = (helpers.aligned().size() + 1) * kRangesPerPart;
  return r;
}

// Runs read(conn, i) for every part i < `parts`, on the store's connection
// and the aligned helpers at once, each on its own thread taking the next
// part left. Stops taking parts after the first failure, which it returns.
template <class Read>
Status read_parts(Store& store, const Helpers& helpers, size_t parts, const Read& read) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const size_t n = helpers.aligned().size() + 1;
  std::vector<Status> results(n);
  auto work = [&](sql::Connection& conn, Status& result) {
    for (size_t i; !failed.load() && (i = next.fetch_add(1)) < parts;) {
      result = read(conn, i);
      if (!result) {
        failed.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  for (size_t k = 1; k < n; ++k)
    threads.emplace_back(work, std::ref(*helpers.aligned()[k - 1]), std::ref(results[k]));
  work(store.conn(), results[0]);
  for (std::thread& t : threads) t.join();
  for (Status& s : results)
    if (!s) return s;
  return {};
}

// read_parts() over the ranges: read(conn, lo, hi, i) for range i.
template <class Read>
Status read_ranges(Store& store, const Helpers& helpers, const Ranges& ranges, const Read& read) {
  return read_parts(store, helpers, ranges.count, [&](sql::Connection& conn, size_t i) {
    const auto [lo, hi] = ranges.at(i);
    return read(conn, lo, hi, i);
  });
}

// True when `sql` names a column of the table aliased `alias` ("p.status").
bool names_alias(std::string_view sql, char alias) {
  for (size_t i = 0; i + 1 < sql.size(); ++i) {
    if (sql[i] != alias || sql[i + 1] != '.') continue;
    const char before = i ? sql[i - 1] : ' ';
    if (!std::isalnum(static_cast<unsigned char>(before)) && before != '_') return true;
  }
  return false;
}

// The ORDER BY keys of the rows of a list, sorted here rather than by SQLite
// and in the same order: values compare as SQLite compares them (NULL first,
// then numbers by value, then text and blobs by their bytes), DESC turns a
// term round, and rows whose keys are all equal keep the order they were
// read in, as SQLite's sort keeps it. Sorting here spares SQLite from
// carrying every column of every row through its sort.
class SortKeys {
 public:
  explicit SortKeys(const Order& order) : order_(order) {}

  // Appends a row's keys, read from the columns from `first` on.
  void add(const sql::Statement& st, int first) {
    for (size_t k = 0; k < order_.size(); ++k) {
      const int col = first + static_cast<int>(k);
      Key key;
      key.type = static_cast<uint8_t>(st.column_type(col));
      switch (key.type) {
        case SQLITE_INTEGER: key.i = st.int64(col); break;
        case SQLITE_FLOAT: key.r = st.real(col); break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const void* p = key.type == SQLITE_TEXT
                              ? static_cast<const void*>(sqlite3_column_text(st.handle(), col))
                              : sqlite3_column_blob(st.handle(), col);
          key.at = bytes_.size();
          key.len = static_cast<uint32_t>(sqlite3_column_bytes(st.handle(), col));
          if (p) bytes_.append(static_cast<const char*>(p), key.len);
          break;
        }
        default: break;
      }
      keys_.push_back(key);
    }
  }

  size_t size() const { return order_.empty() ? 0 : keys_.size() / order_.size(); }

  // These rows' keys at `at`, in that order.
  SortKeys pick(const std::vector<size_t>& at) const {
    SortKeys out(order_);
    const size_t n = order_.size();
    out.keys_.reserve(at.size() * n);
    for (size_t row : at) {
      for (size_t k = 0; k < n; ++k) {
        Key key = keys_[row * n + k];
        if (key.type == SQLITE_TEXT || key.type == SQLITE_BLOB) {
          const uint64_t from = key.at;
          key.at = out.bytes_.size();
          out.bytes_.append(bytes_, from, key.len);
        }
        out.keys_.push_back(key);
      }
    }
    return out;
  }

  // Appends the rows of `more` (of the same order) after these.
  void append(const SortKeys& more) {
    const size_t from = keys_.size(), shift = bytes_.size();
    keys_.insert(keys_.end(), more.keys_.begin(), more.keys_.end());
    bytes_ += more.bytes_;
    for (size_t k = from; k < keys_.size(); ++k)
      if (keys_[k].type == SQLITE_TEXT || keys_[k].type == SQLITE_BLOB) keys_[k].at += shift;
  }

  // Rows a and b in list order: negative, zero (all keys equal) or positive.
  int compare(size_t a, size_t b) const {
    const size_t n = order_.size();
    for (size_t k = 0; k < n; ++k) {
      const int c = compare(keys_[a * n + k], keys_[b * n + k]);
      if (c != 0) return order_[k].desc ? -c : c;
    }
    return 0;
  }

 private:
  // 16 bytes: a list holds two or three keys per row.
  struct Key {
    union {
      int64_t i = 0;
      double r;
      uint64_t at;  // text and blobs: where their bytes start in bytes_
    };
    uint32_t len = 0;  // text and blobs: how many (SQLite's limit is 10^9)
    uint8_t type = SQLITE_NULL;
  };

  static int rank_of(int type) {
    switch (type) {
      case SQLITE_NULL: return 0;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: return 1;
      case SQLITE_TEXT: return 2;
      default: return 3;
    }
  }

  template <class T>
  static int three_way(T x, T y) {
    return x < y ? -1 : y < x ? 1 : 0;
  }

  int compare(const Key& x, const Key& y) const {
    const int rx = rank_of(x.type), ry = rank_of(y.type);
    if (rx != ry) return rx < ry ? -1 : 1;
    if (rx == 0) return 0;
    if (rx == 1) {
      if (x.type == SQLITE_INTEGER && y.type == SQLITE_INTEGER) return three_way(x.i, y.i);
      // A whole number against a real compares exactly, as SQLite does.
      const long double lx = x.type == SQLITE_INTEGER ? static_cast<long double>(x.i) : x.r;
      const long double ly = y.type == SQLITE_INTEGER ? static_cast<long double>(y.i) : y.r;
      return three_way(lx, ly);
    }
    const int c = std::memcmp(bytes_.data() + x.at, bytes_.data() + y.at, std::min(x.len, y.len));
    return c != 0 ? c : three_way(x.len, y.len);
  }

  Order order_;
  std::vector<Key> keys_;
  std::string bytes_;
};

// The rows of a list by rowid, with their sort keys, in the order read.
struct Ranked {
  explicit Ranked(const Order& order) : keys(order) {}
  std::vector<int64_t> rowids;
  SortKeys keys;
  uint64_t dropped = 0;  // rows read but left out by keep_first()

  // The rows read.
  uint64_t size() const { return rowids.size() + dropped; }

  // The places of the first `n` rows in list order, in that order.
  std::vector<size_t> first_at(uint64_t n) const {
    std::vector<size_t> at(rowids.size());
    for (size_t i = 0; i < at.size(); ++i) at[i] = i;
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, at.size()));
    // Ties go by reading order, so the partial sort gives what a stable
    // sort of them all would.
    std::partial_sort(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(keep), at.end(),
                      [&](size_t a, size_t b) {
                        const int c = keys.compare(a, b);
                        return c != 0 ? c < 0 : a < b;
                      });
    at.resize(keep);
    return at;
  }

  // The rowids of the first `n` rows in list order.
  std::vector<int64_t> first(uint64_t n) const {
    std::vector<int64_t> out;
    for (size_t i : first_at(n)) out.push_back(rowids[i]);
    return out;
  }

  // Keeps only the first `n` rows, in list order. Rows of equal keys stay
  // in the order read, so parts kept so and put one after another, in the
  // order read, still give the first `n` of them all.
  void keep_first(uint64_t n) {
    if (rowids.size() <= n) return;
    const std::vector<size_t> at = first_at(n);
    std::vector<int64_t> kept;
    kept.reserve(at.size());
    for (size_t i : at) kept.push_back(rowids[i]);
    keys = keys.pick(at);
    dropped += rowids.size() - kept.size();
    rowids = std::move(kept);
  }
};

// The statement that ranks the rows of a list (cond): their rowids and
// sort keys.
std::string rank_sql(std::string_view source, std::string_view cond, const Order& order) {
  std::string sql = "SELECT t.rowid";
  std::string used(cond);
  for (const OrderTerm& term : order) {
    sql += ", " + std::string(term.expr);
    used += " " + std::string(term.expr);
  }
  // Only the joins the list looks at: SQLite keeps a join whose table is
  // named only by a later join's condition.
  const bool area = names_alias(used, 'a'), project = area || names_alias(used, 'p');
  sql += " FROM " + std::string(source);
  if (project) sql += " " KIV_PROJECT_JOIN;
  if (area) sql += " " KIV_AREA_JOIN;
  sql += " WHERE " + std::string(cond);
  return sql;
}

// The condition of one rowid range (?8 to ?9) of a list split by `split`.
std::string in_range(std::string_view cond, const ViewDef::Split& split) {
  return std::string(cond) + (split.status.empty() ? "" : " AND " KIV_LISTS) +
         " AND t.rowid BETWEEN ?8 AND ?9";
}

// Every row of a list (cond), by rowid and sort keys, read in the order
// SQLite reads them for the list's own statement. With `split`, read in
// parts when `helpers` can (see ViewDef::split); the keys then end with its
// ties, and each part keeps only its first `keep` rows.
Result<Ranked> rank(Store& store, std::string_view source, std::string_view cond,
                    const Order& order, bool binds_id, const View& v, std::string_view today,
                    Helpers* helpers = nullptr,
                    const std::optional<ViewDef::Split>& split = std::nullopt,
                    uint64_t keep = UINT64_MAX) {
  auto read = [&](sql::Statement& st, Ranked& ranked) -> Status {
    st.bind(1, today);
    if (binds_id) st.bind(2, second_param(v));
    while (KIV_TRY(st.step())) {
      ranked.rowids.push_back(st.int64(0));
      ranked.keys.add(st, 1);
    }
    return {};
  };
  if (helpers && split) {
    const Ranges ranges = KIV_TRY(split_ranges(store, *helpers, *split));
    if (ranges.count) {
      const Order keys = with_ties(order, split->ties);
      const std::string sql = rank_sql(source, in_range(cond, *split), keys);
      std::vector<std::optional<Ranked>> parts(ranges.count);
      KIV_TRY(read_ranges(store, *helpers, ranges,
                          [&](sql::Connection& conn, int64_t lo, int64_t hi, size_t i) -> Status {
                            sql::Statement st = KIV_TRY(conn.cached(sql));
                            st.bind(8, lo).bind(9, hi);
                            Ranked& part = parts[i].emplace(keys);
                            KIV_TRY(read(st, part));
                            part.keep_first(keep);
                            return {};
                          }));
      Ranked ranked(keys);
      for (std::optional<Ranked>& part : parts) {
        ranked.rowids.insert(ranked.rowids.end(), part->rowids.begin(), part->rowids.end());
        ranked.keys.append(part->keys);
        ranked.dropped += part->dropped;
      }
      return ranked;
    }
  }
  sql::Statement st = KIV_TRY(store.conn().cached(rank_sql(source, cond, order)));
  Ranked ranked(order);
  KIV_TRY(read(st, ranked));
  return ranked;
}

// A map by id whose lookups take the text straight from a statement.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using ById = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// A stored value as SQLite holds it, for lookups by id and for the
// sidebar's comparisons (sql_eq and the rest). Text columns (list, dates,
// ids) hold only NULL, text or blobs: SQLite turns a number stored in them
// into text.
struct Cell {
  int type = SQLITE_NULL;
  std::string_view bytes;  // text or blob; valid until the statement steps
};

Cell cell(const sql::Statement& st, int col) {
  Cell c;
  c.type = st.column_type(col);
  const void* p = nullptr;
  if (c.type == SQLITE_TEXT) p = sqlite3_column_text(st.handle(), col);
  else if (c.type == SQLITE_BLOB) p = sqlite3_column_blob(st.handle(), col);
  else return c;
  const auto n = static_cast<size_t>(sqlite3_column_bytes(st.handle(), col));
  c.bytes = p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
  return c;
}

// Records by id, with SQL's equality of ids: a text id equals the same
// text, a blob the same blob, and NULL nothing.
template <class V>
class TypedIds {
 public:
  // REQUIRES: id is not NULL.
  V& at(const Cell& id) {
    ById<V>& map = id.type == SQLITE_TEXT ? text_ : other_;
    auto it = map.find(id.bytes);
    if (it == map.end()) it = map.emplace(std::string(id.bytes), V{}).first;
    return it->second;
  }
  V* find(const Cell& id) {
    if (id.type == SQLITE_NULL) return nullptr;
    ById<V>& map = id.type == SQLITE_TEXT ? text_ : other_;
    auto it = map.find(id.bytes);
    return it == map.end() ? nullptr : &it->second;
  }
  const V* find(const Cell& id) const { return const_cast<TypedIds*>(this)->find(id); }

  // Calls f(id, value) for every record.
  template <class F>
  void each(F f) {
    for (auto& [bytes, value] : text_) f(Cell{SQLITE_TEXT, bytes}, value);
    for (auto& [bytes, value] : other_) f(Cell{SQLITE_BLOB, bytes}, value);
  }

 private:
  ById<V> text_, other_;
};

// The live areas' titles and the live contexts' names by id, read once for
// a list: a user has a few dozen of them, so looking them up here costs
// less than SQLite's search of their tables for every row. An id matches
// as SQL's "a.id = ..." matches it (TypedIds).
struct Names {
  TypedIds<std::optional<std::string>> areas, contexts;  // NULL is kept as NULL

  static Result<Names> read(Store& store) {
    Names names;
    for (auto [sql, map] :
         {std::pair{"SELECT id, title FROM areas WHERE deleted = 0", &names.areas},
          std::pair{"SELECT id, name FROM contexts WHERE deleted = 0", &names.contexts}}) {
      sql::Statement st = KIV_TRY(store.conn().cached(sql));
      while (KIV_TRY(st.step()))
        if (const Cell id = cell(st, 0); id.type != SQLITE_NULL) map->at(id) = st.opt_text(1);
    }
    return names;
  }
};

// Rows in the shape of kTaskSelect's, read by one statement however many
// there are. Each task's contexts and steps come from joins rather than
// from kTaskSelect's sub-selects, which SQLite sets up afresh for every row:
// a task gives one result row per live link times live step (at least one),
// in the order its links and steps are read, and its rows come together.
// Columns: kTaskSelect's, with the area's title, the contexts and the step
// counts left empty (filled from Names and the joins), then the task's
// rowid, the link's rowid, its context's id, the step's rowid, whether the
// step is done, and the sort keys of `order`. `source` names the tasks t
// (and what picks them); `where` must not name the area a.
std::string joined_sql(std::string_view source, const Order& order, std::string_view where) {
  std::string sql = "SELECT " KIV_ROW_HEAD_OF("NULL") "NULL, t.notes <> '', 0, 0, " KIV_ROW_TAIL
                    ", t.rowid, lc.rowid, lc.context_id, ls.rowid, ls.done = 1";
  for (const OrderTerm& term : order) sql += ", " + std::string(term.expr);
  sql += " FROM " + std::string(source) +
         " " KIV_PROJECT_JOIN
         " LEFT JOIN task_contexts lc ON lc.task_id = t.id AND lc.deleted = 0"
         " LEFT JOIN steps ls ON ls.task_id = t.id AND ls.deleted = 0 " +
         std::string(where);
  return sql;
}

// Where read_joined_into() puts the rows it reads: a vector that grows, or
// a place of fixed size, which holds as many as it has room for.
struct GrowingRows {
  std::vector<TaskRow> rows;
  bool empty() const { return rows.empty(); }
  TaskRow* add() { return &rows.emplace_back(); }
  TaskRow& back() { return rows.back(); }
};

struct FixedRows {
  std::span<TaskRow> rows;
  size_t used = 0;
  bool empty() const { return used == 0; }
  TaskRow* add() { return used < rows.size() ? &rows[used++] : nullptr; }
  TaskRow& back() { return rows[used - 1]; }
};

// Reads every row of a joined_sql() statement: the tasks in the order read,
// and their sort keys into `keys` when given.
template <class Rows>
Status read_joined_into(sql::Statement& st, const Names& by_id, SortKeys* keys, Rows& read) {
  constexpr int kAreaId = 4, kRowid = 20, kLink = 21, kContext = 22, kStep = 23, kStepDone = 24,
                kKeys = 25;
  RuleWords rules;
  // The task being read: its rowid, its first and last link, its context
  // names joined as group_concat(name, ' ') joins them.
  int64_t rowid = 0;
  std::optional<int64_t> first_link, last_link;
  std::optional<std::string> names;
  auto close_task = [&] {
    if (names) read.back().contexts = split_spaces(*names);
  };
  while (KIV_TRY(st.step())) {
    if (read.empty() || st.int64(kRowid) != rowid) {
      if (!read.empty()) close_task();
      rowid = st.int64(kRowid);
      // Before fill_row reads the area's id as text, which leaves a blob
      // id looking like text.
      const auto* area = by_id.areas.find(cell(st, kAreaId));
      TaskRow* added = read.add();
      if (!added) return fail(std::string("a task came more than once"));
      TaskRow& row = *added;
      fill_row(st, row, rules);
      if (area) row.area = *area;
      if (keys) keys->add(st, kKeys);
      first_link = st.opt_int64(kLink);
      last_link.reset();
      names.reset();
    }
    TaskRow& r = read.back();
    const std::optional<int64_t> link = st.opt_int64(kLink);
    if (link && link != last_link) {
      last_link = link;
      if (const auto* name = by_id.contexts.find(cell(st, kContext)); name && *name) {
        if (names) *names += ' ';
        else names.emplace();
        *names += **name;
      }
    }
    // Every step comes once with the first link (or with none).
    if (link == first_link && !st.is_null(kStep)) {
      ++r.steps_total;
      if (st.column_type(kStepDone) == SQLITE_INTEGER && st.int64(kStepDone) == 1) ++r.steps_done;
    }
  }
  if (!read.empty()) close_task();
  return {};
}

Result<std::vector<TaskRow>> read_joined(sql::Statement& st, const Names& by_id, SortKeys* keys) {
  GrowingRows read;
  KIV_TRY(read_joined_into(st, by_id, keys, read));
  return std::move(read.rows);
}

// How many rows a helper reads at least when rows_at() shares them out.
constexpr size_t kRowsPerHelper = 32;

// The rows at `rowids` (rowids of tasks), in that order; shared out among
// `helpers` when aligned and there are rows enough. Each part writes its
// rows into its own place in the one list returned.
Result<std::vector<TaskRow>> rows_at(Store& store, const std::vector<int64_t>& rowids,
                                     const Helpers* helpers = nullptr) {
  if (rowids.empty()) return std::vector<TaskRow>{};
  static const std::string sql =
      joined_sql("json_each(?1) j CROSS JOIN tasks t ON t.rowid = j.value", {}, "");
  const Names names = KIV_TRY(Names::read(store));
  const size_t parts = std::max<size_t>(
      1, helpers ? std::min(helpers->aligned().size() + 1, rowids.size() / kRowsPerHelper) : 1);
  std::vector<TaskRow> rows(rowids.size());
  std::vector<FixedRows> places(parts);
  auto part = [&](sql::Connection& conn, size_t i) -> Status {
    const size_t from = rowids.size() * i / parts, to = rowids.size() * (i + 1) / parts;
    std::string list = "[";
    for (size_t k = from; k < to; ++k) {
      if (list.size() > 1) list += ',';
      list += std::to_string(rowids[k]);
    }
    list += ']';
    sql::Statement st = KIV_TRY(conn.cached(sql));
    st.bind(1, list);
    places[i].rows = std::span<TaskRow>(rows.data() + from, to - from);
    return read_joined_into(st, names, nullptr, places[i]);
  };
  if (parts == 1) {
    KIV_TRY(part(store.conn(), 0));
  } else {
    KIV_TRY(read_parts(store, *helpers, parts, part));
  }
  // A rowid with no task leaves its place empty: the rows close up.
  size_t kept = 0;
  for (const FixedRows& place : places) {
    for (size_t k = 0; k < place.used; ++k) {
      TaskRow& row = place.rows[k];
      if (&rows[kept] != &row) rows[kept] = std::move(row);
      ++kept;
    }
  }
  rows.resize(kept);
  return rows;
}

// Rows read in parts and their sort keys, as one list in the order read.
struct Read {
  explicit Read(const Order& order) : keys(order) {}
  std::vector<TaskRow> rows;
  SortKeys keys;
};

// The first `limit` rows of `parts` (their rows in the order read, one part
// after another) in list order: sorted by their keys, rows of equal keys
// kept in that order.
std::vector<TaskRow> first_of(std::vector<Read>& parts, uint64_t limit) {
  std::vector<TaskRow*> read;
  for (Read& part : parts)
    for (TaskRow& row : part.rows) read.push_back(&row);
  SortKeys& keys = parts.front().keys;
  for (size_t i = 1; i < parts.size(); ++i) keys.append(parts[i].keys);
  std::vector<size_t> at(read.size());
  for (size_t i = 0; i < at.size(); ++i) at[i] = i;
  std::stable_sort(at.begin(), at.end(),
                   [&](size_t a, size_t b) { return keys.compare(a, b) < 0; });
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, at.size()));
  std::vector<TaskRow> rows;
  rows.reserve(keep);
  for (size_t i = 0; i < keep; ++i) rows.push_back(std::move(*read[at[i]]));
  return rows;
}

// A whole list in one statement (or, with `helpers`, in parts when it
// splits), sorted here, at most `limit` rows.
Result<std::vector<TaskRow>> whole_list(Store& store, const ViewDef& def, const View& v,
                                        std::string_view today, uint64_t limit,
                                        Helpers* helpers = nullptr) {
  const Names names = KIV_TRY(Names::read(store));
  auto read = [&](sql::Statement& st, Read& part) -> Status {
    st.bind(1, today);
    if (def.binds_id) st.bind(2, second_param(v));
    part.rows = KIV_TRY(read_joined(st, names, &part.keys));
    return {};
  };
  std::vector<Read> parts;
  if (helpers && def.split) {
    const Ranges ranges = KIV_TRY(split_ranges(store, *helpers, *def.split));
    if (ranges.count) {
      const Order keys = with_ties(def.sort_keys(), def.split->ties);
      const std::string sql =
          joined_sql(def.source, keys, "WHERE " + in_range(def.cond, *def.split));
      for (size_t i = 0; i < ranges.count; ++i) parts.emplace_back(keys);
      KIV_TRY(read_ranges(store, *helpers, ranges,
                          [&](sql::Connection& conn, int64_t lo, int64_t hi, size_t i) -> Status {
                            sql::Statement st = KIV_TRY(conn.cached(sql));
                            st.bind(8, lo).bind(9, hi);
                            return read(st, parts[i]);
                          }));
      return first_of(parts, limit);
    }
  }
  const Order keys = def.sort_keys();
  sql::Statement st =
      KIV_TRY(store.conn().cached(joined_sql(def.source, keys, "WHERE " + def.cond)));
  KIV_TRY(read(st, parts.emplace_back(keys)));
  return first_of(parts, limit);
}

// The seven lists the sidebar counts, in Counts order.
constexpr View::Kind kCountedLists[] = {View::inbox,     View::today,   View::next,   View::waiting,
                                        View::scheduled, View::someday, View::starred};

// What the sidebar counts of each open task, as 0-or-1 columns: the seven
// counted lists' own conditions from view_defs() tested on the row the list
// reads; overdue, open tasks due before today that are not someday, nor in
// a project whose status (deleted or not: join q) is other than active;
// and whether the task's links count for their contexts (see contexts()).
// Every list condition requires an open live task and none has a limit, so
// each sum of its column is that list's length. The area join is left out:
// it matches at most one row and none of the conditions looks at the area.
constexpr std::string_view kProjectActiveOrNone =
    "(t.project_id IS NULL OR q.status = 'active' OR q.id IS NULL)";

// `summed`: the sums over all rows instead of one row's columns.
std::string tally_columns(bool with_context, bool summed) {
  std::vector<std::string> conds;
  for (View::Kind kind : kCountedLists) {
    // The WHERE of the pass already holds every row to the shared
    // open-task prefix of these conditions; the rest is tested per list.
    std::string_view cond = view_defs()[kind].cond;
    const std::string prefix = std::string(kOpen) + " AND ";
    if (cond.starts_with(prefix)) cond.remove_prefix(prefix.size());
    conds.emplace_back(cond);
  }
  conds.push_back(all_of({"t.list <> 'someday'", "t.due < ?1", kProjectActiveOrNone}));
  if (with_context)
    conds.push_back(all_of({"t.list IN ('next','inbox')", kDeferOk, kProjectActiveOrNone}));
  std::string cols;
  for (const std::string& cond : conds) {
    if (!cols.empty()) cols += ", ";
    const std::string term = "CASE WHEN " + cond + " THEN 1 ELSE 0 END";
    cols += summed ? "COALESCE(sum(" + term + "), 0)" : term;
  }
  return cols;
}

// The open tasks with their project q (deleted or not) and their live
// project p, the same row when it is live: one lookup by id serves both.
constexpr std::string_view kOpenTasksFrom =
    " FROM tasks t LEFT JOIN projects q ON q.id = t.project_id"
    " LEFT JOIN projects p ON p.rowid = q.rowid AND p.deleted = 0";
constexpr std::string_view kOpenTasksWhere = " WHERE t.deleted = 0 AND t.status = 'open'";

// Adds the eight list columns of tally_columns() from column `first` on.
void add_to_counts(const sql::Statement& st, int first, Counts& c) {
  int64_t* slots[] = {&c.inbox,   &c.today,   &c.next,    &c.waiting,
                      &c.scheduled, &c.someday, &c.starred, &c.overdue};
  for (int i = 0; i < 8; ++i) *slots[i] += st.int64(first + i);
}

// SQL's comparisons of a text column with a text, as WHERE reads them
// (NULL counts as false): text compares by its bytes, and a blob is greater
// than any text, so it equals none.
bool sql_eq(const Cell& c, std::string_view text) { return c.type == SQLITE_TEXT && c.bytes == text; }
bool sql_ne(const Cell& c, std::string_view text) {
  return c.type == SQLITE_BLOB || (c.type == SQLITE_TEXT && c.bytes != text);
}
bool sql_le(const Cell& c, std::string_view text) { return c.type == SQLITE_TEXT && c.bytes <= text; }
bool sql_lt(const Cell& c, std::string_view text) { return c.type == SQLITE_TEXT && c.bytes < text; }
bool sql_null(const Cell& c) { return c.type == SQLITE_NULL; }

// A project as the sidebar's conditions see it: found by id whether deleted
// or not (q), and live (p).
struct ProjectState {
  bool live = false;
  bool active = false;  // status = 'active'
  Cell area;            // area_id, into ProjectStates' texts
  size_t slot = 0;      // its place in a tally's by_project
};

// What a tally counts of a project: its open tasks and those in next, and
// where its area's number is (once looked up), so that a task with a
// project costs one lookup.
struct ProjectCount {
  int64_t open = 0, in_next = 0;
  bool area_known = false;
  int64_t* area_open = nullptr;
};

// Every project by id.
class ProjectStates {
 public:
  static Result<ProjectStates> read(Store& store) {
    sql::Statement st = KIV_TRY(
        store.conn().cached("SELECT id, deleted = 0, status = 'active', area_id FROM projects"));
    ProjectStates out;
    while (KIV_TRY(st.step())) {
      const Cell id = cell(st, 0);
      if (sql_null(id)) continue;  // matches no task
      ProjectState state;
      state.live = st.int64(1) == 1;
      state.active = st.int64(2) == 1;
      const Cell area = cell(st, 3);
      state.area.type = area.type;
      if (!sql_null(area)) state.area.bytes = out.texts_.emplace_back(area.bytes);
      const ProjectState* seen = out.by_id_.find(id);
      state.slot = seen ? seen->slot : out.size_++;
      out.by_id_.at(id) = state;
    }
    return out;
  }

  // The project whose id equals `id` (SQL's =), or null.
  const ProjectState* find(const Cell& id) const { return by_id_.find(id); }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
  TypedIds<ProjectState> by_id_;
  std::deque<std::string> texts_;  // the areas' ids; a deque keeps them in place
};

// Everything the sidebar counts of the open tasks, from one pass: the list
// lengths, per effective area the number of open tasks, per project the
// number of its open tasks and of those in the next list, and per context
// the links that count for it. The pass reads each open task once, through the tasks_list
// index, with its live links (one row per link, at least one row per task),
// and tests the lists' conditions here, on the values it read, rather than
// in SQL for every task: each test below is its list's condition in
// view_defs() (or tally_columns() for overdue and the contexts) with SQL's
// rules for NULL and for values of other types. plain_counts() is the same in
// SQL, and the tests hold the two to each other.
struct OpenTally {
  Counts counts;
  TypedIds<int64_t> by_area;
  ProjectStates projects;
  std::vector<ProjectCount> by_project;  // by ProjectState::slot
  TypedIds<int64_t> by_context;
};

// The open tasks' columns the tally reads, ?1 being today; their
// condition is added after it.
const std::string& tally_sql() {
  static const std::string sql =
      "SELECT t.rowid, t.list, t.project_id, t.area_id, t.recurrence IS NULL, t.due, "
      "t.defer_until, t.my_day, t.important, lc.context_id FROM tasks t "
      // Only a task in these lists, not deferred, can count for a context:
      // for the others the NULL key spares SQLite the search for links.
      "LEFT JOIN task_contexts lc ON lc.task_id = CASE WHEN t.list IN ('next','inbox') AND " +
      std::string(kDeferOk) + " THEN t.id END AND lc.deleted = 0 " +
      "WHERE t.deleted = 0 AND t.status = 'open'";
  return sql;
}

// Counts the rows of a tally_sql() statement into `tally`.
// The projects are `projects`, whose slots `tally` counts in.
Status tally_rows(sql::Statement& st, std::string_view today, const ProjectStates& projects,
                  OpenTally& tally) {
  enum { kRowid, kList, kProject, kArea, kNoRule, kDue, kDefer, kMyDay, kImportant, kContext };
  Counts& c = tally.counts;
  int64_t rowid = 0;
  bool first = true, context_counts = false;
  while (KIV_TRY(st.step())) {
    if (first || st.int64(kRowid) != rowid) {
      first = false;
      rowid = st.int64(kRowid);
      const Cell list = cell(st, kList), project_id = cell(st, kProject);
      const Cell due = cell(st, kDue), defer = cell(st, kDefer), my_day = cell(st, kMyDay);
      const bool no_rule = st.int64(kNoRule) == 1;
      const ProjectState* q = projects.find(project_id);
      const ProjectState* p = q && q->live ? q : nullptr;
      // kProjActive, and the same of q (kProjectActiveOrNone).
      const bool p_active = sql_null(project_id) || !p || p->active;
      const bool q_active = sql_null(project_id) || !q || q->active;
      const bool defer_ok = sql_null(defer) || sql_le(defer, today);
      const bool on_today = sql_eq(my_day, today) || sql_le(due, today) || sql_le(defer, today);
      const bool inbox = sql_eq(list, "inbox"), next = sql_eq(list, "next");
      const bool not_someday = sql_ne(list, "someday");
      c.inbox += inbox && sql_null(project_id) && no_rule && sql_null(due) && defer_ok && !on_today;
      c.today += p_active && not_someday && on_today;
      c.next += (next || (inbox && (!sql_null(project_id) || !no_rule))) && sql_null(due) &&
                defer_ok && p_active && !on_today;
      c.waiting += sql_eq(list, "waiting") && defer_ok;
      c.scheduled += not_someday && p_active && (!sql_null(due) || !sql_null(defer));
      c.someday += sql_eq(list, "someday");
      c.starred += is_one(st, kImportant) && not_someday && p_active;
      c.overdue += not_someday && sql_lt(due, today) && q_active;
      context_counts = (next || inbox) && defer_ok && q_active;
      // The effective area: the live project's, else the task's own.
      int64_t* area_open = nullptr;
      if (p) {
        ProjectCount& counted = tally.by_project[p->slot];
        if (!counted.area_known && !sql_null(p->area))
          counted.area_open = &tally.by_area.at(p->area);
        counted.area_known = true;
        area_open = counted.area_open;
      } else if (const Cell area = cell(st, kArea); !sql_null(area)) {
        area_open = &tally.by_area.at(area);
      }
      if (area_open) ++*area_open;
      if (q) {
        ProjectCount& counted = tally.by_project[q->slot];
        ++counted.open;
        counted.in_next += next;
      }
    }
    if (const Cell context = cell(st, kContext); context_counts && !sql_null(context))
      ++tally.by_context.at(context);
  }
  return {};
}

// Adds what `part` counted to `tally`; both count the same projects.
void add_tally(OpenTally& tally, OpenTally& part) {
  Counts& c = tally.counts;
  const Counts& p = part.counts;
  c.inbox += p.inbox;
  c.today += p.today;
  c.next += p.next;
  c.waiting += p.waiting;
  c.scheduled += p.scheduled;
  c.someday += p.someday;
  c.starred += p.starred;
  c.overdue += p.overdue;
  part.by_area.each([&](const Cell& id, int64_t n) { tally.by_area.at(id) += n; });
  part.by_context.each([&](const Cell& id, int64_t n) { tally.by_context.at(id) += n; });
  for (size_t i = 0; i < part.by_project.size(); ++i) {
    tally.by_project[i].open += part.by_project[i].open;
    tally.by_project[i].in_next += part.by_project[i].in_next;
  }
}

// With `helpers`, read in parts when they can.
Result<OpenTally> open_tally(Store& store, std::string_view today, Helpers* helpers = nullptr) {
  OpenTally tally;
  tally.projects = KIV_TRY(ProjectStates::read(store));
  tally.by_project.resize(tally.projects.size());
  if (helpers) {
    static const ViewDef::Split split{std::string(kOpen) + " AND " KIV_LISTS, {}, "open"};
    const Ranges ranges = KIV_TRY(split_ranges(store, *helpers, split));
    if (ranges.count) {
      const std::string sql = in_range(tally_sql(), split);
      std::vector<OpenTally> parts(ranges.count);
      for (OpenTally& part : parts) part.by_project.resize(tally.projects.size());
      KIV_TRY(read_ranges(store, *helpers, ranges,
                          [&](sql::Connection& conn, int64_t lo, int64_t hi, size_t i) -> Status {
                            sql::Statement st = KIV_TRY(conn.cached(sql));
                            st.bind(1, today).bind(8, lo).bind(9, hi);
                            return tally_rows(st, today, tally.projects, parts[i]);
                          }));
      for (OpenTally& part : parts) add_tally(tally, part);
      return tally;
    }
  }
  sql::Statement st = KIV_TRY(store.conn().cached(tally_sql()));
  st.bind(1, today);
  KIV_TRY(tally_rows(st, today, tally.projects, tally));
  return tally;
}

// `head` (a SELECT over projects p) for the live projects, active first,
// then someday, then (when `include_finished`) the others, each group by
// sort key and title.
std::string projects_sql(std::string_view head, bool include_finished) {
  return std::string(head) + " WHERE p.deleted = 0 " +
         (include_finished ? "" : "AND p.status IN ('active','someday') ") +
         "ORDER BY CASE p.status WHEN 'active' THEN 0 WHEN 'someday' THEN 1 ELSE 2 END, p.sort, "
         "p.title";
}

Named named_of_sidebar_row(const sql::Statement& st) {
  Named n;
  n.id = st.text(0);
  n.name = st.text(1);
  n.icon = st.opt_text(2);
  n.open = st.int64(3);
  return n;
}

}  // namespace

void set_split_reads(SplitReads split) {
  g_split_from.store(split.from_tasks);
  g_split_parts.store(split.parts);
}

// A constant, so that it is ready before any other file's static data.
const std::string_view kTaskSelect =
    "SELECT " KIV_ROW_HEAD
    "(SELECT group_concat(c.name, ' ') FROM task_contexts tc JOIN contexts c ON c.id = "
    "tc.context_id WHERE tc.task_id = t.id AND tc.deleted = 0 AND c.deleted = 0), "
    "t.notes <> '', "
    "(SELECT count(*) FROM steps s WHERE s.task_id = t.id AND s.deleted = 0), "
    "(SELECT count(*) FROM steps s WHERE s.task_id = t.id AND s.deleted = 0 AND s.done = 1), "
    KIV_ROW_TAIL " " KIV_TASK_FROM;

#undef KIV_ROW_TAIL
#undef KIV_ROW_HEAD
#undef KIV_ROW_HEAD_OF
#undef KIV_TASK_FROM
#undef KIV_AREA_JOIN
#undef KIV_PROJECT_JOIN
#undef KIV_AREA_EXPR


Result<TaskRow> row(const sql::Statement& st) {
  TaskRow r;
  RuleWords rules;
  fill_row(st, r, rules);
  return r;
}

Result<std::vector<TaskRow>> view(Store& store, const View& v, std::string_view today) {
  Helpers helpers = view_defs()[v.kind].split ? Helpers::prepare(store) : Helpers();
  ReadSnapshot snap = KIV_TRY(ReadSnapshot::begin(store.conn()));
  const ViewDef def = KIV_TRY(read_def(store, v));
  const uint64_t limit = def.limit > 0 ? static_cast<uint64_t>(def.limit) : UINT64_MAX;
  if (def.keys_first) {
    Ranked ranked = KIV_TRY(rank(store, def.source, def.cond, def.sort_keys(), def.binds_id, v,
                                 today, &helpers, def.split, limit));
    return rows_at(store, ranked.first(limit), &helpers);
  }
  return whole_list(store, def, v, today, limit, &helpers);
}

Result<ViewPage> view_page(Store& store, const View& v, std::string_view today, uint64_t limit) {
  Helpers helpers = view_defs()[v.kind].split ? Helpers::prepare(store) : Helpers();
  ReadSnapshot snap = KIV_TRY(ReadSnapshot::begin(store.conn()));
  const ViewDef def = KIV_TRY(read_def(store, v));
  // A list with a limit of its own is at most that long.
  const uint64_t own = def.limit > 0 ? static_cast<uint64_t>(def.limit) : UINT64_MAX;
  Ranked ranked = KIV_TRY(rank(store, def.source, def.cond, def.sort_keys(), def.binds_id, v,
                               today, &helpers, def.split, std::min(limit, own)));
  const uint64_t length = std::min(ranked.size(), own);
  ViewPage page;
  page.count = static_cast<int64_t>(length);
  page.rows = KIV_TRY(rows_at(store, ranked.first(std::min(limit, length)), &helpers));
  return page;
}

Result<std::vector<TaskRow>> completed(Store& store, const View& v, std::string_view today) {
  const ViewDef& def = view_defs()[v.kind];
  if (def.done_cond.empty()) return std::vector<TaskRow>{};
  static const Order kNewestFirst = {{"t.completed_at", true}};
  ReadSnapshot snap = KIV_TRY(ReadSnapshot::begin(store.conn()));
  Ranked ranked =
      KIV_TRY(rank(store, "tasks t", "t.deleted = 0 AND t.status = 'done' AND " + def.done_cond, kNewestFirst,
                   def.binds_id, v, today));
  return rows_at(store, ranked.first(100));
}

Result<std::vector<TaskRow>> plain_list(Store& store, const View& v, std::string_view today,
                                        bool done) {
  const ViewDef& def = view_defs()[v.kind];
  std::string sql = std::string(kTaskSelect) + " WHERE ";
  if (done) {
    if (def.done_cond.empty()) return std::vector<TaskRow>{};
    sql += "t.deleted = 0 AND t.status = 'done' AND " + def.done_cond +
           " ORDER BY t.completed_at DESC LIMIT 100";
  } else {
    sql += (def.plain_cond.empty() ? def.cond : def.plain_cond) + " " + order_by(def.order);
    if (def.limit > 0) sql += " LIMIT " + std::to_string(def.limit);
  }
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  st.bind(1, today);
  if (def.binds_id) st.bind(2, second_param(v));
  std::vector<TaskRow> rows;
  RuleWords rules;
  while (KIV_TRY(st.step())) fill_row(st, rows.emplace_back(), rules);
  return rows;
}

Result<Counts> counts(Store& store, std::string_view today) {
  Helpers helpers = Helpers::prepare(store);
  ReadSnapshot snap = KIV_TRY(ReadSnapshot::begin(store.conn()));
  return KIV_TRY(open_tally(store, today, &helpers)).counts;
}

Result<Counts> plain_counts(Store& store, std::string_view today) {
  static const std::string sql = "SELECT " + tally_columns(false, true) +
                                 std::string(kOpenTasksFrom) + std::string(kOpenTasksWhere);
  Counts c;
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  st.bind(1, today);
  if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
  add_to_counts(st, 0, c);
  return c;
}

// The sidebar statements count in one grouped pass over the tasks and join
// the numbers to their records, rather than counting once per record.

Result<std::vector<Named>> areas(Store& store) {
  static const std::string sql =
      "SELECT a.id, a.title, a.icon, COALESCE(n.open, 0) FROM areas a LEFT JOIN ("
      "SELECT " + std::string(kAreaExpr) + " AS area_id, count(*) AS open FROM tasks t "
      "LEFT JOIN projects p ON p.id = t.project_id AND p.deleted = 0 WHERE " +
      std::string(kOpen) + " GROUP BY 1) n ON n.area_id = a.id "
      "WHERE a.deleted = 0 ORDER BY a.title COLLATE NOCASE";
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  std::vector<Named> out;
  while (KIV_TRY(st.step())) out.push_back(named_of_sidebar_row(st));
  return out;
}

Result<std::vector<Named>> contexts(Store& store, std::string_view today) {
  static const std::string sql =
      "SELECT c.id, c.name, c.icon, COALESCE(n.open, 0) FROM contexts c LEFT JOIN ("
      "SELECT tc.context_id AS context_id, count(*) AS open FROM task_contexts tc "
      "JOIN tasks t ON t.id = tc.task_id LEFT JOIN projects p ON p.id = t.project_id WHERE " +
      all_of({"tc.deleted = 0", kOpen, "t.list IN ('next','inbox')", kDeferOk, kProjActive}) +
      " GROUP BY tc.context_id) n ON n.context_id = c.id "
      "WHERE c.deleted = 0 ORDER BY c.sort, c.name";
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  st.bind(1, today);
  std::vector<Named> out;
  while (KIV_TRY(st.step())) out.push_back(named_of_sidebar_row(st));
  return out;
}

Result<std::vector<Named>> projects(Store& store, bool include_finished) {
  // open: live open tasks of the project in any list; in_next: those in next.
  const std::string sql = projects_sql(
      "SELECT p.id, p.title, p.area_id, p.status, COALESCE(n.open, 0), COALESCE(n.in_next, 0), "
      "p.created_at, p.completed_at, p.icon FROM projects p LEFT JOIN ("
      "SELECT t.project_id AS project_id, count(*) AS open, "
      "sum(CASE WHEN t.list = 'next' THEN 1 ELSE 0 END) AS in_next FROM tasks t "
      "WHERE t.deleted = 0 AND t.status = 'open' AND t.project_id IS NOT NULL "
      "GROUP BY t.project_id) n ON n.project_id = p.id",
      include_finished);
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  std::vector<Named> out;
  while (KIV_TRY(st.step())) {
    Named n;
    n.id = st.text(0);
    n.name = st.text(1);
    n.area_id = st.opt_text(2);
    n.status = st.opt_text(3);
    n.open = st.int64(4);
    n.stalled = n.status == "active" && st.int64(5) == 0;
    n.created_at = st.text(6);
    n.completed_at = st.opt_text(7);
    n.icon = st.opt_text(8);
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<Named>> names(Store& store, store::Entity kind) {
  std::string sql;
  if (kind == store::Entity::area)
    sql = "SELECT a.id, a.title FROM areas a WHERE a.deleted = 0 ORDER BY a.title COLLATE NOCASE";
  else if (kind == store::Entity::project)
    sql = projects_sql("SELECT p.id, p.title FROM projects p", true);
  else if (kind == store::Entity::context)
    sql = "SELECT c.id, c.name FROM contexts c WHERE c.deleted = 0 ORDER BY c.sort, c.name";
  else
    return std::vector<Named>{};
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  std::vector<Named> out;
  while (KIV_TRY(st.step())) {
    Named& n = out.emplace_back();
    n.id = st.text(0);
    n.name = st.text(1);
  }
  return out;
}

namespace {

// The records `sql` reads (id, name, icon), each with its number in `open`.
Result<std::vector<Named>> named_with_open(Store& store, std::string_view sql,
                                           const TypedIds<int64_t>& open) {
  sql::Statement st = KIV_TRY(store.conn().cached(sql));
  std::vector<Named> out;
  while (KIV_TRY(st.step())) {
    Named& n = out.emplace_back();
    if (const int64_t* number = open.find(cell(st, 0))) n.open = *number;
    n.id = st.text(0);
    n.name = st.text(1);
    n.icon = st.opt_text(2);
  }
  return out;
}

}  // namespace

Result<SidebarLists> sidebar(Store& store, std::string_view today, bool include_finished) {
  // The numbers and the records they belong to, as of one moment.
  Helpers helpers = Helpers::prepare(store);
  ReadSnapshot snap = KIV_TRY(ReadSnapshot::begin(store.conn()));
  SidebarLists out;
  OpenTally tally = KIV_TRY(open_tally(store, today, &helpers));
  out.counts = tally.counts;
  out.contexts = KIV_TRY(named_with_open(
      store, "SELECT c.id, c.name, c.icon FROM contexts c WHERE c.deleted = 0 ORDER BY c.sort, c.name",
      tally.by_context));
  out.areas = KIV_TRY(named_with_open(store,
                                      "SELECT a.id, a.title, a.icon FROM areas a WHERE a.deleted = 0 "
                                      "ORDER BY a.title COLLATE NOCASE",
                                      tally.by_area));
  sql::Statement st = KIV_TRY(store.conn().cached(projects_sql(
      "SELECT p.id, p.title, p.area_id, p.status, p.created_at, p.completed_at, p.icon "
      "FROM projects p",
      include_finished)));
  while (KIV_TRY(st.step())) {
    Named& n = out.projects.emplace_back();
    int64_t in_next = 0;
    if (const ProjectState* state = tally.projects.find(cell(st, 0))) {
      const ProjectCount& counted = tally.by_project[state->slot];
      n.open = counted.open;
      in_next = counted.in_next;
    }
    n.id = st.text(0);
    n.name = st.text(1);
    n.area_id = st.opt_text(2);
    n.status = st.opt_text(3);
    n.created_at = st.text(4);
    n.completed_at = st.opt_text(5);
    n.icon = st.opt_text(6);
    n.stalled = n.status == "active" && in_next == 0;
  }
  return out;
}

Result<TaskDetail> task_detail(Store& store, std::string_view task_id) {
  sql::Connection& conn = store.conn();
  TaskDetail d;
  {
    sql::Statement st = KIV_TRY(conn.cached(std::string(kTaskSelect) + " WHERE t.id = ?1"));
    st.bind(1, task_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    d.row = KIV_TRY(row(st));
  }
  std::optional<std::string> rule;
  {
    sql::Statement st = KIV_TRY(
        conn.cached("SELECT notes, reminder_at, recurrence, created_at FROM tasks WHERE id = ?1"));
    st.bind(1, task_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    d.notes = st.text(0);
    d.reminder_at = st.opt_text(1);
    rule = st.opt_text(2);
    d.created_at = st.text(3);
  }
  {
    sql::Statement st = KIV_TRY(conn.cached(
        "SELECT context_id FROM task_contexts WHERE task_id = ?1 AND deleted = 0"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step())) d.context_ids.push_back(st.text(0));
  }
  {
    sql::Statement st = KIV_TRY(conn.cached(
        "SELECT id, title, done, created_at FROM steps WHERE task_id = ?1 AND deleted = 0 "
        "ORDER BY sort, created_at"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step()))
      d.steps.push_back(Step{st.text(0), st.text(1), st.int64(2) != 0, st.text(3)});
  }
  {
    sql::Statement st = KIV_TRY(conn.cached(
        "SELECT completed_at, due FROM completions WHERE task_id = ?1 AND deleted = 0 "
        "ORDER BY completed_at DESC LIMIT 30"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step())) d.history.push_back(Completion{st.opt_text(0), st.opt_text(1)});
  }
  {
    sql::Statement st = KIV_TRY(
        conn.cached("SELECT count(*) FROM completions WHERE task_id = ?1 AND deleted = 0"));
    st.bind(1, task_id);
    d.history_total = KIV_TRY(sql::query_one(st, [](const sql::Statement& s) { return s.int64(0); }));
  }
  if (rule) {
    if (auto parsed = recur::Recurrence::parse(*rule)) d.recurrence = std::move(*parsed);
  }
  d.attachments = KIV_TRY(attach::list(store, std::string(task_id)));
  return d;
}

}  // namespace kiv_core::kiv
