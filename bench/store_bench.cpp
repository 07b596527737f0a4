// Capture-shaped transactions (one create with three fields, committed) on
// stores of growing size, beside the floor: the same rows written directly
// with the SQLite API on the same schema and settings. The unsent change
// count grows with every run. As in the app and the assistant server, the
// writing connection leaves checkpoints to a background thread.
//
// Targets: capture at 10k tasks <= 0.3 ms median and <= 1.1x the floor of
// the same run (the "capture/floor" lines printed at the end).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/scratch.hpp"
#include "core/store/hlc.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"

using kiv_core::store::Entity;
using kiv_core::store::Store;

namespace {

using Dir = kiv_bench::ScratchDir;

Dir& dir() {
  static Dir d;
  return d;
}

// A fresh database file in the scratch folder.
std::string fresh_db() {
  static int n = 0;
  std::filesystem::path sub = dir().path / std::to_string(++n);
  std::filesystem::create_directory(sub);
  return (sub / "kiv.db").string();
}

// A copy of a store with `tasks` live tasks, created 1000 per action; the
// first call for a size makes the store, later ones copy it.
std::string seeded(int64_t tasks) {
  static std::map<int64_t, std::string> made_once;
  auto it = made_once.find(tasks);
  if (it == made_once.end()) {
    const std::string file = fresh_db();
    {
      auto s = Store::open(file);
      if (!s) std::abort();
      for (int64_t made = 0; made < tasks;) {
        auto tx = s->begin("seed");
        for (int i = 0; i < 1000 && made < tasks; ++i, ++made)
          (void)tx->create(Entity::task, {{"title", "Seeded task " + std::to_string(made)},
                                          {"list", "next"},
                                          {"sort", static_cast<double>(made)}});
        if (!tx->commit()) std::abort();
      }
    }  // the last connection to close folds the log into the file
    it = made_once.emplace(tasks, file).first;
  }
  const std::string copy = fresh_db();
  std::filesystem::copy_file(it->second, copy);
  return copy;
}

// Notes the unsent change count of the run's store, then removes the store.
void finish(benchmark::State& state, const std::string& file) {
  {
    auto s = Store::open(file);
    if (!s) std::abort();
    auto unsent = s->conn().prepare("SELECT count(*) FROM changes WHERE synced = 0");
    if (unsent && *unsent->step())
      state.counters["unsent"] = static_cast<double>(unsent->int64(0));
  }
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(file).parent_path(), ec);
}

void BM_CaptureTxn(benchmark::State& state) {
  const std::string file = seeded(state.range(0));
  {
    Store s = Store::open(file).value();
    if (!s.leave_checkpoints_to_background()) std::abort();
    kiv_core::store::CheckpointThread checkpoints(*s.file(), nullptr);
    int64_t n = 0;
    for (auto _ : state) {
      ++n;
      auto tx = s.begin("Add \"Buy milk\"");
      auto id = tx->create(Entity::task, {{"title", "Buy milk " + std::to_string(n)},
                                          {"list", "next"},
                                          {"sort", 1.5 * static_cast<double>(n)}});
      if (!id || !tx->commit()) state.SkipWithError("capture failed");
    }
  }
  finish(state, file);
}

// ---------------------------------------------------------------------------
// The floor

// One prepared statement of the raw connection.
struct Raw {
  sqlite3_stmt* st = nullptr;
  Raw(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      std::abort();
  }
  ~Raw() { sqlite3_finalize(st); }
  Raw& text(int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Raw& real(int i, double v) {
    sqlite3_bind_double(st, i, v);
    return *this;
  }
  Raw& integer(int i, int64_t v) {
    sqlite3_bind_int64(st, i, v);
    return *this;
  }
  // Steps to the end; returns column 0 of the last row, if any.
  int64_t run() {
    int64_t out = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    if (rc != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
    return out;
  }
};

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// What a capture leaves in the file (the task row, a change row for each of
// its five fields, the txns row and the clock in meta) in one immediate
// transaction on a connection set up as the store's, without the store:
// the statements are prepared once and each row is written in one INSERT.
void BM_CaptureFloor(benchmark::State& state) {
  const std::string file = seeded(state.range(0));
  {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_busy_timeout(db, 15000);
    exec(db,
         "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384; "
         "PRAGMA foreign_keys = OFF; PRAGMA wal_autocheckpoint = 0;");
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) std::abort();
    kiv_core::store::CheckpointThread checkpoints({file, st.st_dev, st.st_ino}, nullptr);
    {
      Raw begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
      Raw task(db,
               "INSERT INTO tasks (id, title, list, sort, created_at, deleted) "
               "VALUES (?1, ?2, ?3, ?4, ?5, 0)");
      Raw change(db,
                 "INSERT INTO changes (txn, hlc, device, entity, entity_id, field, old, new) "
                 "VALUES (?1, ?2, 'bench000', 'task', ?3, ?4, ?5, ?6)");
      Raw next_seq(db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM txns");
      Raw txn(db,
              "INSERT INTO txns (id, seq, label, kind, device, hlc) "
              "VALUES (?1, ?2, 'Add \"Buy milk\"', 'do', 'bench000', ?3)");
      Raw clock(db,
                "INSERT INTO meta(key, value) VALUES ('hlc', ?1) ON CONFLICT(key) DO UPDATE SET "
                "value = excluded.value");
      kiv_core::hlc::Hlc hlc;
      int64_t n = 0;
      for (auto _ : state) {
        ++n;
        const std::string id = kiv_core::store::new_id();
        const std::string tx = kiv_core::store::new_id();
        const std::string created = kiv_core::store::now_iso();
        const std::string title = "Buy milk " + std::to_string(n);
        const double sort = 1.5 * static_cast<double>(n);
        begin.run();
        task.text(1, id).text(2, title).text(3, "next").real(4, sort).text(5, created).run();
        // Field, the column default it replaces, the new value (as logged).
        const std::string fields[][3] = {{"created_at", "\"\"", "\"" + created + "\""},
                                         {"title", "\"\"", "\"" + title + "\""},
                                         {"list", "\"inbox\"", "\"next\""},
                                         {"sort", "0", kiv_core::compact(sort)},
                                         {"deleted", "1", "0"}};
        for (const auto& [field, old, value] : fields) {
          change.text(1, tx).text(2, hlc.tick(kiv_core::store::now_ms(), "bench000"));
          change.text(3, id).text(4, field).text(5, old).text(6, value).run();
        }
        txn.text(1, tx).integer(2, next_seq.run()).text(3, hlc.meta_text()).run();
        clock.text(1, hlc.meta_text()).run();
        commit.run();
      }
    }
    sqlite3_close(db);
  }
  finish(state, file);
}

// The console output, plus the median of every benchmark kept for the
// ratios printed at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // (function, argument) -> median real time in the benchmark's unit
  std::map<std::pair<std::string, std::string>, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "median")
        medians[{r.run_name.function_name, r.run_name.args}] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_CaptureTxn)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CaptureFloor)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [key, store_us] : reporter.medians) {
    if (key.first != "BM_CaptureTxn") continue;
    auto floor = reporter.medians.find({"BM_CaptureFloor", key.second});
    if (floor == reporter.medians.end() || floor->second <= 0) continue;
    std::printf("capture/floor at %s tasks: %.0f us / %.0f us = %.2fx (medians)\n",
                key.second.c_str(), store_us, floor->second, store_us / floor->second);
  }
  benchmark::Shutdown();
  return 0;
}
