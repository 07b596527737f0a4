// Areas, projects and contexts: creating and editing them; renaming, icons
// and deleting for any kind of record.

#include "core/tasks/write_helpers.hpp"

#include <set>

namespace kiv_core::kiv {

// Creates projects, areas and contexts, edits them, and renames, re-icons or deletes records of
// other kinds too. Each write function begins one transaction under a label that names the action,
// sets its fields through it and commits last, so an error on the way returns before the commit.
// Where the label quotes a stored title, that title is read before the transaction begins.
// Deleting here means setting the deleted field to 1, so the reads in these functions have to
// filter on deleted = 0.
Result<std::string> create_area(Store& store, std::string_view title) {
  Txn tx = KIV_TRY(store.begin(quoted_label("Add area ", short_(title), "")));
  std::string id = KIV_TRY(tx.create(Entity::area, {{"title", trim(title)}, {"sort", sort_now()}}));
  KIV_TRY(tx.commit());
  return id;
}

// Contexts are stored with a leading @: "home" becomes "@home", while "@home" stays as it is. The
// blank test has to come before the look at the first character.
Result<std::string> create_context(Store& store, std::string_view name) {
  std::string n = trim(name);
  if (n.empty()) return fail("empty name");
  if (n[0] != '@') n = "@" + n;
  Txn tx = KIV_TRY(store.begin("Add context " + n));
  std::string id = KIV_TRY(tx.create(Entity::context, {{"name", n}, {"sort", sort_now()}}));
  KIV_TRY(tx.commit());
  return id;
}

// The title is trimmed before the empty test, so a name of spaces alone is refused. Without an
// area the area_id field is left out of the new record altogether.
Result<std::string> create_project(Store& store, std::string_view title,
                                   const std::optional<std::string>& area_id) {
  std::string t = trim(title);
  if (t.empty()) return fail("A project needs a name");
  Txn tx = KIV_TRY(store.begin(quoted_label("Add project ", short_(title), "")));
  Fields fields = {{"title", t}, {"status", "active"}, {"sort", sort_now()}};
  if (area_id) fields.emplace_back("area_id", *area_id);
  std::string id = KIV_TRY(tx.create(Entity::project, fields));
  KIV_TRY(tx.commit());
  return id;
}

// Field names, dates and the status are all checked before the transaction begins, so one bad
// entry in the changes means that none of them is written.
Status update_project(Store& store, std::string_view id, const Json& changes) {
  static const std::set<std::string, std::less<>> kEditable = {"title",   "notes", "status",
                                                               "area_id", "due",   "sort"};
  std::vector<std::string> names = KIV_TRY(sorted_names(changes, "project changes"));
  for (const auto& n : names)
    if (!kEditable.contains(n)) return fail("project field " + n + " is not editable");
  for (const auto& n : names) KIV_TRY(check_when("project", n, changes.at(n)));
  std::optional<std::string> status;
  if (auto it = changes.find("status"); it != changes.end()) {
    const Json& v = *it;
    // The string test comes first because get_ref may only be used on a value that is a string;
    // the error text prints other values as compact JSON.
    if (!v.is_string() || !is_project_status(v.get_ref<const std::string&>()))
      return fail("unknown project status " + (v.is_string() ? v.get<std::string>() : compact(v)));
    status = v.get<std::string>();
  }
  std::string title = KIV_TRY(short_title(store, Entity::project, id));
  // The status decides the label even when other fields change with it: notes plus status "done"
  // reads as "Complete project". Without a status the comparisons below are all false and "Edit
  // project" stays.
  std::string label = quoted_label("Edit project ", title, "");
  if (status == "someday") label = quoted_label("Move project ", title, " to Someday");
  if (status == "dropped") label = quoted_label("Drop project ", title, "");
  if (status == "active") label = quoted_label("Activate project ", title, "");
  if (status == "done") label = quoted_label("Complete project ", title, "");

  Txn tx = KIV_TRY(store.begin(label));
  for (const auto& n : names) KIV_TRY(tx.set(Entity::project, id, n, changes.at(n)));
  // completed_at follows the status: "done" stamps the current time, any other status clears it,
  // and an edit without a status leaves it alone.
  if (status) {
    KIV_TRY(tx.set(Entity::project, id, "completed_at",
                   *status == "done" ? Json(store::now_iso()) : Json(nullptr)));
  }
  KIV_TRY(tx.commit());
  return {};
}

// The old name is read before the write, so the label shows what the record was called until now.
// name_field picks the field by kind, since contexts keep theirs in "name" and projects in
// "title".
Status rename(Store& store, Entity kind, std::string_view id, std::string_view name) {
  std::string old = KIV_TRY(short_title(store, kind, id));
  Txn tx = KIV_TRY(store.begin(quoted_label("Rename ", old, "")));
  KIV_TRY(tx.set(kind, id, name_field(kind), trim(name)));
  KIV_TRY(tx.commit());
  return {};
}

// A missing icon and one that is blank after trimming both store null, which clears the icon.
Status set_icon(Store& store, Entity kind, std::string_view id,
                const std::optional<std::string>& icon) {
  std::string name = KIV_TRY(short_title(store, kind, id));
  Json value = nullptr;
  if (icon) {
    std::string t = trim(*icon);
    if (!t.empty()) value = t;
  }
  Txn tx = KIV_TRY(store.begin(quoted_label("Icon of ", name, "")));
  KIV_TRY(tx.set(kind, id, "icon", value));
  KIV_TRY(tx.commit());
  return {};
}

Status delete_task(Store& store, std::string_view id) {
  KIV_TRY(require_live_task(store.conn(), id));
  std::string title = KIV_TRY(short_title(store, Entity::task, id));
  Txn tx = KIV_TRY(store.begin(quoted_label("Delete ", title, "")));
  KIV_TRY(tx.set(Entity::task, id, "deleted", 1));
  KIV_TRY(tx.commit());
  return {};
}

// What goes along depends on the kind. A project takes its open tasks with it, an area only lets
// go of the tasks and projects filed under it, and a context loses its links while the tasks
// themselves stay.
Status delete_entity(Store& store, Entity kind, std::string_view id) {
  std::string name = KIV_TRY(short_title(store, kind, id));
  std::vector<std::string> tasks;
  // Read before the transaction because the label needs the number: one task gives "and its task",
  // three give "and its 3 tasks". Tasks that are not open are left undeleted and keep their
  // project_id.
  if (kind == Entity::project)
    tasks = KIV_TRY(ids_where(
        store.conn(),
        "SELECT id FROM tasks WHERE project_id = ?1 AND deleted = 0 AND status = 'open'", id));
  std::string label = quoted_label("Delete ", name, "");
  if (tasks.size() == 1) label += " and its task";
  if (tasks.size() > 1) label += " and its " + std::to_string(tasks.size()) + " tasks";

  Txn tx = KIV_TRY(store.begin(label));
  for (const auto& t : tasks) KIV_TRY(tx.set(Entity::task, t, "deleted", 1));
  if (kind == Entity::area) {
    for (Entity e : {Entity(Entity::task), Entity(Entity::project)}) {
      // No status condition here, so finished tasks and projects leave the area as well.
      std::vector<std::string> filed = KIV_TRY(ids_where(
          tx.conn(),
          "SELECT id FROM " + std::string(e.table()) + " WHERE area_id = ?1 AND deleted = 0", id));
      for (const auto& r : filed) KIV_TRY(tx.set(e, r, "area_id", nullptr));
    }
  } else if (kind == Entity::context) {
    std::vector<std::string> links = KIV_TRY(ids_where(
        tx.conn(), "SELECT id FROM task_contexts WHERE context_id = ?1 AND deleted = 0", id));
    for (const auto& l : links) KIV_TRY(tx.set(Entity::task_context, l, "deleted", 1));
  }
  KIV_TRY(tx.set(kind, id, "deleted", 1));
  KIV_TRY(tx.commit());
  return {};
}

}  // namespace kiv_core::kiv
