// The assistant server's figures: one stdio session of 10,000 add_task calls
// and a list_tasks (target <= 3.5 s), in process and as the whole server
// process up to its exit; list_tasks of 25 on 10,000 tasks; a
// cold start of the executable up to its first answer; the server's peak
// memory with 10,000 tasks; how soon a busy server lets go of a file moved
// away under it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bench/spawn.hpp"
#include "core/store/store.hpp"
#include "mcp/server.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh folder under TMPDIR (default /tmp).
fs::path scratch_dir() {
  std::string tmpl = (fs::temp_directory_path() / "orvane-mcp-bench-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// The orvane executable beside this benchmark's build folder.
std::string orvane() { return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "orvane").string(); }

std::string adds(int n) {
  std::string input;
  for (int i = 0; i < n; ++i)
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"add_task","arguments":{"title":"Task )" +
             std::to_string(i) + R"(","list":"next"}}})" + "\n";
  return input;
}

const std::string kList =
    R"({"jsonrpc":"2.0","id":"l","method":"tools/call","params":{"name":"list_tasks","arguments":{"view":"next","limit":50}}})"
    "\n";

// The server's store, set up as serve() sets it up: commits leave
// checkpoints to a thread of its own, which a long log wakes early.
struct ServerStore {
  kiv_core::store::Store store;
  std::optional<kiv_core::store::CheckpointThread> checkpoints;
  explicit ServerStore(const fs::path& db)
      : store(kiv_core::store::Store::open(db.string()).value()) {
    if (!kiv_mcp::use_server_cache(store)) std::abort();
    if (store.leave_checkpoints_to_background()) {
      checkpoints.emplace(*store.file(), nullptr);
      checkpoints->follow(store);
    }
  }
};

// Runs `input` through the stdio transport; answers go to /dev/null.
kiv_core::Status session(kiv_core::store::Store& store, std::string& input) {
  std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
  std::FILE* out = std::fopen("/dev/null", "w");
  std::mutex handling;
  auto done = kiv_mcp::serve_stdio(store, handling, in, out);
  std::fclose(in);
  std::fclose(out);
  return done;
}

// 10,000 add_task calls, then one list_tasks, through the stdio transport.
void BM_StdioSession10kAdds(benchmark::State& state) {
  std::string input = adds(10000) + kList;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = scratch_dir();
    {
      ServerStore server(dir / "kiv.db");
      state.ResumeTiming();
      auto done = session(server.store, input);
      state.PauseTiming();
      if (!done) state.SkipWithError(done.error().full().c_str());
    }
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StdioSession10kAdds)->Unit(benchmark::kMillisecond)->Iterations(1);

