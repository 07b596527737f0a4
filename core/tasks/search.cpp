// Search: the ways a task matches a search through another record, the
// pattern the search text is bound as, and the condition a search is read
// with this time.
#include <array>
#include <string>

#include "core/tasks/read_helpers.hpp"

namespace kiv_core::kiv::detail {

namespace {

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
#undef KIV_AREAS_MATCHING

}  // namespace

std::string search_cond(unsigned parts) {
  std::string cond = "t.deleted = 0 AND (t.title LIKE ?2 OR t.notes LIKE ?2 OR t.waiting_for LIKE ?2";
  for (size_t i = 0; i < kSearchParts.size(); ++i) {
    if (!(parts & (1u << i))) continue;
    cond += " OR ";
    cond += kSearchParts[i].test;
  }
  return cond + ") AND ?1 = ?1";
}

const unsigned kAllSearchParts = (1u << kSearchParts.size()) - 1;

std::string second_param(const View& v) {
  if (v.kind != View::search) return v.id;
  std::string text = v.id;
  std::erase(text, '%');
  std::erase(text, '_');
  return "%" + text + "%";
}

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

}  // namespace kiv_core::kiv::detail
