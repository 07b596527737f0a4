#include "core/base/paths.hpp"
#include "core/mstodo/import_mstodo.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "core/base/civil_date.hpp"
#include "core/tasks/kiv.hpp"
#include "core/tasks/recur.hpp"

namespace kiv_core::import_mstodo {

namespace {

using store::Entity;
using store::Fields;

constexpr std::string_view kLabel = "Import from Microsoft To Do";
constexpr std::string_view kSource = "mstodo";
constexpr std::string_view kUntitled = "Untitled";

// ---------------------------------------------------------------------------
// Text helpers

using kiv::trim;

// The full Unicode lower-case mapping (not ASCII only).
std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The first `count` Unicode scalar values of valid UTF-8 `text` (all of it
// when shorter).
std::string first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    i = std::min(text.size(), i + len);
  }
  return std::string(text.substr(0, i));
}

// A JSON member, or null when `value` is no object or lacks the key.
const Json& at(const Json& value, std::string_view key) {
  static const Json null;
  if (!value.is_object()) return null;
  auto it = value.find(key);
  return it == value.end() ? null : *it;
}

// The text of a JSON text (empty included); else none.
std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool is_completed(const Json& task) { return at(task, "status") == "completed"; }

// Reads "Y-M-D" (a four-digit year, a month and a day of one or two digits,
// nothing else) as a valid date.
bool read_date(std::string_view d, int64_t& y, unsigned& m, unsigned& day) {
  auto digits = [&](size_t& i, size_t min, size_t max, int64_t& out) {
    size_t start = i;
    out = 0;
    while (i < d.size() && i - start < max && d[i] >= '0' && d[i] <= '9') out = out * 10 + (d[i++] - '0');
    return i - start >= min;
  };
  size_t i = 0;
  int64_t yy, mm, dd;
  if (!digits(i, 4, 4, yy) || i >= d.size() || d[i++] != '-') return false;
  if (!digits(i, 1, 2, mm) || i >= d.size() || d[i++] != '-') return false;
  if (!digits(i, 1, 2, dd) || i != d.size()) return false;
  if (mm < 1 || mm > 12 || dd < 1 ||
      dd > civil_date::days_in_month(yy, static_cast<unsigned>(mm))) {
    return false;
  }
  y = yy;
  m = static_cast<unsigned>(mm);
  day = static_cast<unsigned>(dd);
  return true;
}

std::string write_date(int64_t y, unsigned m, unsigned d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// ---------------------------------------------------------------------------
// Reading rules: the messages follow the usual JSON reader's wording.

// Finds the first key given twice in one object of the JSON text.
class DuplicateFinder : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      duplicate = k;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

// Parses JSON text, refusing a key given twice in one object.
Result<Json> parse_strict(std::string_view text) {
  Json value = KIV_TRY(parse_json(text));
  DuplicateFinder finder;
  Json::sax_parse(text.begin(), text.end(), &finder);
  if (finder.duplicate) return fail("duplicate field `" + *finder.duplicate + "`");
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// ListRule

Json ListRule::to_json() const {
  Json out = Json::object();
  switch (as) {
    case As::area:
      out["as"] = "area";
      out["name"] = or_null(name);
      out["someday"] = someday;
      break;
    case As::inbox: out["as"] = "inbox"; break;
    case As::waiting: out["as"] = "waiting"; break;
    case As::context:
      out["as"] = "context";
      out["name"] = name.value_or("");
      break;
    case As::projects: out["as"] = "projects"; break;
    case As::skip: out["as"] = "skip"; break;
  }
  return out;
}

std::string ListRule::to_text() const { return compact(to_json()); }

Result<ListRule> ListRule::from_json(const Json& value) {
  if (!value.is_object())
    return fail(invalid_type(value, "internally tagged enum ListRule", Quoting::debug));
  auto tag_it = value.find("as");
  if (tag_it == value.end()) return fail("missing field `as`");
  if (!tag_it->is_string()) return fail(invalid_type(*tag_it, "variant identifier", Quoting::debug));
  const std::string tag = tag_it->get<std::string>();
  auto name_it = value.find("name");
  if (tag == "area") {
    ListRule rule = area(std::nullopt, false);
    if (name_it != value.end() && !name_it->is_null()) {
      if (!name_it->is_string()) return fail(invalid_type(*name_it, "a string", Quoting::debug));
      rule.name = name_it->get<std::string>();
    }
    if (auto it = value.find("someday"); it != value.end()) {
      if (!it->is_boolean()) return fail(invalid_type(*it, "a boolean", Quoting::debug));
      rule.someday = it->get<bool>();
    }
    return rule;
  }
  if (tag == "inbox") return inbox();
  if (tag == "waiting") return waiting();
  if (tag == "context") {
    if (name_it == value.end()) return fail("missing field `name`");
    if (!name_it->is_string()) return fail(invalid_type(*name_it, "a string", Quoting::debug));
    return context(name_it->get<std::string>());
  }
  if (tag == "projects") return projects();
  if (tag == "skip") return skip();
  return fail("unknown variant `" + tag +
              "`, expected one of `area`, `inbox`, `waiting`, `context`, `projects`, `skip`");
}

Result<ListRule> ListRule::parse(std::string_view text) {
  Json value = KIV_TRY(parse_strict(text));
  return from_json(value);
}

ListRule guess(std::string_view list_name) {
  const std::string n = lower(trim(list_name));
  auto equals = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  auto contains = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return n.find(w) != std::string::npos; });
  };
  if (equals({"todo", "tasks", "inbox", "today", "to do", "my day", "untitled list"}))
    return ListRule::inbox();
  if (equals({"flagged email", "flagged emails"})) return ListRule::skip();
  if (contains({"waiting"})) return ListRule::waiting();
  if (contains({"someday", "maybe", "movies", "books", "to read", "to watch", "ideas", "wish"}))
    return ListRule::area(std::nullopt, true);
  if (equals({"calls", "phone", "phone calls"})) return ListRule::context("@calls");
  if (equals({"projects", "project list"})) return ListRule::projects();
  if (contains({"shopping", "groceries", "grocery", "errands"}))
    return ListRule::context(contains({"errands"}) ? "@errands" : "@shopping");
  return ListRule::area(std::nullopt, false);
}

