/*
 * Imports Microsoft To Do lists from an export folder in one step, or from the online service in
 * two. Online, mstodo_connect signs in, fetches the lists and parks them in MsTodo; mstodo_import
 * later takes them out, so it has nothing to import until a connect has succeeded. Both ways end
 * in import_lists inside a store access, whose report import_result turns into the answer.
 */
#include "desktop/commands/mstodo.hpp"

#include <sodium.h>

#include <utility>

#include "desktop/commands/commands.hpp"

namespace kiv_desktop_lib {

namespace im = kiv_core::import_mstodo;
namespace online = kiv_core::mstodo_online;
using kiv_core::Json;
using kiv_core::Result;
using kiv_core::store::Store;

namespace {

constexpr std::string_view kSignedIn = "Signed in. Reading your lists...";
constexpr std::string_view kNothingToImport = "Nothing to import: sign in again.";

// The token is wiped from memory when it goes.
struct Token {
  std::string text;
  ~Token() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

void to_json(Json& j, const ListPreview& p) {
  j = Json::object();
  j["name"] = p.name;
  j["open"] = p.open;
  j["done"] = p.done;
  j["rule"] = p.rule.to_json();
}

ImportResult import_result(const im::Report& r) {
  // The values go in by position, so this order must follow the fields of ImportResult.
  return ImportResult{r.lists,       r.tasks_open, r.tasks_done,       r.repeating,
                      r.completions, r.projects,   r.skipped_existing, r.warnings};
}

ListPreview preview(const im::SrcList& list) {
  ListPreview p;
  p.name = list.name;
  for (const Json& t : list.tasks) {
    if (!t.is_object()) continue;
    auto it = t.find("status");
    if (it != t.end() && *it == "completed") ++p.done;
  }
  // Entries that are not objects were skipped above but count here as open: 5 tasks with 2
  // completed and 1 non-object give done 2 and open 3. As done counts entries of the same list,
  // the subtraction cannot wrap below zero.
  p.open = list.tasks.size() - p.done;
  p.rule = im::guess(list.name);
  return p;
}

Outcome<ImportResult> import_mstodo(AppState& s, const std::string& dir) {
  // The folder is read before the store is taken: a slow or hostile file
  // must not keep every other command waiting.
  auto lists = im::read_export(dir);
  if (!lists) return std::unexpected(err(lists.error()));
  return with(s, [&](Store& store) -> Result<ImportResult> {
    im::Mapping guessed;
    // A fresh copy per attempt, so that a repeated attempt starts over.
    im::Report report = KIV_TRY(im::import_lists(store, *lists, guessed));
    return import_result(report);
  });
}

Outcome<std::vector<ListPreview>> mstodo_connect(MsTodo& m) {
  auto progress = [&m](const std::string& text) {
    if (m.progress) m.progress(text);
  };
  // The token lives inside this lambda so that it is wiped once the fetch returns, before the
  // previews are built.
  auto fetched = [&]() -> Result<im::Lists> {
    Token token{KIV_TRY(online::sign_in(m.open_url, m.microsoft))};
    progress(std::string(kSignedIn));
    return online::fetch(token.text, progress, m.microsoft);
  }();
  if (!fetched) return std::unexpected(err(fetched.error()));

  std::vector<ListPreview> previews;
  previews.reserve(fetched->size());
  // This must come before the move below, which takes the lists out of fetched.
  for (const auto& list : *fetched) previews.push_back(preview(list));
  {
    std::lock_guard lock(m.mutex);
    m.lists = std::move(*fetched);
  }
  return previews;
}

Outcome<ImportResult> mstodo_import(AppState& s, MsTodo& m, const im::Mapping& rules) {
  im::Lists taken;
  {
    std::lock_guard lock(m.mutex);
    // Of two overlapping imports, one gets the lists and the other finds none. A failed import
    // does not put them back.
    taken = std::exchange(m.lists, {});
  }
  if (taken.empty()) return std::unexpected(std::string(kNothingToImport));
  return with(s, [&](Store& store) -> Result<ImportResult> {
    // A fresh copy per attempt, so that a repeated attempt starts over.
    im::Report report = KIV_TRY(im::import_lists(store, taken, rules));
    return import_result(report);
  });
}

// ---------------------------------------------------------------------------
// Wrappers

Answer import_mstodo_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  std::string dir = KIV_ARG(c.text("dir"));
  return answer_of(import_mstodo(*s, dir));
}

Answer mstodo_connect_cmd(const Call& c) {
  MsTodo* m = KIV_ARG(c.state<MsTodo>("m"));
  return answer_of(mstodo_connect(*m));
}

Answer mstodo_import_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  MsTodo* m = KIV_ARG(c.state<MsTodo>("m"));
  im::Mapping rules = KIV_ARG(c.record<im::Mapping>("rules", im::Mapping::from_json));
  return answer_of(mstodo_import(*s, *m, rules));
}

}  // namespace kiv_desktop_lib
