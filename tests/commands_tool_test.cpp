// The command-line tool kiv_call, run as a separate process on real files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace {

// Each call runs a new process, so only what the database file holds carries over from one call to
// the next.
kiv_test::Outcome kiv_call(const std::vector<std::string>& args) { return kiv_test::run_program(KIV_CALL, args); }

TEST(KivCall, CallsOneCommandOnADatabaseFile) {
  kiv_test::TempDir dir;
  std::string db = dir.file("kiv.db");
  kiv_test::Outcome bar = kiv_call({db, "sidebar"});
  ASSERT_EQ(bar.exit_code, 0) << bar.err;
  auto parsed = kiv_core::parse_json(bar.out);
  ASSERT_TRUE(parsed) << bar.out;
  EXPECT_EQ((*parsed)["last_seq"], 0);

  // With nothing recorded yet, undo still succeeds and prints a JSON null.
  kiv_test::Outcome undo = kiv_call({db, "undo", "{}"});
  EXPECT_EQ(undo.exit_code, 0);
  EXPECT_EQ(undo.out, "null\n");

  kiv_test::Outcome missing = kiv_call({db, "project", R"({"id":"nope"})"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "error: Query returned no rows\n");

  kiv_test::Outcome unknown = kiv_call({db, "Sidebar"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "error: Command Sidebar not found\n");

  // Leaving out the command name exits with 2, which sets wrong usage apart from a command that
  // was named and failed with 1.
  kiv_test::Outcome usage = kiv_call({db});
  EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
