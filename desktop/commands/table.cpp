// The command table: every desktop command, one row each (name, where it
// runs, wrapper). This is the one place to look a command up; the wrapper is
// declared in the header of its kind, which the includes below list.
#include <span>

#include "desktop/claude.hpp"
#include "desktop/commands/attachments.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/edit.hpp"
#include "desktop/commands/mstodo.hpp"
#include "desktop/commands/read.hpp"
#include "desktop/commands/sync.hpp"
#include "desktop/runtime.hpp"
#include "desktop/update.hpp"

namespace kiv_desktop_lib {
namespace {

// The dispatcher finds a command by its name alone, so names must differ, while the order of the
// rows does not matter. It also turns away names outside 4 to 20 characters before looking them
// up: "undo" has 4 and "add_attachment_bytes" has exactly 20, so a longer name needs kLongestName
// raised in dispatch.cpp. A Runs::now command runs on the thread that called handle and holds it
// up until it returns. Work that may wait belongs under Runs::task, which goes to the worker pool;
// mstodo_connect, for one, can wait minutes for the browser.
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

// The span only points at the rows and does not own them. That is sound because kCommands has
// static storage and lasts as long as the program: the dispatcher keeps a pointer to each row, and
// queued tasks refer to their row until they have run. Rows built in a local array here would be
// gone by then. The span takes its length from the array, so a new row needs no count changed.
std::span<const CommandDef> command_table() { return kCommands; }

}  // namespace kiv_desktop_lib
