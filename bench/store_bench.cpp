// Capture-shaped transactions (one create with three fields, committed) on
// stores of growing size; the unsent change count grows with every run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store.hpp"

using kiv_core::store::Entity;
using kiv_core::store::Store;

namespace {

std::string temp_db() {
  std::string dir = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  return dir + "/kiv.db";
}

// A store with `tasks` live tasks, created 1000 per action.
Store seeded(int64_t tasks) {
  auto s = Store::open(temp_db());
  if (!s) std::abort();
  for (int64_t made = 0; made < tasks;) {
    auto tx = s->begin("seed");
    for (int i = 0; i < 1000 && made < tasks; ++i, ++made)
      (void)tx->create(Entity::task, {{"title", "Seeded task " + std::to_string(made)},
                                      {"list", "next"},
                                      {"sort", static_cast<double>(made)}});
    if (!tx->commit()) std::abort();
  }
  return std::move(*s);
}

void BM_CaptureTxn(benchmark::State& state) {
  Store s = seeded(state.range(0));
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto tx = s.begin("Add \"Buy milk\"");
    auto id = tx->create(Entity::task, {{"title", "Buy milk " + std::to_string(n)},
                                        {"list", "next"},
                                        {"sort", 1.5 * static_cast<double>(n)}});
    if (!id || !tx->commit()) state.SkipWithError("capture failed");
  }
  auto unsent = s.conn().prepare("SELECT count(*) FROM changes WHERE synced = 0");
  if (unsent && *unsent->step())
    state.counters["unsent"] = static_cast<double>(unsent->int64(0));
}

double median(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}

}  // namespace

BENCHMARK(BM_CaptureTxn)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("median", median)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
