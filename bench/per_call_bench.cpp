// One process per call, as an assistant or a script calls the server, on a
// database of 10,000 pending tasks:
//   - the first answer (initialize + list_tasks of Next) against the floor,
//     bench/floor.c, which opens the same file and asks SQLite for the same
//     answer, the list's length and first rows, with plain statements
//     (target: orvane within 2x of the floor), with the server's peak
//     memory (target: 30 MB or less);
//   - add and the next list side by side with Taskwarrior 2.6 on 10,000
//     pending tasks of its own (target: orvane 10x faster). bench/run
//     installs Taskwarrior from Debian; without it those two are skipped.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch.hpp"
#include "bench/spawn.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"
#include "core/tasks/kiv.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kTasks = 10000;
// The page an assistant asks for.
constexpr int kLimit = 50;

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// What one process took: wall time, peak resident memory, its output.
struct Ran {
  double seconds = 0;
  double peak_mb = 0;
  int status = -1;
  std::string out;
};

// Runs argv with `env` added to ours, `input` on standard input; waits.
Ran run(const std::vector<std::string>& argv, const std::string& input,
        const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Ran r;
  auto start = std::chrono::steady_clock::now();
  kiv_bench::Piped child = kiv_bench::spawn_piped(argv, envp.data());
  if (child.pid < 0) return r;
  std::thread writer([&] {
    kiv_bench::write_all(child.in, input);
    ::close(child.in);
  });
  char buf[65536];
  for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) r.out.append(buf, n);
  ::close(child.out);
  writer.join();
  struct rusage usage {};
  ::wait4(child.pid, &r.status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mb = usage.ru_maxrss / 1024.0;
  return r;
}

// The shared scratch folder: an orvane database and a Taskwarrior data
// folder, each with 10,000 pending tasks. Made once per run.
struct Fixture {
  kiv_bench::ScratchDir scratch;
  fs::path dir = scratch.path;
  std::string db;
  std::string task_rc;
  bool taskwarrior = false;

  Fixture() {
    db = (dir / "kiv.db").string();
    seed_orvane();
    taskwarrior = seed_taskwarrior();
  }

  void seed_orvane() {
    auto store = kiv_core::store::Store::open(db).value();
    auto txn = store.begin("Seed").value();
    for (int i = 0; i < kTasks; ++i) {
      txn.create(kiv_core::store::Entity::task,
                 {{"title", "Task " + std::to_string(i)}, {"list", "next"}})
          .value();
    }
    txn.commit().value();
  }

  bool seed_taskwarrior() {
    fs::create_directories(dir / "task");
    task_rc = (dir / "taskrc").string();
    std::ofstream(task_rc) << "data.location=" << (dir / "task").string()
                           << "\nconfirmation=off\nverbose=nothing\nnews.version=2.6.2\n";
    std::string tasks = "[";
    for (int i = 0; i < kTasks; ++i) {
      if (i) tasks += ",";
      tasks += R"({"description":"Task )" + std::to_string(i) +
               R"(","status":"pending","entry":"20260101T000000Z","uuid":")" + uuid(i) + "\"}";
    }
    tasks += "]";
    std::string file = (dir / "import.json").string();
    std::ofstream(file) << tasks;
    Ran r = run({"task", "import", file}, "", {{"TASKRC", task_rc}});
    return r.status == 0;
  }

  static std::string uuid(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return text;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string orvane() { return (build_dir() / "orvane").string(); }
std::string floor_program() { return (build_dir() / "bench" / "mcp_floor").string(); }

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

const std::string kNextList = R"({"view":"next","limit":)" + std::to_string(kLimit) + "}";

std::string tool_call(const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}\n";
}

// The Next list's first page asked of SQLite the plain way, as a minimal
// program would: the list's length, then its first rows in the list's
// order, SQLite sorting and cutting them itself. The conditions are the
// Next list's: open, in next (or an inbox task of a project, or a repeating
// one), no due date, started, its project active, not on Today. ?1 is
// today, ?3 the page length.
std::vector<std::string> floor_statements() {
  const std::string next =
      " WHERE t.deleted = 0 AND t.status = 'open' AND (t.list = 'next' OR (t.list = 'inbox' AND "
      "(t.project_id IS NOT NULL OR t.recurrence IS NOT NULL))) AND t.due IS NULL AND "
      "(t.defer_until IS NULL OR t.defer_until <= ?1) AND "
      "(t.project_id IS NULL OR p.status = 'active' OR p.id IS NULL) AND "
      "NOT (COALESCE(t.my_day = ?1, 0) OR COALESCE(t.due <= ?1, 0) OR "
      "COALESCE(t.defer_until <= ?1, 0))";
  return {"SELECT count(*) FROM tasks t LEFT JOIN projects p ON p.id = t.project_id AND "
          "p.deleted = 0" + next,
          std::string(kiv_core::kiv::kTaskSelect) + next + " ORDER BY t.sort, t.created_at LIMIT ?3"};
}

