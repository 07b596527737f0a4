// Putting one item inside another (a task into a task, a project into a
// project) and promoting one out (a step to a task, a task to a project).

#include "core/tasks/write_helpers.hpp"

namespace kiv_core::kiv {

namespace {


// The live context ids of a task.
Result<std::vector<std::string>> context_ids_of(Store& store, std::string_view task_id) {
  return ids_where(store.conn(),
                   "SELECT context_id FROM task_contexts WHERE task_id = ?1 AND deleted = 0",
                   task_id);
}

// A live step read into memory before the transaction begins. `done` keeps the stored value in
// JSON form rather than a bool, so the copy is written with the value that was read.
struct StepCopy {
  std::string title;
  Json done;
  std::optional<std::string> done_at;
};

// Ids only: moving a file to another task means setting `task_id` on its attachment record, so
// callers need nothing else from the row.
Result<std::vector<std::string>> live_attachments(Store& store, std::string_view task_id) {
  return ids_where(store.conn(),
                   "SELECT id FROM attachments WHERE task_id = ?1 AND deleted = 0", task_id);
}

// Callers add 1 or more to this to append after the last live step. A task with no live steps
// gives 0, so its first appended step gets key 1. Deleted steps do not count.
Result<double> highest_step_key(Store& store, std::string_view task_id) {
  auto st = KIV_TRY(store.conn().cached(
      "SELECT COALESCE(max(sort), 0) FROM steps WHERE task_id = ?1 AND deleted = 0"));
  st.bind(1, task_id);
  return sql::query_one(st, [](sql::Statement& s) { return s.real(0); });
}

// "{title}:\n{lines}" when there are lines, else nothing.
std::optional<std::string> notes_block(const std::string& title,
                                       const std::vector<std::string>& lines) {
  // No lines means no block at all, so a task with nothing but a title leaves no bare "title:"
  // heading in the notes it is folded into.
  if (lines.empty()) return std::nullopt;
  std::string out = title + ":";
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

}  // namespace

// Turns a task into a step at the end of the target's steps, followed by the task's own steps as
// siblings, since steps do not nest. Due date and notes have no place on a step, so they go into
// the target's notes. Everything is read and checked before the transaction starts, and the task
// is marked deleted only once its contents are written.
Status task_into(Store& store, std::string_view task_id, std::string_view target_id) {
  if (task_id == target_id) return fail("a task can't go inside itself");
  std::string title, notes, status;
  std::optional<std::string> due, recurrence, completed_at;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT title, notes, due, recurrence, status, completed_at FROM tasks WHERE id = ?1 AND "
        "deleted = 0"));
    st.bind(1, task_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    title = st.text(0);
    notes = st.text(1);
    due = st.opt_text(2);
    recurrence = st.opt_text(3);
    status = st.text(4);
    completed_at = st.opt_text(5);
  }
  // This refuses a repeating task whatever its status, whereas project_into() moves an open one
  // whole.
  if (recurrence) return fail(quoted_label("", short_(title), " repeats, and a step can't repeat"));
  std::string target_title, target_notes;
  {
    auto st = KIV_TRY(
        store.conn().cached("SELECT title, notes FROM tasks WHERE id = ?1 AND deleted = 0"));
    st.bind(1, target_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    target_title = st.text(0);
    target_notes = st.text(1);
  }
  // Read in display order, because the new sort keys below are given out by position in this
  // vector.
  std::vector<StepCopy> steps;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT title, done, done_at FROM steps WHERE task_id = ?1 AND deleted = 0 ORDER BY "
        "sort, created_at"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step()))
      steps.push_back({st.text(0), store::sql_to_json(st.value(1)), st.opt_text(2)});
  }
  std::vector<std::string> files = KIV_TRY(live_attachments(store, task_id));

  // The lines for the target's notes. A task "Call" with a due date and the note "Ask price" gives
  // the block "Call:", "was due ...", "Ask price", one per line.
  std::vector<std::string> lines;
  if (due) lines.push_back("was due " + *due);
  if (std::string n = trim(notes); !n.empty()) lines.push_back(n);
  // Only the end is trimmed, so leading indentation in the target's notes survives. `kept` stays
  // as the baseline that tells later whether a block was added.
  std::string kept = trim_end(target_notes);
  std::string composed = kept;
  if (auto block = notes_block(title, lines)) {
    if (!composed.empty()) composed += "\n\n";
    composed += *block;
  }
  // Appending starts above this key. With a highest key of 3, the task becomes step 4 and its own
  // steps become 5, 6 and so on.
  double m = KIV_TRY(highest_step_key(store, target_id));

  Txn tx = KIV_TRY(store.begin(
      quoted_label("Make ", short_(title), " a step of \"" + short_(target_title) + "\"")));
  // Any status other than "done" gives an unfinished step, and `done_at` is then null even if the
  // task holds a completion time.
  bool done = status == "done";
  KIV_TRY(tx.create(Entity::step, {{"task_id", std::string(target_id)},
                                   {"title", title},
                                   {"done", done ? 1 : 0},
                                   {"done_at", done ? or_null(completed_at) : Json(nullptr)},
                                   {"sort", m + 1}}));
  for (size_t k = 0; k < steps.size(); ++k) {
    KIV_TRY(tx.create(Entity::step, {{"task_id", std::string(target_id)},
                                     {"title", steps[k].title},
                                     {"done", steps[k].done},
                                     {"done_at", or_null(steps[k].done_at)},
                                     {"sort", m + 2 + static_cast<double>(k)}}));
  }
  // Without a new block the notes are not written, so trailing space in the target's notes is not
  // by itself a reason for a change.
  if (composed != kept) KIV_TRY(tx.set(Entity::task, target_id, "notes", composed));
  for (const auto& f : files)
    KIV_TRY(tx.set(Entity::attachment, f, "task_id", std::string(target_id)));
  KIV_TRY(tx.set(Entity::task, task_id, "deleted", 1));
  KIV_TRY(tx.commit());
  return {};
}

