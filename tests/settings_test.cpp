/*
 * Checks how Settings::load turns the settings.json of a folder into a Settings value. The table
 * test writes each text into a folder of its own, loads it and compares the whole value with the
 * expected one. The cases show that the file counts as a unit: one faulty part gives the defaults
 * for everything, while an unknown key is passed over.
 */
#include "desktop/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/support.hpp"

using kiv_desktop_lib::BackupDir;
using kiv_desktop_lib::Settings;

namespace {

TEST(Settings, MissingFileGivesTheDefaults) {
  kiv_test::TempDir dir;
  EXPECT_EQ(Settings::load(dir.path().string()), Settings{});
  EXPECT_FALSE(std::filesystem::exists(dir.file("settings.json")));  // never created
  // A folder that does not exist is treated like an empty one, not as an error.
  EXPECT_EQ(Settings::load(dir.file("no-such-folder")), Settings{});
}

TEST(Settings, ReadsTheFileByItsRules) {
  struct Case {
    std::string text;
    Settings expected;
  };
  const std::string bom = "\xEF\xBB\xBF";
  Settings defaults;
  // Expected values list db, backup_dirs and keep_backups in that order. A good db beside a backup
  // entry without keep still loads as the defaults, and 18446744073709551615, the greatest
  // unsigned 64-bit value, is read while one more is refused.
  std::vector<Case> cases = {
      {bom + bom + R"({"keep_backups": 7})", {std::nullopt, {}, 7}},
      {R"({"keep_backups": 7, "extra": true})", {std::nullopt, {}, 7}},
      {R"({"keep_backups": -1})", defaults},
      {R"({"keep_backups": 2.5})", defaults},
      {R"({"keep_backups": "7"})", defaults},
      {R"({"keep_backups": null})", defaults},
      {R"({"backup_dirs": ["/x", {"path": "/y", "keep": 5}]})",
       {std::nullopt, {BackupDir{"/x", std::nullopt}, BackupDir{"/y", 5}}, std::nullopt}},
      {R"({"backup_dirs": [{"path": "/y", "keep": 5, "note": "usb"}]})",
       {std::nullopt, {BackupDir{"/y", 5}}, std::nullopt}},
      {R"({"db": "/d/kiv.db", "backup_dirs": [{"path": "/x"}]})", defaults},
      {R"({"backup_dirs": [{"path": "/x", "keep": -2}]})", defaults},
      {R"({"backup_dirs": [7]})", defaults},
      {R"({"backup_dirs": null})", defaults},
      {R"({"backup_dirs": []})", defaults},
      {R"({"db": null})", defaults},
      {R"({"db": "~/kiv.db"})", {"~/kiv.db", {}, std::nullopt}},
      {R"({"db": 5})", defaults},
      {R"({"db": "/a"} {"db": "/b"})", defaults},
      {R"({"db": "/a", "db": "/b"})", defaults},
      {R"({"backup_dirs": [{"path": "/x", "keep": 1, "keep": 2}]})", defaults},
      {"  {\"keep_backups\": 3}\r\n\t ", {std::nullopt, {}, 3}},
      {R"([1, 2])", defaults},
      {"", defaults},
      {"{\"db\": \"/a\xFF\"}", defaults},  // not UTF-8
      {R"({"keep_backups": 18446744073709551615})", {std::nullopt, {}, 18446744073709551615ull}},
      {R"({"keep_backups": 18446744073709551616})", defaults},
  };
  for (const auto& c : cases) {
    kiv_test::TempDir dir;
    kiv_test::write_file(dir.file("settings.json"), c.text);
    EXPECT_EQ(Settings::load(dir.path().string()), c.expected) << c.text;
  }
}

}  // namespace