ListRule Mapping::rule_for(std::string_view list_name) const {
  auto it = rules.find(std::string(list_name));
  return it != rules.end() ? it->second : guess(list_name);
}

Result<Mapping> Mapping::from_json(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "a map", Quoting::debug));
  Mapping mapping;
  for (auto it = value.begin(); it != value.end(); ++it) {
    ListRule rule = KIV_TRY(ListRule::from_json(it.value()));
    mapping.rules.insert_or_assign(it.key(), std::move(rule));
  }
  return mapping;
}

Result<Mapping> Mapping::parse(std::string_view text) {
  Json value = KIV_TRY(parse_strict(text));
  return from_json(value);
}

// ---------------------------------------------------------------------------
// To Do values and dates

std::optional<std::string> s(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<Json> many(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_array()) return std::vector<Json>(value.begin(), value.end());
  return {value};
}

std::optional<std::string> datetime_of(const Json& date_time) {
  auto t = s(at(date_time, "dateTime"));
  if (!t) return std::nullopt;
  std::string out = first_chars(*t, 19);
  const Json& zone = at(date_time, "timeZone");
  if (zone.is_string()) {
    const auto& z = zone.get_ref<const std::string&>();
    if (z.size() == 3 && (z[0] | 0x20) == 'u' && (z[1] | 0x20) == 't' && (z[2] | 0x20) == 'c')
      out += 'Z';
  }
  return out;
}

std::optional<std::string> date_of(const Json& date_time) {
  auto t = s(at(date_time, "dateTime"));
  if (!t) return std::nullopt;
  std::string d = first_chars(*t, 10);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t->size() > 12 && digit((*t)[11]) && digit((*t)[12]) &&
      ((*t)[11] - '0') * 10 + ((*t)[12] - '0') >= 12) {
    int64_t y;
    unsigned m, day;
    if (read_date(d, y, m, day)) {
      civil_date::Ymd next =
          civil_date::civil_from_days(civil_date::days_from_civil(y, m, day) + 1);
      return write_date(next.year, next.month, next.day);
    }
  }
  return d;
}

// ---------------------------------------------------------------------------
// Export folder

namespace {

// The largest list file read; a bigger one is refused before it is read.
constexpr size_t kExportFileLimit = size_t{256} << 20;

// many of the file's "tasks", moved out of the parsed file rather than copied.
std::vector<Json> take_many(Json& file) {
  if (!file.is_object()) return {};
  auto it = file.find("tasks");
  if (it == file.end() || it->is_null()) return {};
  if (!it->is_array()) return {std::move(*it)};
  std::vector<Json> out;
  out.reserve(it->size());
  for (Json& t : *it) out.push_back(std::move(t));
  return out;
}

}  // namespace

