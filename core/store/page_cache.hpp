// SQLite's own page cache behind a thin layer that spares commits a scan of
// the whole cache (see page_cache.cpp).
#pragma once

#include <cstdint>

namespace kiv_core::sql {

// Puts the layer in place. It must come before SQLite initialises; returns
// SQLite's result (SQLITE_MISUSE when it came too late, and then SQLite's
// own cache stays, unchanged).
int install_page_cache();

// What the layer did with the truncations asked of it since the process
// started: passed on to SQLite's cache, or skipped as having nothing to drop.
struct PageCacheCounts {
  uint64_t passed = 0;
  uint64_t skipped = 0;
};
PageCacheCounts page_cache_counts();

}  // namespace kiv_core::sql
