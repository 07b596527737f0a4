// The Microsoft To Do commands: import_mstodo (an export folder, rules
// guessed from list names), and the two-step online import: mstodo_connect
// (sign in through the browser, read every list from Microsoft Graph, keep
// the lists in MsTodo and answer one preview per list) and mstodo_import
// (import the kept lists under the rules the user confirmed).
//
// Lock order: the MsTodo mutex is held only to swap or take its lists, never
// together with the store lock; mstodo_connect never takes the store lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/mstodo/import_mstodo.hpp"
#include "core/base/json.hpp"
#include "core/mstodo/mstodo_online.hpp"
#include "desktop/access.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/records.hpp"

namespace kiv_desktop_lib {

// The shared state of the online import: the lists the last mstodo_connect
// fetched, and how the sign-in reaches the world around the command layer.
struct MsTodo {
  std::mutex mutex;
  // Fetched lists in Graph's order; empty at start and after every
  // mstodo_import. GUARDED_BY(mutex)
  kiv_core::import_mstodo::Lists lists;

  // Set once at start-up, before the first call; read-only afterwards.
  // Opens the sign-in page in the user's browser (the shell's URL opener).
  kiv_core::mstodo_online::BrowserOpener open_url;
  // Sends one "mstodo-progress" text to every window; a failure to send
  // is the sender's to ignore. May be null.
  std::function<void(const std::string& text)> progress;
  // Where Microsoft is (the build settings unless a test says otherwise).
  kiv_core::mstodo_online::Microsoft microsoft;
};

// One fetched list offered for import: {"name", "open", "done", "rule"}.
struct ListPreview {
  std::string name;
  uint64_t open = 0;  // the list's tasks minus done
  uint64_t done = 0;  // tasks whose "status" is the text "completed"
  kiv_core::import_mstodo::ListRule rule;  // guess of the name
};
void to_json(kiv_core::Json& j, const ListPreview& p);

// The page's view of an import's report.
ImportResult import_result(const kiv_core::import_mstodo::Report& report);

// The preview of one fetched list.
ListPreview preview(const kiv_core::import_mstodo::SrcList& list);

// Imports the export folder `dir` with every list's rule guessed, in one
// undoable action. The folder is read afresh on every attempt of the store
// access. Fails with the import's outermost message.
Outcome<ImportResult> import_mstodo(AppState& s, const std::string& dir);

// Signs in (through m.open_url), sends "Signed in. Reading your lists..."
// and then one text per list through m.progress, reads every list, keeps
// them in m (replacing what it held) and answers their previews. Blocks for
// as long as the sign-in waits for the browser (up to five minutes) and the
// reads take; takes no store lock. On failure m keeps its lists.
Outcome<std::vector<ListPreview>> mstodo_connect(MsTodo& m);

// Takes the kept lists out of m (leaving it empty, whatever follows) and
// imports them under `rules` (a list without a rule gets the guessed one).
// Fails with "Nothing to import: sign in again." when m holds no lists, else
// with the import's outermost message.
Outcome<ImportResult> mstodo_import(AppState& s, MsTodo& m,
                                    const kiv_core::import_mstodo::Mapping& rules);

// The wrappers of the command table.
Answer import_mstodo_cmd(const Call& c);
Answer mstodo_connect_cmd(const Call& c);
Answer mstodo_import_cmd(const Call& c);

}  // namespace kiv_desktop_lib