Result<Lists> read_export(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const std::string where = "reading " + folder.string();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error(ec.message()).context(where));
  std::vector<std::string> paths;
  // An entry the listing cannot give ends the read: skipping it would give
  // an import that looks whole but is not.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!is_utf8(file)) continue;
    if (file.size() >= 10 && file.starts_with("list_") && file.ends_with(".json"))
      paths.push_back(it->path().string());
  }
  if (ec) return fail(Error(ec.message()).context(where));
  std::sort(paths.begin(), paths.end());

  Lists lists;
  for (const auto& path : paths) {
    std::string text = KIV_TRY(kiv_core::paths::read_file(path, kExportFileLimit));
    if (!is_utf8(text)) return fail(Error("stream did not contain valid UTF-8").context("reading " + path));
    std::string_view rest = text;
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    auto parsed = parse_json(rest);
    if (!parsed) return fail(std::move(parsed.error()).context("parsing " + path));
    text.clear();
    text.shrink_to_fit();
    Json& value = *parsed;
    SrcList list;
    list.name = s(at(at(value, "list"), "displayName")).value_or(std::string(kUntitled));
    list.tasks = take_many(value);
    lists.push_back(std::move(list));
  }
  return lists;
}

Result<Report> import_dir(store::Store& store, const std::filesystem::path& folder,
                          const Mapping& mapping) {
  Lists lists = KIV_TRY(read_export(folder));
  return import_lists(store, std::move(lists), mapping);
}

// ---------------------------------------------------------------------------
// The import

Result<NameCache> existing_by_name(store::Store& store, std::string_view table,
                                   std::string_view column) {
  // Oldest first, so that among live records sharing a name the oldest wins.
  const std::string sql = "SELECT id, " + std::string(column) + " FROM " + std::string(table) +
                          " WHERE deleted = 0 ORDER BY created_at, id";
  auto st = KIV_TRY(store.conn().prepare(sql));
  NameCache cache;
  while (KIV_TRY(st.step())) cache.emplace(lower(st.text(1)), st.text(0));
  return cache;
}

Result<std::string> get_or_create(store::Txn& txn, NameCache& cache, Entity kind,
                                  std::string_view field, const std::string& wanted,
                                  uint64_t& counter) {
  std::string key = lower(wanted);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::string id = KIV_TRY(txn.create(kind, Fields{{std::string(field), wanted}}));
  cache.emplace(std::move(key), id);
  ++counter;
  return id;
}

Status map(sql::Connection& conn, const std::string& todo_id, std::string_view entity,
           const std::string& entity_id) {
  auto st = KIV_TRY(conn.cached(
      "INSERT OR REPLACE INTO import_map (source, source_id, entity, entity_id) "
      "VALUES (?1, ?2, ?3, ?4)"));
  st.bind(1, kSource).bind(2, todo_id).bind(3, entity).bind(4, entity_id);
  return st.run();
}

namespace {

// The notes of a To Do task: "body"."content" trimmed, when not empty.
std::optional<std::string> notes_of(const Json& t) {
  auto content = text_of(at(at(t, "body"), "content"));
  if (!content) return std::nullopt;
  std::string notes = trim(*content);
  if (notes.empty()) return std::nullopt;
  return notes;
}

std::string title_of(const Json& t) { return trim(text_of(at(t, "title")).value_or("")); }

// date_of of t's "dueDateTime" when it is a real calendar day. A date that
// is not (2024-02-30) is left out with a warning naming the task, since a
// stored impossible date would stop a repeating task from ever completing.
std::optional<std::string> due_of(const Json& t, Report& report) {
  auto due = date_of(at(t, "dueDateTime"));
  if (!due || recur::parse_date(*due)) return due;
  report.warnings.push_back(compact(at(t, "title")) + ": due date " + *due +
                            " is not a calendar day; left out");
  return std::nullopt;
}
std::string id_of(const Json& t) { return text_of(at(t, "id")).value_or(""); }

// The time a ticked checklist item was checked: its text unchanged, else null.
Json checked_at(const Json& item) {
  if (at(item, "isChecked") != true) return nullptr;
  return or_null(text_of(at(item, "checkedDateTime")));
}

// import_map rows whose record (a task or a project) still lives.
Result<std::unordered_map<std::string, std::string>> imported_before(store::Store& store) {
  auto st = KIV_TRY(store.conn().prepare(
      "SELECT m.source_id, m.entity_id FROM import_map m WHERE m.source = ?1 AND ("
      "EXISTS (SELECT 1 FROM tasks t WHERE t.id = m.entity_id AND t.deleted = 0) OR "
      "EXISTS (SELECT 1 FROM projects p WHERE p.id = m.entity_id AND p.deleted = 0))"));
  st.bind(1, kSource);
  std::unordered_map<std::string, std::string> out;
  while (KIV_TRY(st.step())) out.emplace(st.text(0), st.text(1));
  return out;
}

// One plain task of a list in project mode becomes a project; its checklist
// items become the project's tasks.
Result<std::string> import_project(store::Txn& txn, const Json& t, Report& report, double sort) {
  const bool done = is_completed(t);
  Fields fields;
  fields.emplace_back("title", title_of(t));
  fields.emplace_back("status", done ? "done" : "active");
  fields.emplace_back("sort", sort);
  if (auto notes = notes_of(t)) fields.emplace_back("notes", *notes);
  if (auto due = due_of(t, report)) fields.emplace_back("due", *due);
  if (done) {
    auto when = datetime_of(at(t, "completedDateTime"));
    fields.emplace_back("completed_at", or_null(when));
  }
  if (auto created = s(at(t, "createdDateTime"))) fields.emplace_back("created_at", *created);
  std::string project = KIV_TRY(txn.create(Entity::project, fields));
  ++report.projects;

  auto items = many(at(t, "checklistItems"));
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    const bool ticked = at(item, "isChecked") == true;
    KIV_TRY(txn.create(Entity::task,
                       Fields{{"title", trim(text_of(at(item, "displayName")).value_or(""))},
                              {"list", "next"},
                              {"project_id", project},
                              {"status", ticked ? "done" : "open"},
                              {"completed_at", checked_at(item)},
                              {"sort", static_cast<double>(i)}}));
    ++(ticked ? report.tasks_done : report.tasks_open);
  }
  return project;
}

