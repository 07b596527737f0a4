// Importing a Microsoft To Do export of 10,000 tasks (200 of them occurrences
// of repeating tasks) into a fresh store, and undoing that import.
// Targets: import ≤ 3 s, undo ≤ 1.5 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/mstodo/import_mstodo.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"

using kiv_core::Json;
using kiv_core::store::Store;
namespace im = kiv_core::import_mstodo;
namespace fs = std::filesystem;

namespace {

constexpr int kTasks = 10'000;
constexpr int kRepeatingGroups = 50;  // four occurrences each: 200 tasks
constexpr int kLists = 20;

std::string temp_dir() {
  std::string dir = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  return dir;
}

Json when(const std::string& date_time) { return Json{{"dateTime", date_time}, {"timeZone", "UTC"}}; }

// An export folder: twenty lists with names that guess to areas, the Inbox,
// Waiting For, contexts and projects; plain tasks with notes, due dates,
// reminders and checklists; repeating tasks with three finished occurrences
// and one open each.
fs::path write_export() {
  static const char* kNames[] = {"Tasks", "Work", "Home", "Waiting for", "Groceries", "Projects",
                                 "Errands", "Someday", "Books to read", "Calls"};
  fs::path dir = temp_dir();
  std::vector<Json> lists(kLists);
  for (int l = 0; l < kLists; ++l)
    lists[l] = Json{{"list", Json{{"id", "L" + std::to_string(l)},
                                  {"displayName", std::string(kNames[l % 10]) + " " + std::to_string(l / 10)}}},
                    {"tasks", Json::array()}};
  int made = 0;
  for (int g = 0; g < kRepeatingGroups; ++g) {
    Json pattern = {{"type", "weekly"}, {"interval", 1}, {"daysOfWeek", Json::array({"monday"})}};
    for (int o = 0; o < 4; ++o, ++made) {
      Json t = {{"id", "R" + std::to_string(g) + "-" + std::to_string(o)},
                {"title", "Repeating chore " + std::to_string(g)},
                {"status", o < 3 ? "completed" : "notStarted"},
                {"dueDateTime", when("2024-03-0" + std::to_string(o + 1) + "T00:00:00.0000000")},
                {"recurrence", Json{{"pattern", pattern}}}};
      if (o < 3) t["completedDateTime"] = when("2024-03-0" + std::to_string(o + 1) + "T18:00:00.0000000");
      lists[g % kLists]["tasks"].push_back(t);
    }
  }
  for (int i = 0; made < kTasks; ++i, ++made) {
    Json t = {{"id", "T" + std::to_string(i)},
              {"title", "Imported task number " + std::to_string(i)},
              {"status", i % 5 == 0 ? "completed" : "notStarted"},
              {"importance", i % 7 == 0 ? "high" : "normal"},
              {"createdDateTime", "2024-01-01T10:00:00.0000000Z"},
              {"body", Json{{"content", i % 3 == 0 ? "Some notes about this task" : ""}, {"contentType", "text"}}}};
    if (i % 4 == 0) t["dueDateTime"] = when("2024-06-10T22:00:00.0000000");
    if (i % 10 == 0) {
      t["isReminderOn"] = true;
      t["reminderDateTime"] = when("2024-06-10T08:00:00.0000000");
    }
    if (i % 5 == 0) t["completedDateTime"] = when("2024-02-01T12:00:00.0000000");
    if (i % 8 == 0)
      t["checklistItems"] = Json::array({Json{{"displayName", "First step"}, {"isChecked", true},
                                              {"checkedDateTime", "2024-02-01T12:00:00Z"}},
                                         Json{{"displayName", "Second step"}, {"isChecked", false}}});
    lists[i % kLists]["tasks"].push_back(t);
  }
  for (int l = 0; l < kLists; ++l) {
    std::ofstream out(dir / ("list_" + std::to_string(l) + ".json"), std::ios::binary);
    out << kiv_core::compact(lists[l]);
  }
  return dir;
}

// The export folder, written once and removed at exit.
const fs::path& export_dir() {
  static const struct Folder {
    fs::path path = write_export();
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } folder;
  return folder.path;
}

// A store on a new file in a temporary folder, removed with it.
struct FreshStore {
  fs::path dir = temp_dir();
  std::optional<Store> store;
  FreshStore() {
    auto s = Store::open(path());
    if (!s) std::abort();
    store.emplace(std::move(*s));
  }
  std::string path() const { return (dir / "kiv.db").string(); }
  ~FreshStore() {
    store.reset();  // closed before its folder goes
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_Import10k(benchmark::State& state) {
  std::unique_ptr<FreshStore> fresh;
  for (auto _ : state) {
    state.PauseTiming();
    fresh.reset();  // the last one's folder goes outside the timing
    fresh = std::make_unique<FreshStore>();
    state.ResumeTiming();
    auto report = im::import_dir(*fresh->store, export_dir(), im::Mapping{});
    if (!report) {
      state.SkipWithError(report.error().full().c_str());
      break;
    }
    state.counters["tasks"] = static_cast<double>(report->tasks_open + report->tasks_done);
    state.counters["completions"] = static_cast<double>(report->completions);
  }
  if (!fresh) return;
  auto st = fresh->store->conn().prepare("SELECT count(*) FROM changes");
  if (st && *st->step()) state.counters["changes"] = static_cast<double>(st->int64(0));
}

// The undo as the app makes it. Both of its modes leave checkpoints to a
// background thread, so the undo's commit does not fold the log back into
// the database; that fold is timed apart, right after, and shown as
// "checkpoint_ms". The import's own log is folded back before the clock
// starts, as the background thread does soon after an import.
void BM_UndoImport10k(benchmark::State& state) {
  std::unique_ptr<FreshStore> fresh;
  double checkpoint_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fresh.reset();
    fresh = std::make_unique<FreshStore>();
    if (!fresh->store->leave_checkpoints_to_background()) std::abort();
    if (!im::import_dir(*fresh->store, export_dir(), im::Mapping{})) std::abort();
    if (!kiv_core::store::checkpoint(*fresh->store->file())) std::abort();
    state.ResumeTiming();
    auto undone = fresh->store->undo();
    state.PauseTiming();
    if (!undone || !*undone) {
      state.SkipWithError("undo failed");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    if (!kiv_core::store::checkpoint(*fresh->store->file())) std::abort();
    checkpoint_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
  state.counters["checkpoint_ms"] = checkpoint_ms / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_Import10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UndoImport10k)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
