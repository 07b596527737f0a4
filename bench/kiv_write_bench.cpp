// Writing speed of the task model on a store of 10k tasks: capture, one
// edit, completing a repeating task, and reordering a list of 500 tasks.
//
// Targets: capture, update_task and complete each <= 2 ms median; reorder of
// 500 tasks <= 50 ms median (see the "_median" rows).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/scratch.hpp"
#include "core/tasks/kiv.hpp"
#include "core/store/store.hpp"

namespace kiv = kiv_core::kiv;
using kiv_core::Json;
using kiv_core::store::Entity;
using kiv_core::store::Store;

namespace {

constexpr int kTasks = 10000;
constexpr int kReordered = 500;

using Dir = kiv_bench::ScratchDir;

template <class R>
auto must(R r) {
  if (!r) {
    std::fprintf(stderr, "bench setup failed: %s\n", r.error().full().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// One store of 10k tasks (every tenth one done, a quarter in projects, some
// starred or dated) written with plain SQL: test data, not user actions.
// The first 500 tasks of the waiting list are the ones reordered.
struct Fixture {
  Dir dir;
  std::unique_ptr<Store> store;
  std::vector<std::string> waiting;
  std::string edited;
  std::string repeating;

  Fixture() {
    store = std::make_unique<Store>(must(Store::open((dir.path / "kiv.db").string())));
    auto& c = store->conn();
    must(c.exec("BEGIN"));
    must(c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kTasks) + ") "
        "INSERT INTO tasks (id, title, list, project_id, due, important, status, sort, "
        "created_at, deleted) SELECT printf('t%05d', i), 'Task ' || i, "
        "CASE i % 4 WHEN 0 THEN 'next' WHEN 1 THEN 'waiting' WHEN 2 THEN 'someday' "
        "ELSE 'inbox' END, CASE WHEN i % 4 = 0 THEN 'p' || (i % 40) END, "
        "CASE WHEN i % 7 = 0 THEN '2026-0' || (1 + i % 9) || '-1' || (i % 10) END, "
        "i % 13 = 0, CASE WHEN i % 10 = 0 THEN 'done' ELSE 'open' END, i, "
        "'2025-01-01T00:00:00Z', 0 FROM n"));
    must(c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39) "
        "INSERT INTO projects (id, title, status, sort, created_at, deleted) "
        "SELECT 'p' || i, 'Project ' || i, 'active', i, '2025-01-01T00:00:00Z', 0 FROM n"));
    must(c.exec("COMMIT"));
    auto st = must(c.prepare(
        "SELECT id FROM tasks WHERE list = 'waiting' AND status = 'open' ORDER BY sort LIMIT 500"));
    while (must(st.step())) waiting.push_back(st.text(0));
    edited = "t00008";
    kiv::Placement next;
    next.list = "next";
    repeating = must(kiv::capture_with(*store, "Water the plants", next,
                                       {{"due", "2026-01-01"}, {"reminder_at", "2026-01-01T09:00"}}));
    must(kiv::update_task(*store, repeating,
                          {{"recurrence", R"({"kind":"daily","interval":1})"}}));
    must(kiv::add_step(*store, repeating, "fill the can"));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Capture(benchmark::State& state) {
  Store& s = *fixture().store;
  for (auto _ : state) benchmark::DoNotOptimize(must(kiv::capture_into(s, "Buy milk", {})));
}

void BM_UpdateTask(benchmark::State& state) {
  Fixture& f = fixture();
  int64_t n = 0;
  for (auto _ : state) {
    must(kiv::update_task(*f.store, f.edited, {{"notes", "note " + std::to_string(++n)}}));
  }
}

void BM_CompleteRepeating(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) must(kiv::complete(*f.store, f.repeating));
}

void BM_Reorder500(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> ids = f.waiting;
  if (ids.size() != kReordered) std::abort();
  for (auto _ : state) {
    std::reverse(ids.begin(), ids.end());
    must(kiv::reorder(*f.store, ids));
  }
}

}  // namespace

BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UpdateTask)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CompleteRepeating)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Reorder500)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