Status import_group(store::Txn& txn, const std::string& list_name, std::vector<const Json*> members,
                    const Target& list_target,
                    const std::unordered_map<std::string, std::string>& before, Report& report,
                    double& sort) {
  // Members without a completion time first, a finished one before an open
  // one; then the finished ones from the oldest completion on.
  struct Keyed {
    std::string completion;
    bool open;
    const Json* task;
  };
  std::vector<Keyed> sorted;
  sorted.reserve(members.size());
  for (const Json* m : members)
    sorted.push_back({datetime_of(at(*m, "completedDateTime")).value_or(""), !is_completed(*m), m});
  std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
    if (a.completion != b.completion) return a.completion < b.completion;
    return a.open < b.open;
  });

  std::optional<std::string> existing;
  for (const auto& k : sorted) {
    if (auto it = before.find(id_of(*k.task)); it != before.end()) {
      existing = it->second;
      break;
    }
  }
  std::vector<const Json*> open;
  for (const auto& k : sorted)
    if (k.open) open.push_back(k.task);
  const Json& rep = open.empty() ? *sorted.back().task : *open.front();
  const std::string rep_id = id_of(rep);

  std::string task_id;
  if (existing) {
    task_id = *existing;
    if (auto due = due_of(rep, report))
      KIV_TRY(txn.set(Entity::task, task_id, "due", *due));
  } else {
    sort += 1;
    std::optional<std::string> rule_text;
    auto rule = recur::Recurrence::from_mstodo(at(at(rep, "recurrence"), "pattern"));
    if (rule) {
      rule_text = rule->text();
    } else {
      report.warnings.push_back(compact(at(rep, "title")) + ": " + rule.error().top());
    }
    ++report.repeating;
    Target target = list_target;
    if (target.list == "inbox") target.list = "next";
    target.project_mode = false;
    task_id = KIV_TRY(import_task(txn, rep, target, rule_text, report, sort));
  }

  for (const auto& k : sorted) {
    const Json& m = *k.task;
    const std::string m_id = id_of(m);
    if (before.contains(m_id)) {
      ++report.skipped_existing;
      continue;
    }
    if (!k.open) {
      const bool is_rep_itself = !existing && open.empty() && m_id == rep_id;
      if (!is_rep_itself) {
        auto when = datetime_of(at(m, "completedDateTime"));
        auto due = due_of(m, report);
        KIV_TRY(txn.create(Entity::completion,
                           Fields{{"task_id", task_id},
                                  {"completed_at", or_null(when)},
                                  {"due", or_null(due)},
                                  {"created_at", when.value_or("")}}));
        ++report.completions;
      }
    } else if (open.size() >= 2 && m_id != rep_id) {
      report.warnings.push_back("\"" + text_of(at(m, "title")).value_or("") + "\" in " + list_name +
                                " is open twice in To Do; kept one");
    }
    KIV_TRY(map(txn.conn(), m_id, "task", task_id));
  }
  return {};
}

}  // namespace

