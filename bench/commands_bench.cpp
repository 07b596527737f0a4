// The command layer's own cost: sidebar and the next list at 10k tasks,
// called straight on the task model, with the answer written as JSON, and
// through the dispatcher (argument reading, the store lock, a worker
// thread, the JSON answer). Target: the dispatcher adds at most 20% over
// the task-model call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/base/clock.hpp"
#include "core/tasks/kiv.hpp"
#include "core/store/store.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/read.hpp"

using kiv_core::Json;
using kiv_core::store::Store;
using kiv_desktop_lib::AppState;
using kiv_desktop_lib::Dispatcher;

namespace {

// A failed step while building the store ends the process here, since timings taken on a
// half-filled store would mean nothing.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench set-up failed: %s\n", what);
    std::abort();
  }
}

// mkdtemp replaces the six X's in place, so the template has to sit in a writable string, which
// afterwards holds the real folder name. Each call makes a new folder, so each store starts on a
// new file.
std::string temp_db() {
  std::string dir = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  return dir + "/kiv.db";
}

// A store of `tasks` tasks: a mix of lists, a fifth done, a third in one of
// 50 projects (over 5 areas), every seventh under one of 10 contexts, some
// due, deferred, starred or on Today.
Store seeded(int64_t tasks) {
  auto s = Store::open(temp_db());
  must(s.has_value(), "open");
  std::string today = kiv_core::clock::local_today();
  // Columns are worked out from k, which runs from 0 to tasks - 1, so the mix does not depend on
  // chance. For k = 33: 33 % 4 = 1 puts the task on next, 33 % 5 = 3 leaves it open, 33 % 3 = 0
  // gives it project-33, and 33 % 11 = 0 defers it to five days after ?2.
  const char* sql =
      "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k + 1 < ?1) "
      "INSERT INTO tasks (id, title, list, status, completed_at, project_id, due, defer_until, "
      "important, my_day, sort, created_at, deleted) "
      "SELECT 'task-' || k, 'Task number ' || k, "
      "CASE k % 4 WHEN 0 THEN 'inbox' WHEN 1 THEN 'next' WHEN 2 THEN 'waiting' ELSE 'someday' END, "
      "CASE WHEN k % 5 = 0 THEN 'done' ELSE 'open' END, "
      "CASE WHEN k % 5 = 0 THEN '2026-01-01T00:00:00Z' END, "
      "CASE WHEN k % 3 = 0 THEN 'project-' || (k % 50) END, "
      "CASE WHEN k % 6 = 0 THEN date(?2, '+' || (k % 30 - 10) || ' days') END, "
      "CASE WHEN k % 11 = 0 THEN date(?2, '+5 days') END, "
      "CASE WHEN k % 13 = 0 THEN 1 ELSE 0 END, "
      "CASE WHEN k % 17 = 0 THEN ?2 END, "
      "k, '2026-01-01T00:00:00Z', 0 FROM n";
  auto st = s->conn().prepare(sql);
  must(st.has_value(), "prepare tasks");
  st->bind(1, tasks).bind(2, today);
  must(st->run().has_value(), "tasks");
  // The tasks must be in place first, because the last statement picks its rows from them: the
  // task with rowid 14 is linked to context-4. The 50 projects cover the k % 50 used in the task
  // ids above, and each takes its area from k % 5, so project-13 lies in area-3.
  must(s->conn()
           .exec("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k + 1 < 50) "
                 "INSERT INTO projects (id, title, area_id, status, sort, created_at, deleted) "
                 "SELECT 'project-' || k, 'Project ' || k, 'area-' || (k % 5), "
                 "CASE WHEN k % 10 = 0 THEN 'someday' ELSE 'active' END, k, "
                 "'2026-01-01T00:00:00Z', 0 FROM n;"
                 "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k + 1 < 5) "
                 "INSERT INTO areas (id, title, sort, created_at, deleted) "
                 "SELECT 'area-' || k, 'Area ' || k, k, '', 0 FROM n;"
                 "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k + 1 < 10) "
                 "INSERT INTO contexts (id, name, sort, created_at, deleted) "
                 "SELECT 'context-' || k, '@c' || k, k, '', 0 FROM n;"
                 "INSERT INTO task_contexts (id, task_id, context_id, created_at, deleted) "
                 "SELECT id || ':context-' || (rowid % 10), id, 'context-' || (rowid % 10), '', 0 "
                 "FROM tasks WHERE rowid % 7 = 0;")
           .has_value(),
       "containers");
  return std::move(*s);
}

