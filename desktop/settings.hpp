// settings.json: the three settings the user may write by hand in the app
// data folder (where the database lives, where daily backups go and how
// many each folder keeps). Read once at start, never written; any problem
// with the file gives the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv_desktop_lib {

// One backup folder: a plain path keeps Settings::keep_backups backups;
// an entry written as {"path", "keep"} keeps its own count.
struct BackupDir {
  std::string path;
  std::optional<uint64_t> keep;  // none: a plain path

  bool operator==(const BackupDir&) const = default;
};

struct Settings {
  std::optional<std::string> db;       // the database file; none: kiv.db in the app data folder
  std::vector<BackupDir> backup_dirs;  // empty: the default folder "backups"
  std::optional<uint64_t> keep_backups;  // none: 30

  // Reads settings.json in `app_data_dir`. Never fails: a missing or
  // unreadable file, anything but a regular file (a pipe never blocks the
  // start), a file above 1 MiB, text that is not UTF-8, nesting 128 deep, bad JSON, a duplicate member
  // or a value of the wrong kind gives the default settings (all absent).
  // Leading byte-order marks are skipped; unknown members are ignored.
  static Settings load(const std::string& app_data_dir);

  bool operator==(const Settings&) const = default;
};

}  // namespace kiv_desktop_lib
