// Nothing a test starts outlives it: the programs that the test helpers
// start die with the test process, and the guard that CTest runs every test
// under (kiv_test_guard) ends whatever a test left, even when the test is
// killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv_test::Background;
using kiv_test::eventually;
using kiv_test::is_running;

namespace {

// Names the variable that makes a run of this suite the child of
// StartedProgramsEndWhenTheTestIsKilled, and how that child starts its program.
constexpr const char* kChildStarts = "KIV_TEST_CHILD_STARTS";
constexpr const char* kChildFilter = "--gtest_filter=DieWithTheTest.ChildStartsAProgram";

// Reads lines of `from` until `line` comes; false when it does not within 30 s.
bool read_until(Background& from, const std::string& line) {
  while (auto got = from.read_line(30s)) {
    if (*got == line) return true;
  }
  return false;
}

// The process below `root` that runs `command`, or 0.
pid_t running_below(pid_t root, const std::string& command) {
  for (pid_t pid : kiv_test::processes_below(root)) {
    if (kiv_test::command_line(pid) == command) return pid;
  }
  return 0;
}

// A shell script run under the guard, which prints a pid and a folder.
struct Printed {
  pid_t pid = 0;
  std::string folder;
};
Printed printed(const std::string& out) {
  Printed p;
  std::istringstream in(out);
  in >> p.pid >> p.folder;
  return p;
}

}  // namespace

// The child: starts `sleep 600` as the test helper named by
// KIV_TEST_CHILD_STARTS does, says so, and waits to be killed.
TEST(DieWithTheTest, ChildStartsAProgram) {
  const char* how = std::getenv(kChildStarts);
  if (!how) GTEST_SKIP() << "run by StartedProgramsEndWhenTheTestIsKilled";
  std::cout << "starting" << std::endl;
  if (std::string(how) == "Background") {
    Background sleeper("/bin/sleep", {"600"});
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } else {
    kiv_test::run_program("/bin/sleep", {"600"});
  }
}

