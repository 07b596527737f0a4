// Replacing a file whole: the new bytes and mode in place, or the old file
// untouched and no temporary file left, with the step that failed.
#include "desktop/replace_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using kiv_desktop_lib::replace_file;
using kiv_test::names_in;

TEST(ReplaceFile, PutsTheNewBytesAndModeInPlaceAndLeavesNothingElse) {
  kiv_test::TempDir dir;
  const std::string target = dir.file("config.json");
  kiv_test::write_file(target, "old");
  auto done = replace_file(target, target + ".XXXXXX", "new bytes", 0640);
  ASSERT_TRUE(done) << done.error().step;
  EXPECT_EQ(kiv_test::read_file(target), "new bytes");
  EXPECT_EQ(kiv_test::mode_of(target), 0640u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.json"});

  // A file that was not there yet is made.
  const std::string fresh = dir.file("fresh");
  ASSERT_TRUE(replace_file(fresh, dir.file(".tmp-XXXXXX"), "", 0600));
  EXPECT_EQ(kiv_test::read_file(fresh), "");
  EXPECT_EQ(kiv_test::mode_of(fresh), 0600u);
}

TEST(ReplaceFile, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  kiv_test::TempDir dir;
  // A folder can't be replaced by a file: the last step fails.
  const std::string target = dir.file("folder");
  fs::create_directory(target);
  kiv_test::write_file(fs::path(target) / "inside", "kept");
  auto r = replace_file(target, dir.file("folder.XXXXXX"), "bytes", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, "replacing");
  EXPECT_EQ(r.error().path, target);
  EXPECT_EQ(r.error().code, EISDIR);
  EXPECT_EQ(kiv_test::read_file(fs::path(target) / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"folder"});

  // No folder for the temporary file: the first step fails, naming the folder.
  auto none = replace_file(dir.file("gone/x"), dir.file("gone/x.XXXXXX"), "bytes", 0600);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().step, "creating a file in");
  EXPECT_EQ(none.error().path, dir.file("gone"));
  EXPECT_EQ(none.error().code, ENOENT);
}
