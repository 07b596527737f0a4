/*
 * Pins the exact JSON text of the desktop records, where key order and explicit nulls count as
 * much as the values. Records become Json and are written with compact; task rows also have a
 * direct writer, task_rows_text, which has to give the same bytes. The first test compares with
 * literal strings, the second compares the two writers with each other.
 */
#include "desktop/records.hpp"

#include <gtest/gtest.h>

using kiv_core::compact;
using kiv_core::Json;
using namespace kiv_desktop_lib;

namespace {

// Unset optionals appear as null and empty strings as "", so no key drops out. The distinct
// numbers 1 to 7 in ImportResult reveal swapped counters.
TEST(Records, WriteEveryKeyInOrderWithNulls) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {ProjectInfo{"p1", "Home", "", "active", std::nullopt, std::nullopt},
       R"({"id":"p1","title":"Home","notes":"","status":"active","area_id":null,"due":null})"},
      {ProjectInfo{"p1", "H", "n", "done", "a1", "2026-02-03"},
       R"({"id":"p1","title":"H","notes":"n","status":"done","area_id":"a1","due":"2026-02-03"})"},
      {TxnTask{"t1", true}, R"({"task":"t1","inside":true})"},
      {ImportResult{}, R"({"lists":0,"tasks_open":0,"tasks_done":0,"repeating":0,)"
                       R"("completions":0,"projects":0,"skipped_existing":0,"warnings":[]})"},
      {ImportResult{1, 2, 3, 4, 5, 6, 7, {"w"}},
       R"({"lists":1,"tasks_open":2,"tasks_done":3,"repeating":4,"completions":5,)"
       R"("projects":6,"skipped_existing":7,"warnings":["w"]})"},
      {SyncInfo{}, R"({"enabled":false,"running":false,"last":null,"error":null,)"
                   R"("files_full":false,"code":null,"url":null,"qr":null})"},
      {UpdateFound{"1.2.3", std::nullopt}, R"({"version":"1.2.3","notes":null})"},
      {Sidebar{}, R"({"counts":{"inbox":0,"today":0,"next":0,"waiting":0,"scheduled":0,)"
                  R"("someday":0,"starred":0,"overdue":0},"contexts":[],"areas":[],)"
                  R"("projects":[],"undo":null,"undo_id":null,"last_seq":0,"today":"",)"
                  R"("home":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.value), c.text);
}

TEST(Records, TaskRowsTextMatchesTheJsonWriter) {
  kiv_core::kiv::TaskRow plain;
  plain.id = "t1";
  plain.title = "Buy milk";
  plain.list = "inbox";
  plain.status = "open";
  plain.created_at = "2026-01-01T00:00:00Z";
  kiv_core::kiv::TaskRow full = plain;
  // The space after \x01 ends the hex escape, which would otherwise take in the d and e of "del".
  full.title = "quote \" back \\ slash / tab\t nl\n ctl\x01 del\x7f";
  full.area_id = "a";
  full.area = "Ärea ✓";
  full.project_id = "p";
  // The byte 0xff never occurs in UTF-8; the test asks only that both writers treat it alike.
  full.project = "bad \xff utf8";
  full.due = "2026-01-02";
  full.defer_until = "2026-01-03";
  full.my_day = "2026-01-04";
  full.waiting_for = "Bob";
  full.important = true;
  full.repeats = "every day";
  full.contexts = {"@home", "@wörk", ""};
  full.has_notes = true;
  full.steps_total = 12;
  // Negative, so that the sign is written too.
  full.steps_done = -1;
  full.completed_at = "2026-01-05T00:00:00Z";
  // The last plain row follows a full one, so values carried over between rows would show.
  for (const auto& rows : {std::vector<kiv_core::kiv::TaskRow>{},
                           std::vector<kiv_core::kiv::TaskRow>{plain},
                           std::vector<kiv_core::kiv::TaskRow>{plain, full, plain}}) {
    Json j = rows;
    EXPECT_EQ(task_rows_text(rows), compact(j));
  }
}

}  // namespace
