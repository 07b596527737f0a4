// Helpers shared by the test suites.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace kiv_test {

// A fresh temporary folder, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime,
// then puts back what was there.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sets the time zone (TZ, read again at once) for its lifetime, then puts
// back what was there.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone);
  ~ZoneScope();
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<EnvGuard> tz_;
};

// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Writes a whole file, replacing it.
void write_file(const std::filesystem::path& p, const std::string& bytes);

// The permission bits (07777) of the file at `p`, links followed; a file
// that can't be looked at fails the calling test and gives 0.
unsigned mode_of(const std::filesystem::path& p);

// The names in the folder `dir` (not below it).
std::set<std::string> names_in(const std::filesystem::path& dir);

// Waits up to `limit` for `done` to hold, looking every 20 ms; the last look
// decides.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace kiv_test