// Turns a project into one task of the target project and returns the new task's id. The project's
// tasks become steps of that task, except open repeating ones, which move to the target as tasks
// because a step cannot repeat. What a step cannot hold is gathered into the new task's notes.
Result<std::string> project_into(Store& store, std::string_view project_id,
                                 std::string_view target_id) {
  if (project_id == target_id) return fail("a project can't go inside itself");
  std::string title, notes, created_at;
  std::optional<std::string> due;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT title, notes, due, created_at FROM projects WHERE id = ?1 AND deleted = 0"));
    st.bind(1, project_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    title = st.text(0);
    notes = st.text(1);
    due = st.opt_text(2);
    created_at = st.text(3);
  }
  std::string target_title;
  {
    auto st =
        KIV_TRY(store.conn().cached("SELECT title FROM projects WHERE id = ?1 AND deleted = 0"));
    st.bind(1, target_id);
    target_title = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.text(0); }));
  }
  struct Row {
    std::string id, title, status, notes;
    std::optional<std::string> due, waiting_for, recurrence, completed_at;
  };
  std::vector<Row> rows;
  {
    // `status = 'done'` is 0 or 1, so unfinished tasks come first and done ones last. The steps
    // are numbered in this same order.
    auto st = KIV_TRY(store.conn().cached(
        "SELECT id, title, status, notes, due, waiting_for, recurrence, completed_at FROM tasks "
        "WHERE project_id = ?1 AND deleted = 0 AND status <> 'dropped' "
        "ORDER BY status = 'done', sort, created_at"));
    st.bind(1, project_id);
    while (KIV_TRY(st.step()))
      rows.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.opt_text(4),
                      st.opt_text(5), st.opt_text(6), st.opt_text(7)});
  }
  // A task that will become a step, with its title, state and files worked out before anything is
  // written.
  struct Folded {
    std::string id, step_title;
    int done;
    std::optional<std::string> completed_at;
    std::vector<std::string> files;
  };
  std::vector<Folded> folded;
  std::vector<std::string> moving;
  std::vector<std::string> blocks;
  for (const Row& r : rows) {
    // A repeating task that is already done has no further turn to keep, so it falls through and
    // is folded like the others.
    if (r.recurrence && r.status == "open") {
      moving.push_back(r.id);
      continue;
    }
    std::string step_title = r.title;
    // Steps have no waiting-for field, so it goes into the title: "Call" waiting for "the bank"
    // becomes "Call (waiting on the bank)". The notes block below still uses the plain title.
    if (r.waiting_for && !r.waiting_for->empty()) step_title += " (waiting on " + *r.waiting_for + ")";
    std::vector<std::string> lines;
    if (r.due) lines.push_back("was due " + *r.due);
    if (std::string n = trim(r.notes); !n.empty()) lines.push_back(n);
    {
      // Steps cannot hold steps, so these become checklist lines in the notes, such as "[x] Book
      // room" for a done one and "[ ] Pay" for an open one.
      auto st = KIV_TRY(store.conn().cached(
          "SELECT title, done FROM steps WHERE task_id = ?1 AND deleted = 0 ORDER BY sort, "
          "created_at"));
      st.bind(1, r.id);
      while (KIV_TRY(st.step()))
        lines.push_back(std::string("[") + (st.int64(1) != 0 ? "x" : " ") + "] " + st.text(0));
    }
    if (auto block = notes_block(r.title, lines)) blocks.push_back(*block);
    std::vector<std::string> files = KIV_TRY(live_attachments(store, r.id));
    folded.push_back({r.id, step_title, r.status == "done" ? 1 : 0, r.completed_at, files});
  }
  // The project's own notes come first, then the blocks in step order, with a blank line between
  // neighbours and none at the start when the project has no notes.
  std::string composed = trim(notes);
  if (!blocks.empty()) {
    if (!composed.empty()) composed += "\n\n";
    for (size_t i = 0; i < blocks.size(); ++i) composed += (i ? "\n\n" : "") + blocks[i];
  }
  double key;
  {
    // One above the highest live key in the target project, or 1 when it has no live tasks, so the
    // new task sorts last there.
    auto st = KIV_TRY(store.conn().cached(
        "SELECT COALESCE(max(sort), 0) + 1 FROM tasks WHERE project_id = ?1 AND deleted = 0"));
    st.bind(1, target_id);
    key = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.real(0); }));
  }

  Txn tx = KIV_TRY(store.begin(quoted_label("Move project ", short_(title),
                                            " into \"" + short_(target_title) + "\"")));
  // The list is "next" because a task with a project does not belong in the inbox. The project's
  // creation time is carried over, so the task keeps its age.
  Fields fields = {{"title", title},
                   {"notes", composed},
                   {"list", "next"},
                   {"project_id", std::string(target_id)},
                   {"sort", key},
                   {"created_at", created_at}};
  if (due) fields.emplace_back("due", *due);
  std::string task = KIV_TRY(tx.create(Entity::task, fields));
  // The new task has no steps yet, so keys simply count from 1.
  for (size_t k = 0; k < folded.size(); ++k) {
    const Folded& f = folded[k];
    KIV_TRY(tx.create(Entity::step, {{"task_id", task},
                                     {"title", f.step_title},
                                     {"done", f.done},
                                     {"done_at", or_null(f.completed_at)},
                                     {"sort", static_cast<double>(k + 1)}}));
    // The folded task's files go with it, so that its new home shows them.
    for (const auto& file : f.files) KIV_TRY(tx.set(Entity::attachment, file, "task_id", task));
    KIV_TRY(tx.set(Entity::task, f.id, "deleted", 1));
  }
  // Only the project changes: these tasks keep their ids, and with them their steps, files, repeat
  // and sort keys.
  for (const auto& id : moving)
    KIV_TRY(tx.set(Entity::task, id, "project_id", std::string(target_id)));
  KIV_TRY(tx.set(Entity::project, project_id, "deleted", 1));
  KIV_TRY(tx.commit());
  return task;
}

