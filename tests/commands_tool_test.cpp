// The command-line tool kiv_call, run as a separate process on real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "tests/support/support.hpp"

extern char** environ;

namespace {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

ToolRun kiv_call(const kiv_test::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), KIV_CALL);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = dir.file("out.txt"), err = dir.file("err.txt");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  ToolRun r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = kiv_test::read_file(out);
  r.err = kiv_test::read_file(err);
  return r;
}

TEST(KivCall, CallsOneCommandOnADatabaseFile) {
  kiv_test::TempDir dir;
  std::string db = dir.file("kiv.db");
  ToolRun bar = kiv_call(dir, {db, "sidebar"});
  ASSERT_EQ(bar.status, 0) << bar.err;
  auto parsed = kiv_core::parse_json(bar.out);
  ASSERT_TRUE(parsed) << bar.out;
  EXPECT_EQ((*parsed)["last_seq"], 0);

  ToolRun undo = kiv_call(dir, {db, "undo", "{}"});
  EXPECT_EQ(undo.status, 0);
  EXPECT_EQ(undo.out, "null\n");

  ToolRun missing = kiv_call(dir, {db, "project", R"({"id":"nope"})"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: Query returned no rows\n");

  ToolRun unknown = kiv_call(dir, {db, "Sidebar"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: Command Sidebar not found\n");

  ToolRun usage = kiv_call(dir, {db});
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
