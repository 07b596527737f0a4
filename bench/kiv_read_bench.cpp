// Reading speed of the task lists and the sidebar on stores of 1k, 10k and
// 100k tasks, and of the open lists once 50k done tasks are added.
//
// Targets: every list <= 10 ms at 10k tasks; at 100k next <= 100 ms, the
// whole sidebar (counts, areas, contexts, projects, as the sidebar command
// reads them) <= 100 ms and search <= 150 ms; 50k extra done tasks slow an
// open list by at most 20% (compare ".../10000" with ".../10000+50000done").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/scratch.hpp"
#include "core/tasks/kiv.hpp"
#include "core/store/store.hpp"

namespace kiv = kiv_core::kiv;
using kiv_core::store::Store;

namespace {

// A fixed day instead of the clock: the seeded dates and the queries both count from it, so the
// lists hold the same tasks whenever the benchmark runs.
constexpr const char* kToday = "2024-06-15";

using Dir = kiv_bench::ScratchDir;

Dir& dir() {
  static Dir d;
  return d;
}

// Stops the whole run on a failed write, so that no benchmark reads a partly filled store.
void check(const kiv_core::Status& s) {
  if (!s) {
    std::fprintf(stderr, "bench setup failed: %s\n", s.error().full().c_str());
    std::abort();
  }
}

// A small deterministic generator, so that every run reads the same store.
struct Rng {
  uint64_t s;
  // A linear congruential step, with the unsigned arithmetic wrapping at 2^64. The shift keeps the
  // top 31 bits, because the low bits of such a generator repeat after short cycles.
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
  // Gives 0 to n - 1, so n must not be zero.
  uint32_t below(uint32_t n) { return next() % n; }
};

// Negative offsets go back in time: -30 gives 2024-05-16.
std::string day_offset(int days) {
  auto d = kiv_core::recur::add_days(kiv_core::recur::parse_date(kToday).value(), days).value();
  return d.text();
}

// Fills a store with `open_mix` tasks of every kind (about 30% open, 65% done
// and 5% dropped, as in a store used for a few years; lists, projects, areas, contexts, due and defer
// dates, Today, steps, stars and repeat rules mixed in) and then `extra_done`
// done tasks. Written with plain SQL in one transaction: this is test data,
// not user actions.
Store& store_of(int open_mix, int extra_done) {
  // Stores are kept until the process ends, one for each pair of sizes, so every benchmark of a
  // size shares one store and only the first pays for filling it. They must therefore only read
  // from it. References handed out stay valid as more stores are added.
  static std::map<std::pair<int, int>, std::unique_ptr<Store>> stores;
  auto key = std::pair{open_mix, extra_done};
  if (auto it = stores.find(key); it != stores.end()) return *it->second;

  std::string file =
      (dir().path / ("kiv-" + std::to_string(open_mix) + "-" + std::to_string(extra_done) + ".db"))
          .string();
  auto opened = Store::open(file);
  if (!opened) check(std::unexpected(opened.error()));
  auto store = std::make_unique<Store>(std::move(*opened));
  auto& conn = store->conn();
  // Without an open transaction SQLite would commit after each insert, which would make filling
  // the large stores very slow.
  check(conn.exec("BEGIN"));

  // Grows with the store: 1,000 tasks give 50 projects and 100,000 give 5,000. The floor of 5
  // keeps p3, which the project view asks for, in existence at any size.
  const int n_projects = std::max(5, open_mix / 20);
  const int n_areas = 12;
  const int n_contexts = 20;
  // The fixed seed makes the first open_mix tasks the same with or without extra done tasks,
  // because those come after them. That is what makes 10000 and 10000+50000done comparable. Adding
  // or moving a draw below changes all the data that follows it.
  Rng rng{42};
  auto insert = [&](const char* sql) { return conn.prepare(sql).value(); };
  {
    auto st = insert("INSERT INTO areas (id, title, sort, created_at, deleted) VALUES (?1, ?2, ?3, '2024-01-01T00:00:00Z', 0)");
    for (int i = 0; i < n_areas; ++i) {
      st.bind(1, "a" + std::to_string(i)).bind(2, "Area " + std::to_string(i)).bind(3, i);
      check(st.run());
      // A statement has to be reset before SQLite accepts new bindings for the next row.
      st.reset();
    }
  }
  {
    auto st = insert("INSERT INTO contexts (id, name, sort, created_at, deleted) VALUES (?1, ?2, ?3, '2024-01-01T00:00:00Z', 0)");
    for (int i = 0; i < n_contexts; ++i) {
      st.bind(1, "c" + std::to_string(i)).bind(2, "@ctx" + std::to_string(i)).bind(3, i);
      check(st.run());
      st.reset();
    }
  }
  {
    auto st = insert(
        "INSERT INTO projects (id, title, area_id, status, sort, created_at, deleted) VALUES (?1, "
        "?2, ?3, ?4, ?5, '2024-01-01T00:00:00Z', 0)");
    for (int i = 0; i < n_projects; ++i) {
      // Goes by the last digit: 0 to 6 active, 7 and 8 someday, 9 done. Of 50 projects, 35 are
      // active, 10 someday and 5 done.
      const char* status = i % 10 < 7 ? "active" : i % 10 < 9 ? "someday" : "done";
      st.bind(1, "p" + std::to_string(i)).bind(2, "Project " + std::to_string(i));
      st.bind(3, "a" + std::to_string(i % n_areas)).bind(4, status).bind(5, i);
      check(st.run());
      st.reset();
    }
  }
  auto task = insert(
      "INSERT INTO tasks (id, title, notes, list, project_id, area_id, due, defer_until, "
      "important, my_day, recurrence, status, completed_at, sort, created_at, deleted) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 0)");
  auto link = insert(
      "INSERT INTO task_contexts (id, task_id, context_id, created_at, deleted) VALUES (?1, ?2, "
      "?3, '2024-01-01T00:00:00Z', 0)");
  auto step = insert(
      "INSERT INTO steps (id, task_id, title, done, sort, created_at, deleted) VALUES (?1, ?2, "
      "?3, ?4, ?5, '2024-01-01T00:00:00Z', 0)");
  // Repeats act as weights for the draw of 0 to 6: three in seven tasks land on next, two on the
  // inbox, and one each on waiting and someday.
  static const char* kLists[] = {"inbox", "inbox", "next", "next", "next", "waiting", "someday"};
  const int total = open_mix + extra_done;
  for (int i = 0; i < total; ++i) {
    const bool mixed = i < open_mix;
    const std::string id = "t" + std::to_string(i);
    const uint32_t roll = rng.below(100);
    // The roll is drawn for extra tasks too, but they are done whatever it says. For mixed ones,
    // 29 is open, 30 is done and 95 is dropped.
    const char* status = !mixed ? "done" : roll < 30 ? "open" : roll < 95 ? "done" : "dropped";
    task.bind(1, id).bind(2, "Task number " + std::to_string(i));
    task.bind(3, rng.below(5) == 0 ? "some notes" : "");
    task.bind(4, kLists[rng.below(7)]);
    // SQLite keeps bindings across a reset, so the null must be bound explicitly; otherwise this
    // task would inherit the project of the one before. The same holds for the other optional
    // columns below.
    if (rng.below(10) < 4) task.bind(5, "p" + std::to_string(rng.below(n_projects)));
    else task.bind(5, nullptr);
    if (rng.below(10) < 3) task.bind(6, "a" + std::to_string(rng.below(n_areas)));
    else task.bind(6, nullptr);
    // The cast comes before the subtraction because an unsigned 0 - 30 would wrap. The range is
    // -30 to 29 days, 2024-05-16 to 2024-07-14, so some tasks are overdue and some are still to
    // come.
    if (rng.below(10) == 0) task.bind(7, day_offset(static_cast<int>(rng.below(60)) - 30));
    else task.bind(7, nullptr);
    // Starts at one day ahead, so every deferred task is still hidden behind a date later than
    // kToday.
    if (rng.below(10) == 0) task.bind(8, day_offset(static_cast<int>(rng.below(30)) + 1));
    else task.bind(8, nullptr);
    task.bind(9, rng.below(20) == 0 ? 1 : 0);
    if (rng.below(50) == 0) task.bind(10, kToday);
    else task.bind(10, nullptr);
    if (rng.below(33) == 0) task.bind(11, R"({"kind":"weekly","interval":1,"daysOfWeek":["monday"]})");
    else task.bind(11, nullptr);
    task.bind(12, status);
    // Dropped tasks get no completion time, just like open ones.
    if (std::string_view(status) == "done") task.bind(13, "2024-05-01T10:00:00Z");
    else task.bind(13, nullptr);
    task.bind(14, static_cast<double>(i)).bind(15, "2024-01-01T00:00:00Z");
    check(task.run());
    task.reset();
    // Extra done tasks get neither contexts nor steps, so they add rows to tasks alone. A mixed
    // task has at most one context, and the link id joins both ids, as in t12:c3.
    if (mixed && rng.below(10) < 3) {
      const std::string c = "c" + std::to_string(rng.below(n_contexts));
      link.bind(1, id + ":" + c).bind(2, id).bind(3, c);
      check(link.run());
      link.reset();
    }
    if (mixed && rng.below(10) == 0) {
      for (int s = 0; s < 3; ++s) {
        step.bind(1, id + "-s" + std::to_string(s)).bind(2, id).bind(3, "Step");
        step.bind(4, s == 0 ? 1 : 0).bind(5, s);
        check(step.run());
        step.reset();
      }
    }
  }
  check(conn.exec("COMMIT"));
  // Reached only after the commit, so the cache holds nothing but completely filled stores.
  return *stores.emplace(key, std::move(store)).first->second;
}

// The store is fetched before the loop, which keeps a first-time fill out of the timing. A failed
// read marks the run as an error and counts as 0 rows.
void BM_View(benchmark::State& state, kiv::View v, int open_mix, int extra_done) {
  Store& store = store_of(open_mix, extra_done);
  size_t rows = 0;
  for (auto _ : state) {
    auto r = kiv::view(store, v, kToday);
    if (!r) state.SkipWithError(r.error().full().c_str());
    rows = r ? r->size() : 0;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// Reads the whole sidebar in one call; the four benchmarks after it time counts, areas, contexts
// and projects separately, to show where the time goes.
void BM_Sidebar(benchmark::State& state, int open_mix, int extra_done) {
  Store& store = store_of(open_mix, extra_done);
  for (auto _ : state) {
    auto lists = kiv::sidebar(store, kToday, false);
    if (!lists) state.SkipWithError(lists.error().full().c_str());
    benchmark::DoNotOptimize(lists);
  }
}

void BM_Counts(benchmark::State& state, int open_mix, int extra_done) {
  Store& store = store_of(open_mix, extra_done);
  for (auto _ : state) {
    auto c = kiv::counts(store, kToday);
    if (!c) state.SkipWithError(c.error().full().c_str());
    benchmark::DoNotOptimize(c);
  }
}

void BM_Areas(benchmark::State& state, int open_mix, int extra_done) {
  Store& store = store_of(open_mix, extra_done);
  for (auto _ : state) benchmark::DoNotOptimize(kiv::areas(store));
}

void BM_Contexts(benchmark::State& state, int open_mix, int extra_done) {
  Store& store = store_of(open_mix, extra_done);
  for (auto _ : state) benchmark::DoNotOptimize(kiv::contexts(store, kToday));
}

void BM_Projects(benchmark::State& state, int open_mix, int extra_done) {
  Store& store = store_of(open_mix, extra_done);
  for (auto _ : state) benchmark::DoNotOptimize(kiv::projects(store, false));
}

// Gives 10000 for a plain store and 10000+50000done for one with extra tasks. The result ends each
// benchmark's name, so a filter on the command line can pick a size.
std::string size_name(int open_mix, int extra_done) {
  std::string s = std::to_string(open_mix);
  if (extra_done) s += "+" + std::to_string(extra_done) + "done";
  return s;
}

void register_all() {
  using K = kiv::View::Kind;
  const std::pair<int, int> sizes[] = {{1000, 0}, {10000, 0}, {100000, 0}, {10000, 50000}};
  // The second field is an id for context, area and project, and the words to look for in a
  // search. The ids exist at every size, and the search words come from the seeded titles, such as
  // Task number 12.
  const kiv::View views[] = {
      {K::inbox, ""},   {K::today, ""},   {K::next, ""},        {K::waiting, ""},
      {K::scheduled, ""}, {K::someday, ""}, {K::starred, ""},   {K::logbook, ""},
      {K::context, "c3"}, {K::area, "a3"}, {K::project, "p3"}, {K::search, "number 12"}};
  for (auto [open_mix, extra] : sizes) {
    const std::string size = size_name(open_mix, extra);
    // RegisterBenchmark keeps its own copies of the arguments, which matters because this array is
    // gone by the time the benchmarks run.
    for (const kiv::View& v : views)
      benchmark::RegisterBenchmark(("view/" + std::string(v.name()) + "/" + size).c_str(), BM_View,
                                   v, open_mix, extra)
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("counts/" + size).c_str(), BM_Counts, open_mix, extra)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("areas/" + size).c_str(), BM_Areas, open_mix, extra)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("contexts/" + size).c_str(), BM_Contexts, open_mix, extra)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("projects/" + size).c_str(), BM_Projects, open_mix, extra)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("sidebar/" + size).c_str(), BM_Sidebar, open_mix, extra)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come before the run, as the names are put together at run time. It fills
  // no store, so sizes left out by a filter cost nothing.
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