// ---------------------------------------------------------------------------
// Promoting

Result<std::string> step_to_task(Store& store, std::string_view step_id) {
  // The new task takes its list, project, area and contexts from the step's parent. The parent's
  // row must exist, but its `deleted` flag is not tested.
  std::string parent, title;
  int64_t done;
  std::optional<std::string> done_at;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT task_id, title, done, done_at FROM steps WHERE id = ?1 AND deleted = 0"));
    st.bind(1, step_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    parent = st.text(0);
    title = st.text(1);
    done = st.int64(2);
    done_at = st.opt_text(3);
  }
  std::string list, created_at;
  std::optional<std::string> project, area;
  double sort;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT list, project_id, area_id, sort, created_at FROM tasks WHERE id = ?1"));
    st.bind(1, parent);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    list = st.text(0);
    project = st.opt_text(1);
    area = st.opt_text(2);
    sort = st.real(3);
    created_at = st.text(4);
  }
  std::vector<std::string> contexts = KIV_TRY(context_ids_of(store, parent));
  // An inbox task has no project, the rule update_task() also keeps. A parent holding both would
  // pass the conflict on, so the new task goes to "next".
  if (list == "inbox" && project) list = "next";

  Txn tx = KIV_TRY(store.begin(quoted_label("Make step ", short_(title), " a task")));
  // The key is the parent's plus a gap, which places the new task after its parent in lists
  // ordered by `sort`.
  Fields fields = {{"title", title}, {"list", list}, {"sort", sort + kKeyGap}};
  if (project) fields.emplace_back("project_id", *project);
  if (area) fields.emplace_back("area_id", *area);
  if (done != 0) {
    fields.emplace_back("status", "done");
    // A done step may lack a completion time. The parent's creation time stands in, so the done
    // task still has a time to be ordered by.
    fields.emplace_back("completed_at", done_at.value_or(created_at));
  }
  std::string task = KIV_TRY(tx.create(Entity::task, fields));
  for (const auto& c : contexts) KIV_TRY(add_link(tx, task, c));
  KIV_TRY(tx.set(Entity::step, step_id, "deleted", 1));
  KIV_TRY(tx.commit());
  return task;
}

