// kiv_test_guard: runs one test so that nothing it starts outlives it, and
// checks after the suite that nothing did. CTest runs every test under it.
//
//   kiv_test_guard PROGRAM [ARGS...]
//   kiv_test_guard --leftovers [SECONDS]
//
// The first form runs PROGRAM with ARGS and exits with its exit code (128 +
// N when signal N ended it). The program runs with TMPDIR set to a fresh
// folder of its own and with KIV_TEST_BUILD set to the mark of this build's
// tests: the build folder, or the mark the guard itself runs under. Every
// process the program starts inherits both.
//
// Whatever the program starts, and whatever that starts in turn, ends with
// it, daemons and orphans included: once the program has ended, what it
// left running gets 2 s to end by itself, then is named on standard error
// and stopped (SIGTERM, and SIGKILL 3 s later); then the folder is removed
// with everything in it. The same happens at once when the guard gets
// SIGTERM, SIGINT or SIGHUP, and when the guard is killed: it is two
// processes, the one that its caller waits for and a keeper that does the
// work above and that the kernel tells when the first one ends.
//
// CTest kills a test at its time limit with the whole tree below it, the
// keeper too, so that nothing of it runs on; its folder is then removed by
// the next guard that starts, or by the second form: each guard sweeps the
// folders in its temporary folder that no running guard holds.
//
// The second form also lists the processes that carry this build's mark,
// waits up to SECONDS (20 when left out) for them to end, and exits 1
// naming those that did not, 0 when none is left.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kMark = "KIV_TEST_BUILD";
// How long what a test left running may take to end by itself, and then
// to end after SIGTERM.
constexpr auto kOwnEnd = 2s;
constexpr auto kTermGrace = 3s;
constexpr int kLeftoverWaitSeconds = 20;

// The value of KIV_TEST_BUILD that the processes of this build's tests carry.
std::string mark() {
  const char* inherited = std::getenv(kMark);
  return inherited && *inherited ? inherited : KIV_BINARY_DIR;
}

// The keeper's end: a child to wait for, and the signals that stop it.
class Keeper {
 public:
  Keeper() {
    sigemptyset(&wanted_);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted_, s);
    ::sigprocmask(SIG_BLOCK, &wanted_, &before_);
  }

  // The signal mask the keeper was started with, for the program.
  const sigset_t& mask_before() const { return before_; }

  // Reaps every child that has ended, noting the program's status; false
  // once the keeper has no child left.
  bool reap() {
    for (;;) {
      int status = 0;
      pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p > 0) {
        if (p == program) program_status = status;
        continue;
      }
      if (p < 0 && errno == EINTR) continue;
      return p == 0;
    }
  }

  // Waits until a child ends or a stop signal comes, up to `until` (none:
  // no limit). Notes a stop signal in `stopped_by`.
  void wait(std::optional<Clock::time_point> until) {
    siginfo_t info;
    int got;
    if (until) {
      auto left = std::max(std::chrono::nanoseconds(0), *until - Clock::now());
      timespec limit{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      got = ::sigtimedwait(&wanted_, &info, &limit);
    } else {
      got = ::sigwaitinfo(&wanted_, &info);
    }
    if (got > 0 && got != SIGCHLD) stopped_by = got;
  }

  pid_t program = -1;
  std::optional<int> program_status;
  int stopped_by = 0;

 private:
  sigset_t wanted_;
  sigset_t before_;
};

// Ends everything below the keeper, waiting first until `own_end` for it to
// end by itself (and naming what is left then, with `name_leftovers`).
void end_everything(Keeper& keeper, Clock::time_point own_end, bool name_leftovers) {
  const pid_t self = ::getpid();
  while (keeper.reap() && !keeper.stopped_by && Clock::now() < own_end) keeper.wait(own_end);
  if (!keeper.reap()) return;
  if (name_leftovers) {
    for (pid_t pid : kiv_test::processes_below(self))
      std::fprintf(stderr, "kiv_test_guard: the test left %d running, now stopped: %s\n", pid,
                   kiv_test::command_line(pid).c_str());
  }
  std::set<pid_t> told;
  const auto kill_at = Clock::now() + kTermGrace;
  while (keeper.reap()) {
    bool late = Clock::now() >= kill_at;
    for (pid_t pid : kiv_test::processes_below(self)) {
      if (late) {
        ::kill(pid, SIGKILL);
      } else if (told.insert(pid).second) {
        ::kill(pid, SIGTERM);
      }
    }
    keeper.wait(Clock::now() + 50ms);
  }
}

// Removes `dir` with everything in it, giving back first what a test took
// away from its folders' permissions.
void remove_tree(const fs::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.symlink_status(ec).type() == fs::file_type::directory) remove_tree(e.path());
  }
  fs::remove_all(dir, ec);
}

