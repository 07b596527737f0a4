// Sync rounds against the loopback test relay. Targets: sealing and pushing
// 10k changes within 2 s; pulling and applying 10k within 3 s; a round with
// nothing new within 20 ms apart from the network wait.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "tests/support/relay.hpp"

using kiv_core::store::Entity;
using kiv_core::store::Store;
namespace ks = kiv_core::sync;

namespace {

constexpr int kTasks = 3334;  // three logged fields each: 10,002 changes

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench set-up failed: %s\n", what);
    std::abort();
  }
}

struct Device {
  std::string dir;
  std::unique_ptr<Store> store;
  std::mutex mu;

  Device() {
    dir = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    must(mkdtemp(dir.data()) != nullptr, "mkdtemp");
    auto s = Store::open(dir + "/kiv.db");
    must(s.has_value(), "open");
    store = std::make_unique<Store>(std::move(*s));
  }
  ~Device() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ks::LockedStore shared() { return ks::LockedStore{mu, *store, {}}; }
  kiv_core::Result<ks::SyncCounts> round() { return ks::run_with_files(shared(), std::nullopt); }

  void capture_many(int n) {
    auto txn = store->begin("Many");
    must(txn.has_value(), "begin");
    for (int i = 0; i < n; ++i)
      must(txn->create(Entity::task, {{"title", "Task " + std::to_string(i)}}).has_value(), "create");
    must(txn->commit().has_value(), "commit");
  }
};

// Seals the unsent changes and pushes them; marks them synced.
void BM_SealAndPush10k(benchmark::State& state) {
  kiv_test::Relay relay;
  Device a;
  must(ks::enable(*a.store, relay.url(), std::nullopt).has_value(), "enable");
  a.capture_many(kTasks);
  size_t pushed = 0;
  for (auto _ : state) {
    auto r = a.round();
    if (!r) {
      state.SkipWithError(r.error().full().c_str());
      break;
    }
    pushed = r->pushed;
    state.PauseTiming();
    must(a.store->conn().exec("UPDATE changes SET synced = 0").has_value(), "reset");
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(pushed);
}
BENCHMARK(BM_SealAndPush10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// A device joining with the code pulls one 10k batch, opens and applies it.
void BM_PullAndApply10k(benchmark::State& state) {
  kiv_test::Relay relay;
  Device a;
  auto code = ks::enable(*a.store, relay.url(), std::nullopt);
  must(code.has_value(), "enable");
  a.capture_many(kTasks);
  must(a.round().has_value(), "first push");
  size_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Device>();
    must(ks::enable(*b->store, relay.url(), *code).has_value(), "join");
    state.ResumeTiming();
    auto r = b->round();
    if (!r) {
      state.SkipWithError(r.error().full().c_str());
      break;
    }
    applied = r->applied;
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  state.counters["applied"] = static_cast<double>(applied);
}
BENCHMARK(BM_PullAndApply10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Nothing unsent and nothing new on the relay: two requests (an empty pull,
// nothing else) and a few short store steps.
void BM_IdleRound(benchmark::State& state) {
  kiv_test::Relay relay;
  Device a;
  must(ks::enable(*a.store, relay.url(), std::nullopt).has_value(), "enable");
  a.capture_many(100);
  must(a.round().has_value(), "first round");
  for (auto _ : state) {
    auto r = a.round();
    if (!r || r->pushed + r->pulled != 0) {
      state.SkipWithError("idle round moved something");
      break;
    }
  }
}
BENCHMARK(BM_IdleRound)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