// Makes a project from a task and a task from each of its live steps, then returns the project's
// id. Title, notes, area and due date go to the project, and the steps' order is kept.
Result<std::string> task_to_project(Store& store, std::string_view task_id) {
  std::string title, notes, created_at;
  std::optional<std::string> area, due, project;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT title, notes, area_id, due, project_id, created_at FROM tasks WHERE id = ?1 AND "
        "deleted = 0"));
    st.bind(1, task_id);
    if (!KIV_TRY(st.step())) return fail(std::string(sql::kNoRows));
    title = st.text(0);
    notes = st.text(1);
    area = st.opt_text(2);
    due = st.opt_text(3);
    project = st.opt_text(4);
    created_at = st.text(5);
  }
  // The task's own area wins. Without one, the area of its current project is used, so the new
  // project stays in the area the task was filed under through that project.
  if (!area && project)
    area = KIV_TRY(
        task_text_column(store.conn(), "SELECT area_id FROM projects WHERE id = ?1", *project));
  struct StepRow {
    std::string id, title;
    int64_t done;
    std::optional<std::string> done_at;
  };
  std::vector<StepRow> steps;
  {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT id, title, done, done_at FROM steps WHERE task_id = ?1 AND deleted = 0 ORDER BY "
        "sort, created_at"));
    st.bind(1, task_id);
    while (KIV_TRY(st.step())) steps.push_back({st.text(0), st.text(1), st.int64(2), st.opt_text(3)});
  }
  std::vector<std::string> contexts = KIV_TRY(context_ids_of(store, task_id));

  Txn tx = KIV_TRY(store.begin(quoted_label("Make ", short_(title), " a project")));
  // The key is the current time in seconds, so a project made later gets a larger key as long as
  // the clock moves forward.
  Fields fields = {{"title", title}, {"notes", notes}, {"status", "active"}, {"sort", sort_now()}};
  if (area) fields.emplace_back("area_id", *area);
  if (due) fields.emplace_back("due", *due);
  std::string new_project = KIV_TRY(tx.create(Entity::project, fields));
  for (size_t k = 0; k < steps.size(); ++k) {
    const StepRow& s = steps[k];
    // These tasks are the first in a new project, so keys 1, 2, 3 follow the step order.
    Fields tf = {{"title", s.title},
                 {"list", "next"},
                 {"project_id", new_project},
                 {"sort", static_cast<double>(k + 1)}};
    if (s.done != 0) {
      tf.emplace_back("status", "done");
      // When a done step has no time of its own, the original task's creation time is used, as
      // step_to_task() does with the parent's.
      tf.emplace_back("completed_at", s.done_at.value_or(created_at));
    }
    std::string task = KIV_TRY(tx.create(Entity::task, tf));
    // The project record gets no contexts, so each new task receives all those of the original
    // task.
    for (const auto& c : contexts) KIV_TRY(add_link(tx, task, c));
    KIV_TRY(tx.set(Entity::step, s.id, "deleted", 1));
  }
  KIV_TRY(tx.set(Entity::task, task_id, "deleted", 1));
  KIV_TRY(tx.commit());
  return new_project;
}

}  // namespace kiv_core::kiv
