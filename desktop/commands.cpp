/*
 * Lets a caller undo and redo store changes, look up a transaction's task, the database path and a
 * project's fields, and note something slow. A store command has a body that reaches the Store
 * only inside `with`, and a wrapper that reads state and arguments from the Call and turns the
 * body's Outcome into an Answer. kCommands ties each name to its wrapper and to where it runs;
 * note_slow is the one row with Runs::now, and its wrapper needs no AppState.
 */
#include "desktop/commands.hpp"

#include "core/sqlite.hpp"

namespace kiv_desktop_lib {

using kiv_core::Json;
using kiv_core::Result;
using kiv_core::store::Store;

// ---------------------------------------------------------------------------
// Bodies

Outcome<std::optional<std::string>> undo(AppState& s) {
  return with(s, [](Store& store) { return store.undo(); });
}

Outcome<std::optional<std::string>> redo(AppState& s) {
  return with(s, [](Store& store) { return store.redo(); });
}

Outcome<std::optional<TxnTask>> txn_task(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) -> Result<std::optional<TxnTask>> {
    auto found = KIV_TRY(store.txn_task(id));
    // Finding nothing is a success with an empty optional, which answer_of writes as null; a
    // failed lookup has already left the lambda through KIV_TRY.
    if (!found) return std::optional<TxnTask>();
    return TxnTask{found->first, found->second};
  });
}

Outcome<std::string> db_path(AppState& s) {
  return with(s, [](Store& store) -> Result<std::string> { return store.db_path(); });
}

Outcome<ProjectInfo> project(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) -> Result<ProjectInfo> {
    auto st = KIV_TRY(store.conn().cached(
        "SELECT id, title, notes, status, area_id, due FROM projects WHERE id = ?1"));
    st.bind(1, id);
    return kiv_core::sql::query_one(st, [](kiv_core::sql::Statement& row) {
      // The indices count the SELECT list from 0, so 4 is area_id and 5 is due, the two read as
      // optionals. A change to the column list must be matched here.
      return ProjectInfo{row.text(0), row.text(1), row.text(2), row.text(3), row.opt_text(4),
                         row.opt_text(5)};
    });
  });
}

// ---------------------------------------------------------------------------
// Wrappers: state objects first, then the arguments in order, then the body.

namespace {

Answer note_slow_cmd(const Call& c) {
  std::string what = KIV_ARG(c.text("what"));
  note_slow(what);
  return Answer::null();
}

Answer undo_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  return answer_of(undo(*s));
}

Answer redo_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  return answer_of(redo(*s));
}

Answer txn_task_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  std::string id = KIV_ARG(c.text("id"));
  return answer_of(txn_task(*s, id));
}

Answer db_path_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  return answer_of(db_path(*s));
}

Answer project_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  std::string id = KIV_ARG(c.text("id"));
  return answer_of(project(*s, id));
}

// The command table: one line per name.
constexpr CommandDef kCommands[] = {
    {"note_slow", Runs::now, &note_slow_cmd},
    {"undo", Runs::task, &undo_cmd},
    {"redo", Runs::task, &redo_cmd},
    {"txn_task", Runs::task, &txn_task_cmd},
    {"db_path", Runs::task, &db_path_cmd},
    {"project", Runs::task, &project_cmd},
};

}  // namespace

// The span points into an array with static storage, so it stays valid for the whole run.
std::span<const CommandDef> command_table() { return kCommands; }

}  // namespace kiv_desktop_lib