// A test process killed with SIGKILL (as CTest does at a test's time limit)
// takes the program it started with it, whether the program runs beside
// the test or the test waits for it.
TEST(DieWithTheTest, StartedProgramsEndWhenTheTestIsKilled) {
  for (const char* how : {"Background", "run_program"}) {
    SCOPED_TRACE(how);
    Background child(fs::canonical("/proc/self/exe").string(), {kChildFilter}, {{kChildStarts, how}},
                     /*piped=*/true);
    ASSERT_TRUE(read_until(child, "starting")) << child.err();
    pid_t sleeper = 0;
    ASSERT_TRUE(eventually([&] { return (sleeper = running_below(child.pid(), "/bin/sleep 600")) > 0; }));
    ::kill(child.pid(), SIGKILL);
    EXPECT_TRUE(child.wait_exit(10s));
    EXPECT_TRUE(eventually([&] { return !is_running(sleeper); })) << "sleep outlived the test";
    if (is_running(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

// What a test leaves running (in the background, or as a daemon in a
// session of its own) is named and stopped once the test ends, and the
// temporary folder the test was given is removed with what it holds. The
// guard exits as the test did.
TEST(Guard, StopsWhatTheTestLeftAndRemovesItsFolder) {
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
  };
  const std::string print = "echo \"$TMPDIR\"; mkdir \"$TMPDIR/inner\"; touch \"$TMPDIR/inner/file\"; ";
  const std::vector<Case> cases = {
      {"in the background", "sleep 600 >/dev/null 2>&1 & echo $!; " + print, 0},
      {"a daemon", "setsid -w sh -c 'sleep 600 >/dev/null 2>&1 & echo $!'; " + print + "exit 3", 3},
      {"a test killed by a signal", "sleep 600 >/dev/null 2>&1 & echo $!; " + print + "kill -9 $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = kiv_test::run_program(KIV_TEST_GUARD, {"/bin/sh", "-c", c.script});
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    Printed p = printed(o.out);
    ASSERT_GT(p.pid, 0) << o.out;
    EXPECT_FALSE(is_running(p.pid));
    EXPECT_NE(o.err.find("the test left " + std::to_string(p.pid) + " running, now stopped: sleep 600"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(fs::path(p.folder).parent_path(), fs::temp_directory_path()) << p.folder;
    EXPECT_FALSE(fs::exists(p.folder)) << p.folder;
  }
}

// The guard's own process killed with SIGKILL (as a script kills the
// process of a test that hangs): everything below it ends all the same,
// and the test's temporary folder is removed.
TEST(Guard, AKilledGuardStillEndsEverything) {
  Background guard(KIV_TEST_GUARD,
                   {"/bin/sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!; echo \"$TMPDIR\"; exec sleep 601"}, {},
                   /*piped=*/true);
  auto pid = guard.read_line(30s);
  auto folder = guard.read_line(30s);
  ASSERT_TRUE(pid && folder) << guard.err();
  std::vector<pid_t> below;
  ASSERT_TRUE(eventually([&] {
    below = kiv_test::processes_below(guard.pid());
    return running_below(guard.pid(), "sleep 601") > 0;
  }));
  ASSERT_TRUE(is_running(std::stoi(*pid)));
  ASSERT_TRUE(fs::exists(*folder));

  ::kill(guard.pid(), SIGKILL);
  EXPECT_TRUE(guard.wait_exit(10s));
  for (pid_t p : below) {
    EXPECT_TRUE(eventually([&] { return !is_running(p); })) << p << " outlived the guard";
  }
  EXPECT_TRUE(eventually([&] { return !fs::exists(*folder); })) << *folder;
}

// CTest kills a test that runs past its time limit with the whole tree
// below it, the guard's keeper too: nothing runs on, and the folder that no
// one was left to remove goes with the next guard that starts.
TEST(Guard, TheFolderOfATreeKilledAtOnceGoesWithTheNextGuard) {
  Background guard(KIV_TEST_GUARD, {"/bin/sh", "-c", "echo \"$TMPDIR\"; exec sleep 601"}, {}, /*piped=*/true);
  auto folder = guard.read_line(30s);
  ASSERT_TRUE(folder) << guard.err();
  ASSERT_TRUE(eventually([&] { return running_below(guard.pid(), "sleep 601") > 0; }));
  // As CTest does it: each one stopped first, so that none can act, then
  // killed.
  std::vector<pid_t> tree = kiv_test::processes_below(guard.pid());
  tree.insert(tree.begin(), guard.pid());
  for (pid_t p : tree) ::kill(p, SIGSTOP);
  for (pid_t p : tree) ::kill(p, SIGKILL);
  EXPECT_TRUE(guard.wait_exit(10s));
  for (pid_t p : tree) {
    EXPECT_TRUE(eventually([&] { return !is_running(p); })) << p << " outlived the kill";
  }
  ASSERT_TRUE(fs::exists(*folder));

  auto next = kiv_test::run_program(KIV_TEST_GUARD, {"/bin/true"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_NE(next.err.find("removed " + *folder + ", left by a test killed outright"), std::string::npos)
      << next.err;
  EXPECT_FALSE(fs::exists(*folder));
}

// The suite's last test names the processes of the tests that still run,
// and passes once they have ended.
TEST(Guard, LeftoversNamesWhatStillRuns) {
  kiv_test::TempDir dir;
  const std::map<std::string, std::string> mark = {{"KIV_TEST_BUILD", dir.path().string()}};
  {
    Background left("/bin/sleep", {"600"}, mark);
    ASSERT_TRUE(eventually([&] { return kiv_test::command_line(left.pid()) == "/bin/sleep 600"; }));
    auto o = kiv_test::run_program(KIV_TEST_GUARD, {"--leftovers", "1"}, "", mark);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NE(o.err.find("left running: " + std::to_string(left.pid()) + " (parent "), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("/bin/sleep 600"), std::string::npos) << o.err;
  }
  auto o = kiv_test::run_program(KIV_TEST_GUARD, {"--leftovers", "1"}, "", mark);
  EXPECT_EQ(o.exit_code, 0) << o.err;
}
