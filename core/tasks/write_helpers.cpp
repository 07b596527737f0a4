// The helpers that the task-model writes share.

#include "core/tasks/write_helpers.hpp"

#include <algorithm>

#include "core/tasks/remind.hpp"

namespace kiv_core::kiv {

namespace detail {

// Sorted here, so the order doesn't rest on how the Json type keeps its keys: title and due come
// out as due, title.
Result<std::vector<std::string>> sorted_names(const Json& changes, std::string_view what) {
  std::vector<std::string> names;
  if (changes.is_null()) return names;
  if (!changes.is_object()) return fail(std::string(what) + " must be a JSON object");
  for (auto it = changes.begin(); it != changes.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  return names;
}

std::string_view name_field(Entity kind) {
  return kind == Entity::context ? "name" : "title";
}

// Goes through name_field, so it serves contexts and steps as well as tasks. A failed read is
// passed on, which lets callers such as delete_step stop before they begin a transaction.
Result<std::string> short_title(Store& store, Entity kind, std::string_view id) {
  std::string title = KIV_TRY(str_field(store, kind, id, name_field(kind)));
  return short_(title);
}

// "Add step ", Milk and an empty ending give: Add step "Milk". Quotes inside the title are left as
// they are.
std::string quoted_label(std::string_view form_before, const std::string& title,
                         std::string_view form_after) {
  return std::string(form_before) + "\"" + title + "\"" + std::string(form_after);
}

// The query must take its argument as ?1. A step that fails midway returns the error, not the rows
// collected so far.
Result<std::vector<std::string>> ids_where(sql::Connection& conn, std::string_view sql,
                                           std::string_view arg) {
  auto st = KIV_TRY(conn.cached(sql));
  st.bind(1, arg);
  std::vector<std::string> out;
  while (KIV_TRY(st.step())) out.push_back(st.text(0));
  return out;
}

// Made from the pair alone, so linking the same task and context again meets the same id: t1 and
// c1 always give t1:c1.
std::string link_id(std::string_view task_id, std::string_view context_id) {
  return std::string(task_id) + ":" + std::string(context_id);
}

Status add_link(Txn& tx, std::string_view task_id, std::string_view context_id) {
  return tx.create_with_id(Entity::task_context, link_id(task_id, context_id),
                           {{"task_id", std::string(task_id)},
                            {"context_id", std::string(context_id)}});
}

Result<Json> important_value(const Json& v) {
  if (v.is_boolean()) return Json(v.get<bool>() ? 1 : 0);
  if (v.is_number_integer()) {
    // An unsigned number counts as an integer too, so each is read in the type it is held in. Any
    // nonzero value, -3 included, becomes 1; 1.0 is a float and is refused.
    bool on = v.is_number_unsigned() ? v.get<uint64_t>() != 0 : v.get<int64_t>() != 0;
    return Json(on ? 1 : 0);
  }
  return fail("task field important must be true, false or a whole number");
}

bool is_project_status(std::string_view status) {
  return status == "active" || status == "someday" || status == "done" || status == "dropped";
}

// A text is shown bare and any other value as JSON, so a wrong list name appears without quotes.
std::string list_error(const Json& v) {
  return "unknown list " + (v.is_string() ? v.get<std::string>() : compact(v));
}

// Fields that hold no date leave first, whatever their value. After that, a value of the wrong
// type and a text that doesn't parse both fall through to the one failure at the end.
Status check_when(std::string_view kind, std::string_view field, const Json& v) {
  bool of_task = kind == "task";
  bool is_reminder = of_task && field == "reminder_at";
  // due is checked for either kind, the other dates only for a task: defer_until with kind
  // "project" passes unchecked.
  bool is_date = field == "due" || (of_task && (field == "defer_until" || field == "my_day"));
  if (!is_reminder && !is_date) return {};
  if (v.is_null()) return {};
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    if (t.empty()) return {};
    if (is_date ? plain_date(t).has_value() : remind::well_formed(t)) return {};
  }
  std::string_view form =
      is_date ? "a date YYYY-MM-DD" : "a local date and time YYYY-MM-DDTHH:MM or RFC 3339";
  return fail(std::string(kind) + " field " + std::string(field) + " must be " + std::string(form) +
              ", not " + compact(v));
}

// The fields with rules of their own return early; what is left must be a text or null before
// check_when sees it, so a number given for due fails on its type. The field's name isn't checked:
// an unknown one is treated as a text field.
Result<Json> checked_task_value(const std::string& field, const Json& v) {
  if (field == "important") return important_value(v);
  if (field == "list") {
    if (!v.is_string() || !is_list(v.get_ref<const std::string&>())) return fail(list_error(v));
    return v;
  }
  if (field == "sort") {
    // Fractions are allowed, since a key may have to fall between two others, as with kKeyGap.
    if (!v.is_number()) return fail("task field sort must be a number");
    return v;
  }
  if (field == "title" || field == "notes") {
    if (!v.is_string()) return fail("task field " + field + " must be a text");
    return v;
  }
  if (!v.is_string() && !v.is_null()) return fail("task field " + field + " must be a text or null");
  KIV_TRY(check_when("task", field, v));
  return v;
}

// The parser's error is dropped, as check_when words its own message.
std::optional<recur::Date> plain_date(std::string_view text) {
  auto d = recur::parse_date(text);
  if (!d) return std::nullopt;
  return *d;
}

// Only the presence of a row matters, so the query reads a constant.
Status require_live_task(sql::Connection& conn, std::string_view id) {
  auto st = KIV_TRY(conn.cached("SELECT 1 FROM tasks WHERE id = ?1 AND deleted = 0"));
  st.bind(1, id);
  if (!KIV_TRY(st.step())) return fail("task " + std::string(id) + " does not exist");
  return {};
}

Result<std::optional<std::string>> task_text_column(sql::Connection& conn, std::string_view sql,
                                                    std::string_view id) {
  auto st = KIV_TRY(conn.cached(sql));
  st.bind(1, id);
  // A missing row is a failure, while a row holding NULL is a success with no value; callers can
  // tell the two apart.
  return sql::query_one(st, [](sql::Statement& s) { return s.opt_text(0); });
}

}  // namespace detail

}  // namespace kiv_core::kiv
