#include "desktop/commands/commands.hpp"

#include <algorithm>

#include "core/kiv.hpp"
#include "core/sqlite.hpp"
#include "desktop/commands/attachments.hpp"
#include "desktop/claude.hpp"
#include "desktop/commands/edit.hpp"
#include "desktop/commands/mstodo.hpp"
#include "desktop/runtime.hpp"
#include "desktop/commands/sync.hpp"
#include "desktop/update.hpp"

namespace kiv_desktop_lib {

using kiv_core::Json;
using kiv_core::Result;
using kiv_core::store::Store;
namespace kiv = kiv_core::kiv;

namespace {

// The Home layout: the value of the live settings record "home".
Result<std::optional<std::string>> home_setting(Store& store) {
  return kiv::setting(store, "home");
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

Outcome<Sidebar> sidebar(AppState& s) {
  return with(s, [](Store& store) -> Result<Sidebar> {
    Sidebar out;
    out.today = today();
    auto target = KIV_TRY(store.undo_target());
    out.counts = KIV_TRY(kiv::counts(store, out.today));
    out.contexts = KIV_TRY(kiv::contexts(store, out.today));
    out.areas = KIV_TRY(kiv::areas(store));
    out.projects = KIV_TRY(kiv::projects(store, false));
    {
      auto st = KIV_TRY(store.conn().cached("SELECT COALESCE(max(seq), 0) FROM txns"));
      out.last_seq = KIV_TRY(kiv_core::sql::query_one(
          st, [](kiv_core::sql::Statement& row) { return row.int64(0); }));
    }
    out.home = KIV_TRY(home_setting(store));
    if (target) {
      out.undo_id = target->first;
      out.undo = target->second;
    }
    return out;
  });
}

Outcome<std::vector<kiv::TaskRow>> view(AppState& s, const kiv::View& v) {
  return with(s, [&](Store& store) { return kiv::view(store, v, today()); });
}

Outcome<std::vector<kiv::TaskRow>> completed(AppState& s, const kiv::View& v) {
  return with(s, [&](Store& store) { return kiv::completed(store, v, today()); });
}

Outcome<kiv::TaskDetail> task(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) { return kiv::task_detail(store, id); });
}

Outcome<std::vector<kiv::Named>> finished_projects(AppState& s) {
  return with(s, [](Store& store) -> Result<std::vector<kiv::Named>> {
    auto all = KIV_TRY(kiv::projects(store, true));
    std::vector<kiv::Named> out;
    for (auto& p : all) {
      if (p.status == "done" || p.status == "dropped") out.push_back(std::move(p));
    }
    std::stable_sort(out.begin(), out.end(), [](const kiv::Named& a, const kiv::Named& b) {
      if (!a.completed_at || !b.completed_at) return a.completed_at && !b.completed_at;
      return *a.completed_at > *b.completed_at;
    });
    return out;
  });
}

Outcome<std::optional<std::string>> undo(AppState& s) {
  return with(s, [](Store& store) { return store.undo(); });
}

Outcome<std::optional<std::string>> redo(AppState& s) {
  return with(s, [](Store& store) { return store.redo(); });
}

Outcome<std::optional<TxnTask>> txn_task(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) -> Result<std::optional<TxnTask>> {
    auto found = KIV_TRY(store.txn_task(id));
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

Answer sidebar_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  return answer_of(sidebar(*s));
}

Answer view_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  kiv::View v = KIV_ARG(c.record<kiv::View>("view", kiv::View::read));
  return answer_of(view(*s, v));
}

Answer completed_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  kiv::View v = KIV_ARG(c.record<kiv::View>("view", kiv::View::read));
  return answer_of(completed(*s, v));
}

Answer task_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  std::string id = KIV_ARG(c.text("id"));
  return answer_of(task(*s, id));
}

Answer finished_projects_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  return answer_of(finished_projects(*s));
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
    {"sidebar", Runs::task, &sidebar_cmd},
    {"view", Runs::task, &view_cmd},
    {"completed", Runs::task, &completed_cmd},
    {"task", Runs::task, &task_cmd},
    {"finished_projects", Runs::task, &finished_projects_cmd},
    {"set_home", Runs::task, &set_home_cmd},
    {"app_order", Runs::task, &app_order_cmd},
    {"capture", Runs::task, &capture_cmd},
    {"complete", Runs::task, &complete_cmd},
    {"reopen", Runs::task, &reopen_cmd},
    {"update_task", Runs::task, &update_task_cmd},
    {"delete_task", Runs::task, &delete_task_cmd},
    {"add_step", Runs::task, &add_step_cmd},
    {"update_step", Runs::task, &update_step_cmd},
    {"delete_step", Runs::task, &delete_step_cmd},
    {"reorder_steps", Runs::task, &reorder_steps_cmd},
    {"step_to_task", Runs::task, &step_to_task_cmd},
    {"task_to_project", Runs::task, &task_to_project_cmd},
    {"task_into", Runs::task, &task_into_cmd},
    {"reorder", Runs::task, &reorder_cmd},
    {"reorder_today", Runs::task, &reorder_today_cmd},
    {"move_task", Runs::task, &move_task_cmd},
    {"set_context", Runs::task, &set_context_cmd},
    {"create_area", Runs::task, &create_area_cmd},
    {"create_context", Runs::task, &create_context_cmd},
    {"create_project", Runs::task, &create_project_cmd},
    {"update_project", Runs::task, &update_project_cmd},
    {"project_into", Runs::task, &project_into_cmd},
    {"reorder_projects", Runs::task, &reorder_projects_cmd},
    {"rename", Runs::task, &rename_cmd},
    {"delete_item", Runs::task, &delete_item_cmd},
    {"set_icon", Runs::task, &set_icon_cmd},
    {"undo", Runs::task, &undo_cmd},
    {"redo", Runs::task, &redo_cmd},
    {"txn_task", Runs::task, &txn_task_cmd},
    {"db_path", Runs::task, &db_path_cmd},
    {"project", Runs::task, &project_cmd},
    {"add_attachments", Runs::task, &add_attachments_cmd},
    {"add_attachment_bytes", Runs::task, &add_attachment_bytes_cmd},
    {"remove_attachment", Runs::task, &remove_attachment_cmd},
    {"open_attachment", Runs::task, &open_attachment_cmd},
    {"attachment_data", Runs::task, &attachment_data_cmd},
    {"sync_info", Runs::task, &sync_info_cmd},
    {"sync_enable", Runs::task, &sync_enable_cmd},
    {"sync_disable", Runs::task, &sync_disable_cmd},
    {"import_mstodo", Runs::task, &import_mstodo_cmd},
    {"mstodo_connect", Runs::task, &mstodo_connect_cmd},
    {"mstodo_import", Runs::task, &mstodo_import_cmd},
    {"claude_connected", Runs::now, &claude_connected_cmd},
    {"claude_connect", Runs::now, &claude_connect_cmd},
    {"update_check", Runs::task, &update_check_cmd},
    {"update_install", Runs::task, &update_install_cmd},
    {"sync_soon", Runs::now, &sync_soon_cmd},
    {"sync_resume", Runs::now, &sync_resume_cmd},
    {"set_badge", Runs::now, &set_badge_cmd},
};

}  // namespace

std::span<const CommandDef> command_table() { return kCommands; }

}  // namespace kiv_desktop_lib