// list_tasks with limit 25 on a Next list of 10,000 tasks, warm: calls one
// after another in one session. Target: <= 12 ms.
void BM_ListTasks25OfNext10k(benchmark::State& state) {
  fs::path dir = scratch_dir();
  {
    ServerStore server(dir / "kiv.db");
    std::string setup = adds(10000);
    if (!session(server.store, setup)) std::abort();
    std::string list =
        R"({"jsonrpc":"2.0","id":"l","method":"tools/call","params":{"name":"list_tasks","arguments":{"view":"next","limit":25}}})"
        "\n";
    for (auto _ : state) {
      auto done = session(server.store, list);
      if (!done) state.SkipWithError(done.error().full().c_str());
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ListTasks25OfNext10k)->Unit(benchmark::kMillisecond);

using Child = kiv_bench::Piped;

// The server on `db`, over stdio.
Child start(const std::string& db) {
  return kiv_bench::spawn_piped({orvane(), "--mcp", "--db", db});
}

// Sends `text` and reads until `lines` line ends arrived.
bool exchange(const Child& c, const std::string& text, int lines) {
  // Written from a thread of its own: the server answers while we send.
  std::thread writer([&] { kiv_bench::write_all(c.in, text); });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{writer};
  char buf[65536];
  while (lines > 0) {
    ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == '\n') --lines;
  }
  return true;
}

int finish(Child& c) {
  ::close(c.in);
  ::close(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return status;
}

// Peak resident memory of a process in KiB (VmHWM).
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A fresh process: start, initialize, one list call, answered.
void BM_ColdStartToFirstList(benchmark::State& state) {
  fs::path dir = scratch_dir();
  std::string db = (dir / "kiv.db").string();
  (void)kiv_core::store::Store::open(db);  // the file exists, as on a user's machine
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n" + kList;
  for (auto _ : state) {
    Child c = start(db);
    if (c.pid < 0 || !exchange(c, input, 2)) state.SkipWithError("the server did not answer");
    state.PauseTiming();
    finish(c);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ColdStartToFirstList)->Unit(benchmark::kMillisecond)->Iterations(20);

// The whole server process for the session of BM_StdioSession10kAdds: from
// its start until it has closed its store and exited at the end of its
// input, which takes in the final checkpoint. Counters: the process's user
// and system CPU seconds.
void BM_ProcessSession10kAdds(benchmark::State& state) {
  const std::string input = adds(10000) + kList;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = scratch_dir();
    state.ResumeTiming();
    Child c = start((dir / "kiv.db").string());
    if (c.pid < 0 || !exchange(c, input, 10001)) state.SkipWithError("the server did not answer");
    ::close(c.in);
    ::close(c.out);
    int status = 0;
    struct rusage used {};
    ::wait4(c.pid, &status, 0, &used);
    state.PauseTiming();
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    state.counters["user_s"] = seconds(used.ru_utime);
    state.counters["sys_s"] = seconds(used.ru_stime);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProcessSession10kAdds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The server's peak memory after 10,000 adds and a list of all of them.
void BM_ServerMemoryAt10kTasks(benchmark::State& state) {
  for (auto _ : state) {
    fs::path dir = scratch_dir();
    Child c = start((dir / "kiv.db").string());
    std::string all =
        R"({"jsonrpc":"2.0","id":"l","method":"tools/call","params":{"name":"list_tasks","arguments":{"view":"next","limit":100000}}})"
        "\n";
    if (c.pid < 0 || !exchange(c, adds(10000) + all, 10001))
      state.SkipWithError("the server did not answer");
    state.counters["peak_MB"] = static_cast<double>(peak_kib(c.pid)) / 1024.0;
    finish(c);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_ServerMemoryAt10kTasks)->Unit(benchmark::kMillisecond)->Iterations(1);

// A backup restored under a busy server: with 500 tasks added, one client
// asks for lists back to back over stdio while kiv.db is moved away. The
// time is from the move until the server has let go of the log and
// shared-memory file at the path (both gone from it); the counter, the
// lists answered meanwhile.
void BM_LetGoOfAMovedFileUnderBackToBackLists(benchmark::State& state) {
  double lists = 0;
  for (auto _ : state) {
    fs::path dir = scratch_dir();
    const fs::path db = dir / "kiv.db";
    Child c = start(db.string());
    if (c.pid < 0 || !exchange(c, adds(500), 500)) {
      state.SkipWithError("the server did not answer");
      break;
    }
    std::atomic<bool> stopping{false};
    std::atomic<int> answered{0};
    std::thread client([&] {
      while (!stopping && exchange(c, kList, 1)) ++answered;
    });
    while (answered < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int before = answered;
    const auto moved = std::chrono::steady_clock::now();
    fs::rename(db, dir / "moved.db");
    while (fs::exists(db.string() + "-wal") || fs::exists(db.string() + "-shm"))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - moved).count());
    lists += answered - before;
    stopping = true;
    client.join();
    finish(c);
    fs::remove_all(dir);
  }
  state.counters["lists_meanwhile"] = benchmark::Counter(lists, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LetGoOfAMovedFileUnderBackToBackLists)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