// True when the floor's output (the count's row, its row count, then the
// page's rows, ids first) holds the count and the task ids of the server's
// list_tasks answer, the last line of its output.
bool same_answer(const std::string& floor_out, const std::string& server_out) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < floor_out.size(); at = end + 1) {
    end = floor_out.find('\n', at);
    if (end == std::string::npos) end = floor_out.size();
    lines.push_back(floor_out.substr(at, end - at));
  }
  std::string last = server_out.substr(server_out.rfind('\n', server_out.size() - 2) + 1);
  auto reply = kiv_core::Json::parse(last, nullptr, false);
  if (reply.is_discarded()) return false;
  auto answer = kiv_core::Json::parse(
      reply["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
  if (answer.is_discarded() || lines.size() < 2 || lines[0] != answer["count"].dump()) return false;
  const auto& tasks = answer["tasks"];
  if (lines.size() != 2 + tasks.size() + 1) return false;
  for (size_t i = 0; i < tasks.size(); ++i)
    if (lines[2 + i].substr(0, lines[2 + i].find('\t')) != tasks[i]["id"].get<std::string>())
      return false;
  return true;
}

void BM_FirstAnswerAgainstTheFloor(benchmark::State& state) {
  Fixture& f = fixture();
  std::string input = kInitialize + tool_call("list_tasks", kNextList);
  std::vector<std::string> floor_args = {floor_program(), f.db, std::to_string(kLimit)};
  for (std::string& sql : floor_statements()) floor_args.push_back(std::move(sql));
  double floor_total = 0, orvane_total = 0, peak = 0;
  for (auto _ : state) {
    Ran floor = run(floor_args, "");
    Ran server = run({orvane(), "--mcp", "--db", f.db}, input);
    if (floor.status != 0 || server.status != 0) {
      state.SkipWithError("a process failed");
      return;
    }
    if (!same_answer(floor.out, server.out)) {
      state.SkipWithError("the floor and the server answered differently");
      return;
    }
    state.SetIterationTime(server.seconds);
    floor_total += floor.seconds;
    orvane_total += server.seconds;
    peak = std::max(peak, server.peak_mb);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = 1000 * floor_total / n;
  state.counters["orvane_ms"] = 1000 * orvane_total / n;
  state.counters["ratio"] = orvane_total / floor_total;
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_FirstAnswerAgainstTheFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One call of each side per iteration; `speedup` is Taskwarrior's time over
// orvane's.
void side_by_side(benchmark::State& state, const std::string& orvane_input,
                  const std::vector<std::string>& task_args) {
  Fixture& f = fixture();
  if (!f.taskwarrior) {
    state.SkipWithError("Taskwarrior is not installed (bench/run installs it)");
    return;
  }
  double task_total = 0, orvane_total = 0;
  for (auto _ : state) {
    Ran server = run({orvane(), "--mcp", "--db", f.db}, kInitialize + orvane_input);
    Ran task = run(task_args, "", {{"TASKRC", f.task_rc}});
    if (server.status != 0 || task.status != 0) {
      state.SkipWithError("a process failed");
      return;
    }
    state.SetIterationTime(server.seconds);
    orvane_total += server.seconds;
    task_total += task.seconds;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["orvane_ms"] = 1000 * orvane_total / n;
  state.counters["task_ms"] = 1000 * task_total / n;
  state.counters["speedup"] = task_total / orvane_total;
}

// A server started per call folds its write-ahead log back into the
// database and removes it as it ends, so every add pays for that; as many
// adds as before, so that the figures compare.
constexpr int kAdds = 60;

void BM_AddAgainstTaskwarrior(benchmark::State& state) {
  side_by_side(state, tool_call("add_task", R"({"title":"Buy oat milk","list":"next"})"),
               {"task", "add", "Buy oat milk"});
}
BENCHMARK(BM_AddAgainstTaskwarrior)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kAdds);

// Both sides print the same page: the list's first kLimit rows out of all
// its tasks, in the list's order (`task next` alone prints as many rows as
// a 24-line terminal holds; it ranks every pending task either way).
void BM_NextListAgainstTaskwarrior(benchmark::State& state) {
  side_by_side(state, tool_call("list_tasks", kNextList),
               {"task", "limit:" + std::to_string(kLimit), "next"});
}
BENCHMARK(BM_NextListAgainstTaskwarrior)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
