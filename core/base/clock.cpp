/*
 * Gives the time from the system clock, or from a process-wide pinned value while one is set.
 */
#include "core/base/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace kiv_core::clock {

namespace {
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixed_ms{0};
}  // namespace

int64_t now_ms() {
  if (g_fixed.load()) return g_fixed_ms.load();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_date_of(int64_t ms) {
  // Rounds down before 1970: -1 ms gives -1000 / 1000 = -1, not 0.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return buf;
}

std::string local_today() { return local_date_of(now_ms()); }

void set_fixed_now_ms(std::optional<int64_t> ms) {
  // Stored before the flag, so a reader that sees the flag finds a pinned time.
  if (ms) g_fixed_ms.store(*ms);
  g_fixed.store(ms.has_value());
}

}  // namespace kiv_core::clock
