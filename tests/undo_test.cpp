// Undo and redo of large actions: a revert must write exactly what setting
// each logged field back, one at a time and newest first, writes: the same
// records, the same change rows in the same order with the same texts and
// clock values, the same transaction rows and the same errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"
#include "tests/support/support.hpp"

using namespace kiv_core;
using kiv_core::store::Entity;
using kiv_core::store::Store;
using kiv_test::TempDir;
namespace fs = std::filesystem;

namespace {

Store open_store(const std::string& path) {
  auto s = Store::open(path);
  if (!s) ADD_FAILURE() << s.error().full();
  return std::move(*s);
}

void exec(Store& s, const std::string& sql) {
  auto done = s.conn().exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().full();
}

std::vector<std::string> column(Store& s, const std::string& sql) {
  std::vector<std::string> out;
  auto st = s.conn().prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return out;
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

// Every row of every table, values quoted with their types, in rowid order.
// Transaction ids are random: each is replaced by its transaction's seq, so
// two files that went through the same steps dump the same text.
std::string dump(Store& s, bool live_records_only = false) {
  const std::vector<std::string> ids = column(s, "SELECT id FROM txns ORDER BY seq");
  auto name_txns = [&](std::string row) {
    for (size_t k = 0; k < ids.size(); ++k)
      for (size_t at = row.find(ids[k]); at != std::string::npos; at = row.find(ids[k], at))
        row.replace(at, ids[k].size(), "txn#" + std::to_string(k + 1));
    return row;
  };
  std::string out;
  for (const std::string& table :
       column(s, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    std::vector<std::string> cols = column(s, "SELECT name FROM pragma_table_info('" + table + "')");
    std::string q = "SELECT ";
    for (size_t i = 0; i < cols.size(); ++i) q += (i ? " || '|' || quote(" : "quote(") + cols[i] + ")";
    q += " FROM " + table;
    if (live_records_only) {
      if (std::find(cols.begin(), cols.end(), "deleted") == cols.end()) continue;
      q += " WHERE deleted = 0";
    }
    out += "== " + table + "\n";
    for (const std::string& row : column(s, q + " ORDER BY rowid")) out += name_txns(row) + "\n";
  }
  return out;
}

// The revert as it is defined: every change row of the transaction, newest
// first, set back one field at a time, then the undone mark.
Status revert_one_by_one(Store& s, const std::string& id, const std::string& label,
                         const std::string& kind) {
  struct Row {
    std::string entity, entity_id, field, old;
  };
  std::vector<Row> rows;
  {
    auto st = KIV_TRY(s.conn().prepare(
        "SELECT entity, entity_id, field, old FROM changes WHERE txn = ?1 ORDER BY seq DESC"));
    st.bind(1, id);
    while (KIV_TRY(st.step())) rows.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  }
  auto tx = KIV_TRY(s.begin_kind(label, kind, id));
  for (const Row& r : rows) {
    Entity e = KIV_TRY(Entity::from_name(r.entity));
    Json value = KIV_TRY(parse_json(r.old));
    KIV_TRY(tx.set(e, r.entity_id, r.field, value));
  }
  {
    auto st = KIV_TRY(s.conn().prepare("UPDATE txns SET undone = 1 WHERE id = ?1"));
    st.bind(1, id);
    KIV_TRY(st.run());
  }
  KIV_TRY(tx.commit());
  return {};
}

// Undo and redo on top of revert_one_by_one, picking their targets as
// Store::undo and Store::redo do.
Status undo_one_by_one(Store& s) {
  auto target = KIV_TRY(s.undo_target());
  if (!target) return {};
  return revert_one_by_one(s, target->first, "Undo " + target->second, "undo");
}

Status redo_one_by_one(Store& s) {
  auto st = KIV_TRY(s.conn().prepare(
      "SELECT id, kind, label, undone FROM txns WHERE device = ?1 ORDER BY seq DESC"));
  st.bind(1, s.device());
  while (KIV_TRY(st.step())) {
    if (st.text(1) == "do") return {};
    if (st.text(1) == "undo" && st.int64(3) != 1) {
      std::string id = st.text(0), label = st.text(2);
      if (label.rfind("Undo ", 0) == 0) label = label.substr(5);
      st.reset();
      return revert_one_by_one(s, id, label, "redo");
    }
  }
  return {};
}

// The time stands still, so that two files ticking the same number of
// times reach the same clock texts.
struct FixedTime {
  FixedTime() { clock::set_fixed_now_ms(1'750'000'000'000); }
  ~FixedTime() { clock::set_fixed_now_ms(std::nullopt); }
};

struct Ids {
  std::vector<std::string> old_tasks;  // made before the large action
  std::string big;                     // the large action
  std::string later;                   // an action after it
};

// A store with a few records, then one large action over every kind of
// record, then a later action over some of the same fields:
// - new tasks with many fields, steps, context links, completions and
//   attachments, interleaved task by task;
// - changes to records that existed before, some of them set twice in the
//   action, with values that the column's type turns into another type
//   (an integer into a REAL column, a number into a TEXT column, a double
//   into an INTEGER column), so that the second change's old text is what
//   the column gave back;
// - a field set to the value it holds, which logs nothing;
// - fields of one record changed with other records' changes in between.
// The later action changes a field the large action changed, and sets
// another back to the value it had before the large action.
Ids build(Store& s) {
  Ids ids;
  std::string area, project, context;
  {
    auto tx = s.begin("Set up");
    area = *tx->create(Entity::area, {{"title", "Home"}, {"sort", 1}});
    project = *tx->create(Entity::project, {{"title", "Garden"}, {"area_id", area}});
    context = *tx->create(Entity::context, {{"name", "phone"}});
    for (int i = 0; i < 6; ++i)
      ids.old_tasks.push_back(*tx->create(
          Entity::task, {{"title", "old " + std::to_string(i)}, {"notes", "n"}, {"sort", 1.5 + i}}));
    EXPECT_TRUE(tx->create_with_id(Entity::setting, "home", {{"value", "{\"a\":1}"}}));
    EXPECT_TRUE(tx->commit());
  }
  {
    auto tx = s.begin("Import from somewhere");
    const auto& old = ids.old_tasks;
    for (int i = 0; i < 60; ++i) {
      store::Fields f = {{"created_at", "2024-01-0" + std::to_string(1 + i % 9) + "T10:00:00Z"},
                         {"title", "task " + std::to_string(i)},
                         {"list", i % 3 ? "next" : "inbox"},
                         {"sort", i % 2 ? Json(i) : Json(i + 0.25)}};
      if (i % 4 == 0) f.push_back({"project_id", project});
      if (i % 5 == 0) f.push_back({"recurrence", Json{{"freq", "weekly"}, {"days", {1, 3}}}});
      if (i % 6 == 0) f.push_back({"important", true});
      if (i % 7 == 0) f.push_back({"due", "2024-06-10"});
      std::string t = *tx->create(Entity::task, f);
      if (i % 3 == 0) {
        EXPECT_TRUE(tx->create(Entity::step, {{"task_id", t}, {"title", "step"}, {"done", i % 2 == 0}}));
      }
      if (i % 4 == 1) {
        EXPECT_TRUE(tx->create_with_id(Entity::task_context, t + ":" + context,
                                       {{"task_id", t}, {"context_id", context}}));
      }
      if (i % 10 == 0) {
        EXPECT_TRUE(tx->create(Entity::completion, {{"task_id", t}, {"completed_at", "2024-02-01"}}));
      }
      if (i % 15 == 0) {
        EXPECT_TRUE(tx->create(Entity::attachment,
                               {{"task_id", t}, {"name", "a.txt"}, {"path", "files/a"}, {"size", 3}}));
      }
      if (i % 10 == 5) {
        EXPECT_TRUE(tx->set(Entity::task, old[i % old.size()], "title", "renamed " + std::to_string(i)));
      }
    }
    EXPECT_TRUE(tx->set(Entity::task, old[0], "sort", 2));             // REAL column, integer given
    EXPECT_TRUE(tx->set(Entity::task, old[0], "waiting_for", 12));     // TEXT column, number given
    EXPECT_TRUE(tx->set(Entity::task, old[1], "title", "interleaved"));
    EXPECT_TRUE(tx->set(Entity::task, old[0], "waiting_for", "Sam"));  // second change of the field
    EXPECT_TRUE(tx->set(Entity::task, old[0], "important", 2.5));      // INTEGER column, double given
    EXPECT_TRUE(tx->set(Entity::task, old[0], "important", true));
    EXPECT_TRUE(tx->set(Entity::task, old[0], "notes", "n"));          // unchanged: not logged
    EXPECT_TRUE(tx->set(Entity::task, old[2], "deleted", 1));
    EXPECT_TRUE(tx->set(Entity::task, old[3], "my_day", "2024-06-01"));
    EXPECT_TRUE(tx->set(Entity::task, old[3], "today_sort", 3));      // REAL column: back as 3.0
    EXPECT_TRUE(tx->set(Entity::task, old[3], "today_sort", 4.5));
    EXPECT_TRUE(tx->set(Entity::area, area, "title", "House"));
    EXPECT_TRUE(tx->set(Entity::project, project, "status", "someday"));
    EXPECT_TRUE(tx->set(Entity::context, context, "icon", "☎"));
    EXPECT_TRUE(tx->set(Entity::setting, "home", "value", Json{{"b", 2}}));
    EXPECT_TRUE(tx->set(Entity::task, old[1], "title", "interleaved twice"));
    ids.big = *tx->commit();
  }
  {
    auto tx = s.begin("Later");
    EXPECT_TRUE(tx->set(Entity::task, ids.old_tasks[0], "waiting_for", "Alex"));
    EXPECT_TRUE(tx->set(Entity::task, ids.old_tasks[1], "title", "old 1"));  // back to before
    ids.later = *tx->commit();
  }
  return ids;
}

// Two copies of one store: `real` goes through the store's own undo and
// redo, `reference` through the one-at-a-time definition.
struct Twins {
  TempDir dir;
  FixedTime time;
  Ids ids;
  std::optional<Store> real, reference;

  Twins() {
    {
      Store s = open_store(dir.file("made.db"));
      ids = build(s);
    }  // closing folds the write-ahead log into the file
    fs::copy_file(dir.file("made.db"), dir.file("real.db"));
    fs::copy_file(dir.file("made.db"), dir.file("reference.db"));
    real.emplace(open_store(dir.file("real.db")));
    reference.emplace(open_store(dir.file("reference.db")));
    // A cache of a few pages: a revert works with a larger one and leaves
    // the connection's own setting as it found it.
    exec(*real, "PRAGMA cache_size = " + std::string(kRealCachePages));
  }

  static constexpr const char* kRealCachePages = "10";

  // Runs a step on both and compares the outcomes and the whole files;
  // returns the error of the real one ("" on success).
  template <class Real, class Reference>
  std::string both(const char* what, Real on_real, Reference on_reference) {
    SCOPED_TRACE(what);
    auto a = on_real(*real);
    Status b = on_reference(*reference);
    EXPECT_EQ(a.has_value(), b.has_value()) << (a ? b.error().full() : a.error().full());
    if (!a && !b) {
      EXPECT_EQ(a.error().full(), b.error().full());
    }
    EXPECT_EQ(dump(*real), dump(*reference));
    EXPECT_EQ(column(*real, "PRAGMA cache_size"), std::vector<std::string>{kRealCachePages});
    return a ? "" : a.error().full();
  }
};

}  // namespace

TEST(UndoLarge, UndoRedoAndRevertWriteWhatOneFieldAtATimeWrites) {
  Twins t;
  ASSERT_GT(std::stoi(column(*t.real, "SELECT count(*) FROM changes WHERE txn = '" + t.ids.big + "'")[0]), 500);
  // The large action is reverted while a later action holds some of its
  // fields: one is overwritten, one already holds its old value.
  t.both("revert of the older action",
         [&](Store& s) { return s.revert(t.ids.big, "Undo Import from somewhere", "undo"); },
         [&](Store& s) { return revert_one_by_one(s, t.ids.big, "Undo Import from somewhere", "undo"); });
  t.both("redo", [](Store& s) { return s.redo(); }, redo_one_by_one);
  t.both("undo of the redo", [](Store& s) { return s.undo(); }, undo_one_by_one);
  t.both("undo of the later action", [](Store& s) { return s.undo(); }, undo_one_by_one);
  t.both("redo", [](Store& s) { return s.redo(); }, redo_one_by_one);
  t.both("redo of the large action", [](Store& s) { return s.redo(); }, redo_one_by_one);
  t.both("nothing left to redo", [](Store& s) { return s.redo(); }, redo_one_by_one);
}

TEST(UndoLarge, UndoBringsBackTheRecordsAndRedoTheAction) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  Ids ids = build(s);
  ASSERT_EQ(**s.undo(), "Later");
  const std::string before_later = dump(s, true);
  ASSERT_TRUE(*s.redo());
  const std::string after = dump(s, true);
  ASSERT_EQ(**s.undo(), "Later");
  ASSERT_EQ(dump(s, true), before_later);
  ASSERT_EQ(**s.undo(), "Import from somewhere");
  const std::string undone = dump(s, true);
  ASSERT_EQ(**s.redo(), "Import from somewhere");
  EXPECT_EQ(dump(s, true), before_later);
  ASSERT_EQ(**s.redo(), "Later");
  EXPECT_EQ(dump(s, true), after);
  // Only the records made before the large action are live after its undo,
  // each with the fields it had then.
  EXPECT_EQ(undone.find("renamed"), std::string::npos);
  for (int i = 0; i < 6; ++i) EXPECT_NE(undone.find("'old " + std::to_string(i) + "'"), std::string::npos);
  EXPECT_NE(undone.find("'Home'"), std::string::npos);
  EXPECT_NE(undone.find("'{\"a\":1}'"), std::string::npos);
}

// A damaged change row in the middle of the large action ends the revert
// with the error the one-at-a-time revert gives, and nothing written.
TEST(UndoLarge, DamagedChangeRowsFailAsOneFieldAtATimeFails) {
  struct Case {
    const char* what;
    const char* damage;  // ?big is the large action's id
    const char* error;   // what the error starts with
  };
  const std::vector<Case> cases = {
      {"unknown kind", "UPDATE changes SET entity = 'bogus' WHERE seq = (SELECT seq FROM changes "
                       "WHERE txn = ?big AND field = 'sort' ORDER BY seq LIMIT 1 OFFSET 30)",
       "unknown entity bogus"},
      {"old text that is not JSON", "UPDATE changes SET old = '{' WHERE seq = (SELECT seq FROM changes "
                                    "WHERE txn = ?big AND field = 'title' ORDER BY seq LIMIT 1 OFFSET 20)",
       ""},
      {"unknown field", "UPDATE changes SET field = 'colour' WHERE seq = (SELECT seq FROM changes "
                        "WHERE txn = ?big AND field = 'list' ORDER BY seq LIMIT 1 OFFSET 10)",
       "task has no field colour"},
      {"missing record", "UPDATE changes SET entity_id = 'gone' WHERE txn = ?big AND field = 'title' "
                         "AND seq = (SELECT max(seq) FROM changes WHERE txn = ?big AND field = 'title' "
                         "AND entity = 'task' AND old <> '\"\"')",
       "task gone does not exist"},
      {"two fields of one record refused by their columns",
       "UPDATE changes SET old = 'null' WHERE txn = ?big AND entity = 'task' AND field IN ('sort', "
       "'list') AND entity_id = (SELECT entity_id FROM changes WHERE txn = ?big AND field = 'list' "
       "ORDER BY seq LIMIT 1 OFFSET 5)",
       "NOT NULL constraint failed"},
      {"a refused field after another record's changes",
       "UPDATE changes SET old = 'null' WHERE seq = (SELECT seq FROM changes WHERE txn = ?big AND "
       "field = 'created_at' AND entity = 'step' ORDER BY seq LIMIT 1 OFFSET 3)",
       "NOT NULL constraint failed: steps.created_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Twins t;
    std::string damage = c.damage;
    for (size_t at = damage.find("?big"); at != std::string::npos; at = damage.find("?big", at))
      damage.replace(at, 4, "'" + t.ids.big + "'");
    exec(*t.real, damage);
    exec(*t.reference, damage);
    ASSERT_GT(t.real->conn().changes(), 0) << damage;
    const std::string before = dump(*t.real);
    std::string error = t.both(
        "revert", [&](Store& s) { return s.revert(t.ids.big, "Undo it", "undo"); },
        [&](Store& s) { return revert_one_by_one(s, t.ids.big, "Undo it", "undo"); });
    ASSERT_NE(error, "");
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(dump(*t.real), before);
    // The clock moved as far as on the one-at-a-time path: the next action
    // gets the same clock text on both.
    for (Store* s : {&*t.real, &*t.reference}) {
      auto tx = s->begin("After");
      ASSERT_TRUE(tx->set(Entity::task, t.ids.old_tasks[5], "title", "after"));
      ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(dump(*t.real), dump(*t.reference));
  }
}

// Change rows of another action that sit among the large action's rows
// (by their seq) belong to that action alone: each revert sets back its
// own rows and no others.
TEST(UndoLarge, RowsOfAnotherActionAmongTheRowsAreLeftToIt) {
  Twins t;
  const std::string move =
      "UPDATE changes SET txn = '" + t.ids.later + "' WHERE txn = '" + t.ids.big +
      "' AND seq % 97 = 0 AND seq < (SELECT max(seq) FROM changes WHERE txn = '" + t.ids.big + "')";
  exec(*t.real, move);
  exec(*t.reference, move);
  ASSERT_GT(t.real->conn().changes(), 3);
  t.both("revert of the large action",
         [&](Store& s) { return s.revert(t.ids.big, "Undo Import from somewhere", "undo"); },
         [&](Store& s) { return revert_one_by_one(s, t.ids.big, "Undo Import from somewhere", "undo"); });
  t.both("undo of the later action", [](Store& s) { return s.undo(); }, undo_one_by_one);
  t.both("redo", [](Store& s) { return s.redo(); }, redo_one_by_one);
}