constexpr const char* kFolderPrefix = "orvane-run-";

// True when `fd` (a folder, opened) is still the folder at `path`.
bool still_at(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Makes the program's folder in `temp` and locks it; the lock holds while
// `lock` stays open, and no other process shares it. None when no folder
// can be made.
std::optional<std::string> make_folder(const fs::path& temp, int& lock) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string folder = (temp / (std::string(kFolderPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(folder.data())) return std::nullopt;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Before the lock, another guard's sweep may take the folder for a dead
    // one and remove it: then it is made anew.
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && still_at(fd, folder)) {
      lock = fd;
      return folder;
    }
    if (fd >= 0) ::close(fd);
  }
  return std::nullopt;
}

// Removes the folders in `temp` that guards killed outright left behind,
// which no running guard holds; returns their paths.
std::vector<std::string> sweep(const fs::path& temp) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(temp, ec)) {
    if (!e.path().filename().string().starts_with(kFolderPrefix)) continue;
    if (e.symlink_status(ec).type() != fs::file_type::directory) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_at(fd, e.path())) {
      remove_tree(e.path());
      removed.push_back(e.path().string());
    }
    ::close(fd);
  }
  return removed;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The keeper: runs the program as described at the top and returns the
// guard's exit code.
int keep(pid_t caller, char** argv) {
  Keeper keeper;
  kiv_test::die_with_parent(caller, SIGTERM);
  // Orphans below the keeper become its children instead of init's.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const fs::path temp = fs::temp_directory_path();
  int lock = -1;
  std::optional<std::string> made = make_folder(temp, lock);
  if (!made) {
    std::perror("kiv_test_guard: making the test's temporary folder");
    return 127;
  }
  const std::string folder = *made;
  for (const std::string& left : sweep(temp))
    std::fprintf(stderr, "kiv_test_guard: removed %s, left by a test killed outright\n", left.c_str());
  const std::string marked_by = mark();
  const pid_t self = ::getpid();
  keeper.program = ::fork();
  if (keeper.program == 0) {
    ::sigprocmask(SIG_SETMASK, &keeper.mask_before(), nullptr);
    kiv_test::die_with_parent(self, SIGKILL);
    ::setenv("TMPDIR", folder.c_str(), 1);
    ::setenv(kMark, marked_by.c_str(), 1);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "kiv_test_guard: starting %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  while (keeper.program > 0 && !keeper.program_status && !keeper.stopped_by) {
    keeper.reap();
    if (!keeper.program_status) keeper.wait(std::nullopt);
  }
  bool stopped = keeper.stopped_by != 0;
  end_everything(keeper, stopped ? Clock::now() : Clock::now() + kOwnEnd, !stopped);
  remove_tree(folder);
  ::close(lock);
  if (stopped) return 128 + keeper.stopped_by;
  return keeper.program_status ? exit_code_of(*keeper.program_status) : 127;
}

// The processes other than this one that carry this build's mark.
std::vector<pid_t> marked() {
  const std::string entry = std::string(kMark) + "=" + mark();
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  for (const kiv_test::ProcessEntry& p : kiv_test::processes()) {
    if (p.pid == self || p.state == 'Z') continue;
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at < env.size();) {
      size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, end - at, entry) == 0) {
        out.push_back(p.pid);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

int leftovers(int seconds) {
  bool none = kiv_test::eventually([] { return marked().empty(); }, std::chrono::seconds(seconds));
  for (const std::string& left : sweep(fs::temp_directory_path()))
    std::printf("removed %s, left by a test killed outright\n", left.c_str());
  if (none) {
    std::printf("no process of these tests is left running\n");
    return 0;
  }
  std::map<pid_t, pid_t> parents;
  for (const kiv_test::ProcessEntry& p : kiv_test::processes()) parents[p.pid] = p.ppid;
  for (pid_t pid : marked())
    std::fprintf(stderr, "left running: %d (parent %d): %s\n", pid, parents[pid], kiv_test::command_line(pid).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--leftovers") == 0) {
    int seconds = argc >= 3 ? std::atoi(argv[2]) : kLeftoverWaitSeconds;
    return leftovers(seconds);
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: kiv_test_guard PROGRAM [ARGS...] | kiv_test_guard --leftovers [SECONDS]\n");
    return 2;
  }
  const pid_t caller = ::getpid();
  pid_t keeper = ::fork();
  if (keeper < 0) {
    std::perror("kiv_test_guard");
    return 127;
  }
  if (keeper == 0) return keep(caller, argv + 1);
  int status = 0;
  while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_code_of(status);
}