// The direct benchmarks and the dispatcher share one AppState, so both sides of a comparison read
// the same store. Members are destroyed in reverse order, so the dispatcher goes before the states
// it was given; keep it declared last.
struct App {
  App() : app(std::make_shared<AppState>(seeded(10000))) {
    states.manage(app);
    dispatcher = std::make_unique<Dispatcher>(states, 2);
  }
  std::shared_ptr<AppState> app;
  kiv_desktop_lib::States states;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Built on the first call. The benchmarks call this before their loops, so seeding the 10,000
// tasks stays out of the timings, and later benchmarks reuse the same store.
App& app() {
  static App a;
  return a;
}

// Takes no lock itself: the caller holds the AppState mutex for the whole call. The date is read
// once so that counts and contexts answer for the same day.
Json model_sidebar(Store& store) {
  std::string today = kiv_core::clock::local_today();
  Json j = Json::object();
  j["counts"] = *kiv_core::kiv::counts(store, today);
  j["contexts"] = *kiv_core::kiv::contexts(store, today);
  j["areas"] = *kiv_core::kiv::areas(store);
  j["projects"] = *kiv_core::kiv::projects(store, false);
  return j;
}

// The baseline without JSON. The lock is taken inside the loop, so its cost is part of each
// iteration, as it is in BM_SidebarModelJson; the gap between the two is the building and writing
// of the JSON.
void BM_SidebarModel(benchmark::State& state) {
  App& a = app();
  for (auto _ : state) {
    std::lock_guard lock(a.app->mutex);
    std::string today = kiv_core::clock::local_today();
    benchmark::DoNotOptimize(kiv_core::kiv::counts(a.app->store, today));
    benchmark::DoNotOptimize(kiv_core::kiv::contexts(a.app->store, today));
    benchmark::DoNotOptimize(kiv_core::kiv::areas(a.app->store));
    benchmark::DoNotOptimize(kiv_core::kiv::projects(a.app->store, false));
  }
}

void BM_SidebarModelJson(benchmark::State& state) {
  App& a = app();
  for (auto _ : state) {
    std::lock_guard lock(a.app->mutex);
    benchmark::DoNotOptimize(kiv_core::compact(model_sidebar(a.app->store)));
  }
}

void BM_SidebarDispatcher(benchmark::State& state) {
  App& a = app();
  for (auto _ : state) {
    // The mutex is not taken here, because locking the store is part of the dispatcher's own path
    // that this measures.
    auto answer = a.dispatcher->call("sidebar", Json::object());
    if (!answer.ok()) state.SkipWithError(answer.body.c_str());
    benchmark::DoNotOptimize(answer);
  }
}

void BM_NextModel(benchmark::State& state) {
  App& a = app();
  kiv_core::kiv::View next{kiv_core::kiv::View::next, ""};
  for (auto _ : state) {
    std::lock_guard lock(a.app->mutex);
    auto rows = kiv_core::kiv::view(a.app->store, next, kiv_core::clock::local_today());
    // Overwritten on each iteration, so the report shows the row count of the last read and tells
    // how many tasks the time covers.
    state.counters["rows"] = static_cast<double>(rows->size());
    benchmark::DoNotOptimize(rows);
  }
}

void BM_NextModelJson(benchmark::State& state) {
  App& a = app();
  kiv_core::kiv::View next{kiv_core::kiv::View::next, ""};
  for (auto _ : state) {
    std::lock_guard lock(a.app->mutex);
    auto rows = kiv_core::kiv::view(a.app->store, next, kiv_core::clock::local_today());
    Json j = *rows;
    benchmark::DoNotOptimize(kiv_core::compact(j));
  }
}

// The rows are read once, under the lock, before the loop. The loop then works on its own copy
// without the lock, leaving only the conversion from rows to Json in the time.
void BM_NextBuildJsonOnly(benchmark::State& state) {
  App& a = app();
  kiv_core::kiv::View next{kiv_core::kiv::View::next, ""};
  std::vector<kiv_core::kiv::TaskRow> rows;
  {
    std::lock_guard lock(a.app->mutex);
    rows = *kiv_core::kiv::view(a.app->store, next, kiv_core::clock::local_today());
  }
  for (auto _ : state) {
    Json j = rows;
    benchmark::DoNotOptimize(j);
  }
}

// Times task_rows_text on rows read beforehand. Compare it with BM_NextBuildJsonOnly and
// BM_NextDumpOnly, which time the route through a Json value in two halves.
void BM_NextRowsTextOnly(benchmark::State& state) {
  App& a = app();
  kiv_core::kiv::View next{kiv_core::kiv::View::next, ""};
  std::vector<kiv_core::kiv::TaskRow> rows;
  {
    std::lock_guard lock(a.app->mutex);
    rows = *kiv_core::kiv::view(a.app->store, next, kiv_core::clock::local_today());
  }
  for (auto _ : state) benchmark::DoNotOptimize(kiv_desktop_lib::task_rows_text(rows));
}

void BM_NextBody(benchmark::State& state) {
  App& a = app();
  kiv_core::kiv::View next{kiv_core::kiv::View::next, ""};
  for (auto _ : state) benchmark::DoNotOptimize(kiv_desktop_lib::view(*a.app, next));
}

// Does the work of BM_NextBody on a new thread each time, so the difference between the two is the
// price of starting and joining a thread. The join also keeps the captured references valid while
// the thread runs.
void BM_NextBodyOnThread(benchmark::State& state) {
  App& a = app();
  kiv_core::kiv::View next{kiv_core::kiv::View::next, ""};
  for (auto _ : state) {
    std::thread t([&] { benchmark::DoNotOptimize(kiv_desktop_lib::view(*a.app, next)); });
    t.join();
  }
}

// Runs the command through run_guarded on the calling thread, with the same arguments as
// BM_NextDispatcher, so the gap between them is what the dispatcher adds around it. The table is
// searched before the loop, but the Call is built anew, and timed, in each iteration.
void BM_NextWrapperInline(benchmark::State& state) {
  App& a = app();
  const kiv_desktop_lib::CommandDef* def = nullptr;
  for (const auto& d : kiv_desktop_lib::command_table())
    if (d.name == "view") def = &d;
  // A list of pairs that start with a string becomes an object, so this is view holding an object
  // whose kind is next.
  Json args = {{"view", {{"kind", "next"}}}};
  for (auto _ : state) {
    kiv_desktop_lib::Call call("view", args, &a.states);
    benchmark::DoNotOptimize(kiv_desktop_lib::run_guarded(*def, call));
  }
}

void BM_NextDumpOnly(benchmark::State& state) {
  App& a = app();
  kiv_core::kiv::View next{kiv_core::kiv::View::next, ""};
  Json j;
  {
    std::lock_guard lock(a.app->mutex);
    j = *kiv_core::kiv::view(a.app->store, next, kiv_core::clock::local_today());
  }
  for (auto _ : state) benchmark::DoNotOptimize(kiv_core::compact(j));
}

void BM_NextDispatcher(benchmark::State& state) {
  App& a = app();
  Json args = {{"view", {{"kind", "next"}}}};
  for (auto _ : state) {
    auto answer = a.dispatcher->call("view", args);
    if (!answer.ok()) state.SkipWithError(answer.body.c_str());
    benchmark::DoNotOptimize(answer);
  }
}

BENCHMARK(BM_SidebarModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SidebarModelJson)->Unit(benchmark::kMillisecond);
// Real time is needed where another thread does the work: the CPU time of the calling thread would
// leave out what it merely waits for.
BENCHMARK(BM_SidebarDispatcher)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NextModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextModelJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextBuildJsonOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextRowsTextOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextBodyOnThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NextWrapperInline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextDumpOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextDispatcher)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
