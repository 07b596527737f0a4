// Moving a task to a list, Today, a project, an area or a context, and
// tagging it with a context.

#include "core/tasks/write_helpers.hpp"

#include "core/base/clock.hpp"

namespace kiv_core::kiv {

// Each way of refiling or tagging a task runs as one labelled transaction, so the fields it
// changes are committed together. The title and current list are read before that transaction
// opens, so the later tests on the list see where the task was before the move. KIV_TRY returns at
// the first failure, before the commit is reached. Tagging through move_task can also take a task
// out of the inbox, while set_context leaves the list alone.
Status move_task(Store& store, std::string_view id, const Target& target) {
  KIV_TRY(require_live_task(store.conn(), id));
  std::string title = short_(KIV_TRY(str_field(store, Entity::task, id, "title")));
  std::string list = KIV_TRY(str_field(store, Entity::task, id, "list"));
  std::string today = clock::local_today();
  auto to_list = [&](const char* name) -> Status {
    Txn tx = KIV_TRY(store.begin(quoted_label("Move ", title, " to " + list_name(name))));
    KIV_TRY(tx.set(Entity::task, id, "list", name));
    KIV_TRY(tx.commit());
    return {};
  };
  // Reads the project before the first write; fails for a task with no row.
  auto project_now = [&](Txn& tx) {
    return task_text_column(tx.conn(), "SELECT project_id FROM tasks WHERE id = ?1", id);
  };
  using K = Target::Kind;
  switch (target.kind) {
    case K::inbox: {
      Json project = KIV_TRY(store::read_field(store.conn(), Entity::task, id, "project_id"));
      // A task with a project counts as next even while its list is inbox (see kNextCond), so the
      // project has to be cleared in the same transaction. Without one, changing the list is
      // enough.
      if (!project.is_string()) return to_list("inbox");
      Txn tx = KIV_TRY(store.begin(quoted_label("Move ", title, " to Inbox, out of its project")));
      KIV_TRY(tx.set(Entity::task, id, "list", "inbox"));
      KIV_TRY(tx.set(Entity::task, id, "project_id", nullptr));
      KIV_TRY(tx.commit());
      return {};
    }
    case K::next:
      return to_list("next");
    case K::waiting:
      return to_list("waiting");
    case K::someday:
      return to_list("someday");
    case K::today: {
      Txn tx = KIV_TRY(store.begin(quoted_label("Add ", title, " to Today")));
      KIV_TRY(tx.set(Entity::task, id, "my_day", today));
      // A someday task picked for today goes to next; a task in another list keeps it and gets
      // only the day.
      if (list == "someday") KIV_TRY(tx.set(Entity::task, id, "list", "next"));
      KIV_TRY(tx.commit());
      return {};
    }
    case K::project: {
      std::string project = KIV_TRY(short_title(store, Entity::project, target.id));
      Txn tx = KIV_TRY(store.begin(quoted_label("Move ", title, " to project \"" + project + "\"")));
      // Has to run before project_id is written, because area_follows_project is given the project
      // the task had until now.
      auto before = KIV_TRY(project_now(tx));
      KIV_TRY(tx.set(Entity::task, id, "project_id", target.id));
      KIV_TRY(area_follows_project(tx, id, before, false, true));
      // Filing takes a task out of the inbox, while a waiting or someday task keeps its list.
      if (list == "inbox") KIV_TRY(tx.set(Entity::task, id, "list", "next"));
      KIV_TRY(tx.commit());
      return {};
    }
    case K::area: {
      std::string area = KIV_TRY(short_title(store, Entity::area, target.id));
      Txn tx = KIV_TRY(store.begin(quoted_label("Move ", title, " to " + area)));
      auto before = KIV_TRY(project_now(tx));
      KIV_TRY(tx.set(Entity::task, id, "area_id", target.id));
      KIV_TRY(area_follows_project(tx, id, before, true, false));
      if (list == "inbox") KIV_TRY(tx.set(Entity::task, id, "list", "next"));
      KIV_TRY(tx.commit());
      return {};
    }
    case K::context: {
      std::string name = KIV_TRY(str_field(store, Entity::context, target.id, "name"));
      Txn tx = KIV_TRY(store.begin(quoted_label("Tag ", title, " " + name)));
      KIV_TRY(add_link(tx, id, target.id));
      if (list == "inbox") KIV_TRY(tx.set(Entity::task, id, "list", "next"));
      KIV_TRY(tx.commit());
      return {};
    }
  }
  return fail("unknown target");
}

Status set_context(Store& store, std::string_view task_id, std::string_view context_id, bool on) {
  std::string name = KIV_TRY(str_field(store, Entity::context, context_id, "name"));
  std::string title = short_(KIV_TRY(str_field(store, Entity::task, task_id, "title")));
  std::string link = link_id(task_id, context_id);
  Txn tx = KIV_TRY(store.begin(quoted_label(on ? "Tag " : "Untag ", title, " " + name)));
  if (on) {
    KIV_TRY(add_link(tx, task_id, context_id));
  } else {
    bool exists;
    {
      auto st = KIV_TRY(tx.conn().cached("SELECT 1 FROM task_contexts WHERE id = ?1"));
      st.bind(1, link);
      exists = KIV_TRY(st.step());
    }
    // The lookup ignores the deleted flag, so a link already removed is simply marked again. A
    // pair that was never linked has no row, and nothing is written for it.
    if (exists) KIV_TRY(tx.set(Entity::task_context, link, "deleted", 1));
  }
  KIV_TRY(tx.commit());
  return {};
}

}  // namespace kiv_core::kiv