Result<std::string> import_task(store::Txn& txn, const Json& t, const Target& target,
                                const std::optional<std::string>& recurrence_text,
                                Report& report, double sort) {
  const bool done = is_completed(t);
  Fields fields;
  fields.emplace_back("title", title_of(t));
  fields.emplace_back("list", target.list);
  fields.emplace_back("sort", sort);
  fields.emplace_back("status", done ? "done" : "open");
  fields.emplace_back("important", at(t, "importance") == "high");
  if (auto notes = notes_of(t)) fields.emplace_back("notes", *notes);
  if (target.area_id) fields.emplace_back("area_id", *target.area_id);
  if (auto due = due_of(t, report)) fields.emplace_back("due", *due);
  if (at(t, "isReminderOn") == true) {
    if (auto when = datetime_of(at(t, "reminderDateTime"))) fields.emplace_back("reminder_at", *when);
  }
  if (recurrence_text) fields.emplace_back("recurrence", *recurrence_text);
  if (done) {
    auto when = datetime_of(at(t, "completedDateTime"));
    fields.emplace_back("completed_at", or_null(when));
  }
  if (auto created = s(at(t, "createdDateTime"))) fields.emplace_back("created_at", *created);
  std::string task_id = KIV_TRY(txn.create(Entity::task, fields));
  ++(done ? report.tasks_done : report.tasks_open);

  if (target.context_id) {
    KIV_TRY(txn.create_with_id(Entity::task_context, task_id + ":" + *target.context_id,
                               Fields{{"task_id", task_id}, {"context_id", *target.context_id}}));
  }
  auto items = many(at(t, "checklistItems"));
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    KIV_TRY(txn.create(Entity::step,
                       Fields{{"task_id", task_id},
                              {"title", trim(text_of(at(item, "displayName")).value_or(""))},
                              {"done", at(item, "isChecked") == true},
                              {"done_at", checked_at(item)},
                              {"sort", static_cast<double>(i)}}));
    ++report.steps;
  }
  return task_id;
}

Result<Report> import_lists(store::Store& store, Lists lists, const Mapping& mapping) {
  Report report;
  report.lists = lists.size();
  const auto before = KIV_TRY(imported_before(store));
  NameCache areas = KIV_TRY(existing_by_name(store, "areas", "title"));
  NameCache contexts = KIV_TRY(existing_by_name(store, "contexts", "name"));

  store::Txn txn = KIV_TRY(store.begin_kind(std::string(kLabel), "do", std::nullopt));
  for (const SrcList& list : lists) {
    const ListRule rule = mapping.rule_for(list.name);
    if (rule.as == ListRule::As::skip) continue;

    std::vector<const Json*> plain;
    std::map<std::string, std::vector<const Json*>> groups;  // byte order of keys
    for (const Json& t : list.tasks) {
      if (at(t, "recurrence").is_object())
        groups[lower(trim(text_of(at(t, "title")).value_or("")))].push_back(&t);
      else
        plain.push_back(&t);
    }

    Target target;
    switch (rule.as) {
      case ListRule::As::area:
        target.area_id = KIV_TRY(get_or_create(txn, areas, Entity::area, "title",
                                               rule.name.value_or(list.name), report.areas));
        target.list = rule.someday ? "someday" : "next";
        break;
      case ListRule::As::inbox: target.list = "inbox"; break;
      case ListRule::As::waiting: target.list = "waiting"; break;
      case ListRule::As::context:
        target.context_id = KIV_TRY(get_or_create(txn, contexts, Entity::context, "name",
                                                  rule.name.value_or(""), report.contexts));
        target.list = "next";
        break;
      case ListRule::As::projects:
        target.list = "next";
        target.project_mode = true;
        break;
      case ListRule::As::skip: break;
    }

    double sort = 0;
    for (const Json* t : plain) {
      const std::string id = id_of(*t);
      if (before.contains(id)) {
        ++report.skipped_existing;
        continue;
      }
      sort += 1;
      std::string record;
      if (target.project_mode)
        record = KIV_TRY(import_project(txn, *t, report, sort));
      else
        record = KIV_TRY(import_task(txn, *t, target, std::nullopt, report, sort));
      KIV_TRY(map(txn.conn(), id, target.project_mode ? "project" : "task", record));
    }
    for (auto& [key, members] : groups)
      KIV_TRY(import_group(txn, list.name, std::move(members), target, before, report, sort));
  }
  report.txn = KIV_TRY(txn.commit());
  return report;
}

}  // namespace kiv_core::import_mstodo
