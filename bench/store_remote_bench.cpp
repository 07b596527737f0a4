// Listing and marking unsent changes on logs of growing size, and merging a
// batch of remote changes. Target: a 10k-change batch merges in at most a
// second, and listing costs time in the unsent rows only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store/store.hpp"

using kiv_core::Json;
using kiv_core::store::RemoteChange;
using kiv_core::store::Store;

namespace {

std::string temp_db() {
  std::string dir = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  return dir + "/kiv.db";
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench set-up failed: %s\n", what);
    std::abort();
  }
}

// A store whose change log holds `rows` rows: five fields of rows/5 tasks,
// each row its own field change; `unsent` of the newest rows are unsent.
Store with_log(int64_t rows, int64_t unsent) {
  auto s = Store::open(temp_db());
  must(s.has_value(), "open");
  auto st = s->conn().prepare(
      "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k + 1 < ?1) "
      "INSERT INTO changes (txn, hlc, device, entity, entity_id, field, old, new, synced) "
      "SELECT 'txn' || (k / 100), printf('%013d-00000-%s', 1000000 + k, ?2), ?2, 'task', "
      "'task-' || (k / 5), "
      "CASE k % 5 WHEN 0 THEN 'title' WHEN 1 THEN 'notes' WHEN 2 THEN 'list' "
      "WHEN 3 THEN 'sort' ELSE 'deleted' END, "
      "'\"\"', '\"value ' || k || '\"', CASE WHEN k >= ?1 - ?3 THEN 0 ELSE 1 END FROM n");
  must(st.has_value(), "prepare seed");
  st->bind(1, rows).bind(2, s->device()).bind(3, unsent);
  must(st->run().has_value(), "seed");
  return std::move(*s);
}

// unsynced + mark_synced with every row of the log unsent.
void BM_UnsyncedAllUnsent(benchmark::State& state) {
  int64_t rows = state.range(0);
  Store s = with_log(rows, rows);
  size_t listed = 0;
  for (auto _ : state) {
    auto out = s.unsynced();
    if (!out || !s.mark_synced(out->second)) state.SkipWithError("unsynced failed");
    listed = out->first.size();
    state.PauseTiming();
    must(s.conn().exec("UPDATE changes SET synced = 0").has_value(), "reset");
    state.ResumeTiming();
  }
  state.counters["log_rows"] = static_cast<double>(rows);
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_UnsyncedAllUnsent)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// unsynced alone with every row of the log unsent.
void BM_UnsyncedListOnly(benchmark::State& state) {
  int64_t rows = state.range(0);
  Store s = with_log(rows, rows);
  for (auto _ : state) {
    auto out = s.unsynced();
    if (!out) state.SkipWithError("unsynced failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["log_rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_UnsyncedListOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// unsynced + mark_synced with 100 unsent rows at the end of a long, sent log:
// the figure should not grow with the log.
void BM_UnsyncedFewOnLongLog(benchmark::State& state) {
  int64_t rows = state.range(0);
  constexpr int64_t kUnsent = 100;
  Store s = with_log(rows, kUnsent);
  auto reset = s.conn().prepare("UPDATE changes SET synced = 0 WHERE seq > ?1");
  must(reset.has_value(), "prepare reset");
  reset->bind(1, rows - kUnsent);
  for (auto _ : state) {
    auto out = s.unsynced();
    if (!out || out->first.size() != kUnsent || !s.mark_synced(out->second))
      state.SkipWithError("unsynced failed");
    state.PauseTiming();
    must(reset->run().has_value(), "reset");
    reset->reset();
    state.ResumeTiming();
  }
  state.counters["log_rows"] = static_cast<double>(rows);
  state.counters["unsent"] = static_cast<double>(kUnsent);
}
BENCHMARK(BM_UnsyncedFewOnLongLog)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A batch as another device sends it: new tasks, five fields each.
std::vector<RemoteChange> remote_batch(int64_t size) {
  static const char* kFields[] = {"title", "notes", "list", "sort", "deleted"};
  std::vector<RemoteChange> out;
  out.reserve(static_cast<size_t>(size));
  for (int64_t k = 0; k < size; ++k) {
    char hlc[64];
    std::snprintf(hlc, sizeof hlc, "%013lld-%05lld-9f2c41aa", 1700000000000LL + k / 50,
                  static_cast<long long>(k % 50));
    Json v;
    switch (k % 5) {
      case 0: v = "Remote task " + std::to_string(k / 5); break;
      case 1: v = "Some notes for the task"; break;
      case 2: v = "next"; break;
      case 3: v = static_cast<double>(k) + 0.5; break;
      default: v = 0;
    }
    out.push_back(RemoteChange{hlc, "9f2c41aa", "task", "remote-" + std::to_string(k / 5),
                               kFields[k % 5], std::move(v)});
  }
  return out;
}

// apply_remote of one batch into a store that already holds a log.
void BM_ApplyRemoteBatch(benchmark::State& state) {
  int64_t size = state.range(0);
  std::vector<RemoteChange> batch = remote_batch(size);
  size_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Store s = with_log(10000, 0);
    state.ResumeTiming();
    auto n = s.apply_remote(batch);
    if (!n) state.SkipWithError("apply_remote failed");
    applied = *n;
  }
  state.counters["batch"] = static_cast<double>(size);
  state.counters["applied"] = static_cast<double>(applied);
}
BENCHMARK(BM_ApplyRemoteBatch)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same batch again: every change is found already merged.
void BM_ApplyRemoteBatchAgain(benchmark::State& state) {
  int64_t size = state.range(0);
  std::vector<RemoteChange> batch = remote_batch(size);
  Store s = with_log(10000, 0);
  must(s.apply_remote(batch).has_value(), "first apply");
  for (auto _ : state) {
    auto n = s.apply_remote(batch);
    if (!n || *n != 0) state.SkipWithError("apply_remote failed");
  }
  state.counters["batch"] = static_cast<double>(size);
}
BENCHMARK(BM_ApplyRemoteBatchAgain)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
