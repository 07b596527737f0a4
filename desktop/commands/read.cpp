#include "desktop/commands/read.hpp"

#include <algorithm>

#include "core/tasks/kiv.hpp"
#include "core/store/sqlite.hpp"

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

// What the store holds as the app's connection sees it, for the date the
// sidebar is read for. SQLite's data version changes with every commit of
// another connection (another process, or another connection of this one);
// the connection's total of changed rows grows with every row it writes,
// rolled-back ones included. So two equal marks mean nothing was written in
// between; a mark may change without a change of content, never the other
// way round.
struct StoreMark {
  int64_t data_version = 0;
  int64_t own_changes = 0;
  std::string today;
  bool operator==(const StoreMark&) const = default;
};

Result<StoreMark> mark_of(Store& store, std::string today) {
  auto st = KIV_TRY(store.conn().cached("PRAGMA data_version"));
  int64_t version = KIV_TRY(kiv_core::sql::query_one(
      st, [](kiv_core::sql::Statement& row) { return row.int64(0); }));
  return StoreMark{version, sqlite3_total_changes64(store.conn().handle()), std::move(today)};
}

Result<Sidebar> read_sidebar(Store& store, std::string today) {
  Sidebar out;
  out.today = std::move(today);
  auto target = KIV_TRY(store.undo_target());
  auto lists = KIV_TRY(kiv::sidebar(store, out.today, false));
  out.counts = lists.counts;
  out.contexts = std::move(lists.contexts);
  out.areas = std::move(lists.areas);
  out.projects = std::move(lists.projects);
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
}

// A project, area or context view reads only a live item. One whose item
// was deleted (here, by sync or by the assistant) fails with a text that
// says so, and the page falls back to the Inbox: an empty list would leave
// the deleted item's view open, taking captures into it. Undoing the delete
// brings the item, and its view, back.
kiv_core::Status item_is_live(Store& store, const kiv::View& v) {
  struct Item {
    kiv::View::Kind kind;
    std::string_view live;
    std::string_view gone;
  };
  static constexpr Item kItems[] = {
      {kiv::View::project, "SELECT EXISTS (SELECT 1 FROM projects WHERE id = ?1 AND deleted = 0)",
       "This project no longer exists"},
      {kiv::View::area, "SELECT EXISTS (SELECT 1 FROM areas WHERE id = ?1 AND deleted = 0)",
       "This area no longer exists"},
      {kiv::View::context, "SELECT EXISTS (SELECT 1 FROM contexts WHERE id = ?1 AND deleted = 0)",
       "This context no longer exists"},
  };
  for (const Item& item : kItems) {
    if (item.kind != v.kind) continue;
    auto st = KIV_TRY(store.conn().cached(std::string(item.live)));
    st.bind(1, v.id);
    int64_t live = KIV_TRY(kiv_core::sql::query_one(
        st, [](kiv_core::sql::Statement& row) { return row.int64(0); }));
    if (!live) return kiv_core::fail(std::string(item.gone));
  }
  return {};
}

}  // namespace

struct SidebarMemo {
  StoreMark mark;
  Sidebar answer;
};

// ---------------------------------------------------------------------------
// Bodies

// The page asks for the sidebar before every action and again in the
// refresh after it; between one action's refresh and the next action the
// store is usually untouched, and reading every list's count again costs
// tens of milliseconds on a large store. So the last answer is kept with the
// mark it was read under and given again while the mark is the same.
Outcome<Sidebar> sidebar(AppState& s) {
  return with(s, [&s](Store& store) -> Result<Sidebar> {
    StoreMark mark = KIV_TRY(mark_of(store, today()));
    if (s.sidebar_memo && s.sidebar_memo->mark == mark) return s.sidebar_memo->answer;
    Sidebar out = KIV_TRY(read_sidebar(store, mark.today));
    s.sidebar_memo = std::make_shared<SidebarMemo>(SidebarMemo{std::move(mark), out});
    return out;
  });
}

Outcome<std::vector<kiv::TaskRow>> view(AppState& s, const kiv::View& v) {
  return with(s, [&](Store& store) -> Result<std::vector<kiv::TaskRow>> {
    KIV_TRY(item_is_live(store, v));
    return kiv::view(store, v, today());
  });
}

Outcome<std::vector<kiv::TaskRow>> completed(AppState& s, const kiv::View& v) {
  return with(s, [&](Store& store) -> Result<std::vector<kiv::TaskRow>> {
    KIV_TRY(item_is_live(store, v));
    return kiv::completed(store, v, today());
  });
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

}  // namespace kiv_desktop_lib
