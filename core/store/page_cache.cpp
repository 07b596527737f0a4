// SQLite's own page cache, passed every call, except a truncation that can
// have nothing to drop.
//
// At the end of every write transaction SQLite asks its cache to drop the
// pages past the end of the database. Its cache keeps the largest page
// number it has seen, and does the work only when that number is past the
// end. But when a b-tree balance swaps two pages' numbers it parks one of
// them for a moment at a spare number far past the end (the page of the
// file's lock bytes), and the cache keeps that as its largest. The next
// commit then walks every page in the cache to find nothing to drop: about
// one capture in six balances, and the walk costs 0.1 ms with the server's
// 4 MB cache and more with the app's 16 MB.
//
// This layer keeps its own bound: the largest number a page was created at,
// and the pages parked at a number above it until they move on. When the
// bound says no page can be at or past the truncation's limit, there is
// nothing for SQLite's cache to drop and the call is skipped. Anything else
// goes through as it came.

#include "core/store/page_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>
#include <vector>

namespace kiv_core::sql {

namespace {

sqlite3_pcache_methods2 g_base;  // SQLite's own cache
std::atomic<uint64_t> g_passed{0}, g_skipped{0};

struct Cache {
  sqlite3_pcache* base = nullptr;
  // The largest page number a page was created at: no page of the cache is
  // past it, but those in `parked`.
  unsigned created_max = 0;
  // Pages moved to a number past created_max, with that number.
  std::vector<std::pair<sqlite3_pcache_page*, unsigned>> parked;

  void unpark(sqlite3_pcache_page* page) {
    std::erase_if(parked, [&](const auto& p) { return p.first == page; });
  }
};

Cache* of(sqlite3_pcache* p) { return reinterpret_cast<Cache*>(p); }

int init(void*) { return g_base.xInit ? g_base.xInit(g_base.pArg) : SQLITE_OK; }

void shutdown(void*) {
  if (g_base.xShutdown) g_base.xShutdown(g_base.pArg);
}

sqlite3_pcache* create(int page_size, int extra_size, int purgeable) {
  auto* c = new (std::nothrow) Cache;
  if (!c) return nullptr;
  c->base = g_base.xCreate(page_size, extra_size, purgeable);
  if (!c->base) {
    delete c;
    return nullptr;
  }
  return reinterpret_cast<sqlite3_pcache*>(c);
}

void cachesize(sqlite3_pcache* p, int pages) { g_base.xCachesize(of(p)->base, pages); }

int pagecount(sqlite3_pcache* p) { return g_base.xPagecount(of(p)->base); }

sqlite3_pcache_page* fetch(sqlite3_pcache* p, unsigned key, int create_flag) {
  Cache* c = of(p);
  // Without create_flag a fetch only finds a page already counted for.
  if (create_flag && key > c->created_max) c->created_max = key;
  return g_base.xFetch(c->base, key, create_flag);
}

void unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) {
  Cache* c = of(p);
  if (discard && !c->parked.empty()) c->unpark(page);
  g_base.xUnpin(c->base, page, discard);
}

void rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned old_key, unsigned new_key) {
  Cache* c = of(p);
  if (!c->parked.empty()) c->unpark(page);
  if (new_key > c->created_max) c->parked.emplace_back(page, new_key);
  g_base.xRekey(c->base, page, old_key, new_key);
}

void truncate(sqlite3_pcache* p, unsigned limit) {
  Cache* c = of(p);
  if (c->parked.empty() && c->created_max < limit) {
    g_skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  g_passed.fetch_add(1, std::memory_order_relaxed);
  g_base.xTruncate(c->base, limit);
  // Every page at or past the limit is gone, pinned or not.
  std::erase_if(c->parked, [&](const auto& pk) { return pk.second >= limit; });
}

void destroy(sqlite3_pcache* p) {
  Cache* c = of(p);
  g_base.xDestroy(c->base);
  delete c;
}

void shrink(sqlite3_pcache* p) {
  if (g_base.xShrink) g_base.xShrink(of(p)->base);
}

}  // namespace

int install_page_cache() {
  sqlite3_pcache_methods2 base{};
  if (int rc = sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &base); rc != SQLITE_OK) return rc;
  if (!base.xCreate || !base.xCachesize || !base.xPagecount || !base.xFetch || !base.xUnpin ||
      !base.xRekey || !base.xTruncate || !base.xDestroy)
    return SQLITE_ERROR;
  g_base = base;
  sqlite3_pcache_methods2 layer{.iVersion = 1,
                                .pArg = nullptr,
                                .xInit = init,
                                .xShutdown = shutdown,
                                .xCreate = create,
                                .xCachesize = cachesize,
                                .xPagecount = pagecount,
                                .xFetch = fetch,
                                .xUnpin = unpin,
                                .xRekey = rekey,
                                .xTruncate = truncate,
                                .xDestroy = destroy,
                                .xShrink = shrink};
  return sqlite3_config(SQLITE_CONFIG_PCACHE2, &layer);
}

PageCacheCounts page_cache_counts() {
  return {g_passed.load(std::memory_order_relaxed), g_skipped.load(std::memory_order_relaxed)};
}

}  // namespace kiv_core::sql
