#include "core/store/log_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kiv_core::sql {

namespace {

// The write-ahead log's layout: a 32-byte file header, then frames of a
// 24-byte header and a page. Bytes 4-7 of a frame header hold the
// database's size in pages after the commit for the frame that ends a
// transaction, and zero for every other frame.
constexpr sqlite3_int64 kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;

// Appends held beyond this are written out: a large transaction (an import)
// still goes out in writes of this size, and memory stays bounded.
constexpr size_t kMaxHeldBytes = 1 << 20;

// SQLite's own files take less than 128 KiB per write call (a longer one is
// cut short and then reported as a full disk), so what is held goes out in
// pieces of this size.
constexpr size_t kMostPerWrite = 124 * 1024;

sqlite3_vfs* g_base = nullptr;  // SQLite's own files
sqlite3_vfs g_vfs;              // this layer

// One open file: ours, followed in memory by the base layer's.
struct File {
  sqlite3_file base;
  bool is_log;
  File* log;  // of a database: its open write-ahead log, if any
  File* db;   // of a log: its database, if opened through this layer
  // Of a log: appends not yet written, for the bytes from `held_at`.
  char* held;
  size_t held_bytes;
  size_t held_capacity;
  sqlite3_int64 held_at;
  bool commit_page_next;  // the last write was the header of a commit frame

  sqlite3_file* real() {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + real_offset());
  }
  static constexpr size_t real_offset() { return (sizeof(File) + 15) & ~size_t{15}; }
};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// Writes what a log holds. Whatever the outcome, nothing stays held: a
// failed write is reported once, by the call that caused it.
int write_held(File* f) {
  if (f->held_bytes == 0) return SQLITE_OK;
  sqlite3_file* r = f->real();
  int rc = SQLITE_OK;
  for (size_t done = 0; done < f->held_bytes && rc == SQLITE_OK;) {
    const size_t n = std::min(f->held_bytes - done, kMostPerWrite);
    rc = r->pMethods->xWrite(r, f->held + done, static_cast<int>(n),
                             f->held_at + static_cast<sqlite3_int64>(done));
    done += n;
  }
  f->held_bytes = 0;
  return rc;
}

bool hold(File* f, const void* data, size_t n) {
  if (f->held_bytes + n > f->held_capacity) {
    size_t cap = f->held_capacity ? f->held_capacity : 128 * 1024;
    while (cap < f->held_bytes + n) cap *= 2;
    void* grown = std::realloc(f->held, cap);
    if (!grown) return false;
    f->held = static_cast<char*>(grown);
    f->held_capacity = cap;
  }
  std::memcpy(f->held + f->held_bytes, data, n);
  f->held_bytes += n;
  return true;
}

uint32_t big_endian32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

int x_close(sqlite3_file* pf) {
  File* f = as_file(pf);
  int rc = f->is_log ? write_held(f) : SQLITE_OK;
  std::free(f->held);
  f->held = nullptr;
  if (f->is_log && f->db) f->db->log = nullptr;
  if (!f->is_log && f->log) f->log->db = nullptr;
  sqlite3_file* r = f->real();
  int closed = r->pMethods->xClose(r);
  return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* pf, void* out, int n, sqlite3_int64 at) {
  File* f = as_file(pf);
  if (f->is_log)
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
  return f->real()->pMethods->xRead(f->real(), out, n, at);
}

int x_write(sqlite3_file* pf, const void* data, int n, sqlite3_int64 at) {
  File* f = as_file(pf);
  sqlite3_file* r = f->real();
  if (!f->is_log) return r->pMethods->xWrite(r, data, n, at);
  // Only an append right after what is held joins it; any other write
  // (a rewrite of an earlier frame, a new log header) goes out in order.
  if (f->held_bytes > 0 && at != f->held_at + static_cast<sqlite3_int64>(f->held_bytes))
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
  const bool ends_commit = f->commit_page_next;
  f->commit_page_next = n == kFrameHeaderBytes && at >= kLogHeaderBytes &&
                        big_endian32(static_cast<const char*>(data) + 4) != 0;
  const size_t bytes = static_cast<size_t>(n);
  if (f->held_bytes + bytes > kMaxHeldBytes)
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
  if (bytes > kMostPerWrite) return r->pMethods->xWrite(r, data, n, at);
  if (f->held_bytes == 0) f->held_at = at;
  if (!hold(f, data, bytes)) {
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
    return r->pMethods->xWrite(r, data, n, at);
  }
  // The page of a commit frame ends the transaction: SQLite publishes it to
  // readers right after this call, so it must be in the file now.
  return ends_commit ? write_held(f) : SQLITE_OK;
}

int x_truncate(sqlite3_file* pf, sqlite3_int64 size) {
  File* f = as_file(pf);
  if (f->is_log)
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
  return f->real()->pMethods->xTruncate(f->real(), size);
}

int x_sync(sqlite3_file* pf, int flags) {
  File* f = as_file(pf);
  if (f->is_log)
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
  return f->real()->pMethods->xSync(f->real(), flags);
}

int x_file_size(sqlite3_file* pf, sqlite3_int64* size) {
  File* f = as_file(pf);
  if (f->is_log)
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
  return f->real()->pMethods->xFileSize(f->real(), size);
}

int x_lock(sqlite3_file* pf, int level) {
  return as_file(pf)->real()->pMethods->xLock(as_file(pf)->real(), level);
}

int x_unlock(sqlite3_file* pf, int level) {
  return as_file(pf)->real()->pMethods->xUnlock(as_file(pf)->real(), level);
}

int x_check_reserved_lock(sqlite3_file* pf, int* out) {
  return as_file(pf)->real()->pMethods->xCheckReservedLock(as_file(pf)->real(), out);
}

int x_file_control(sqlite3_file* pf, int op, void* arg) {
  File* f = as_file(pf);
  if (f->is_log)
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
  if (op == SQLITE_FCNTL_VFSNAME) {
    // Name this layer over the base's, as SQLite's own shims do.
    int rc = f->real()->pMethods->xFileControl(f->real(), op, arg);
    if (rc == SQLITE_OK && arg) {
      char** name = static_cast<char**>(arg);
      char* both = sqlite3_mprintf("%s/%z", g_vfs.zName, *name);
      if (both) *name = both;
    }
    return rc;
  }
  return f->real()->pMethods->xFileControl(f->real(), op, arg);
}

int x_sector_size(sqlite3_file* pf) {
  return as_file(pf)->real()->pMethods->xSectorSize(as_file(pf)->real());
}

int x_device_characteristics(sqlite3_file* pf) {
  return as_file(pf)->real()->pMethods->xDeviceCharacteristics(as_file(pf)->real());
}

int x_shm_map(sqlite3_file* pf, int page, int page_size, int extend, void volatile** out) {
  return as_file(pf)->real()->pMethods->xShmMap(as_file(pf)->real(), page, page_size, extend,
                                                out);
}

int x_shm_lock(sqlite3_file* pf, int offset, int n, int flags) {
  File* f = as_file(pf);
  // Pages a transaction spilled to the log before it ended, or before it was
  // rolled back, go out while this connection still holds its locks: once
  // it lets go of the write lock, another writer may append at the same
  // place, and a late write would land on top of its frames. A commit never
  // gets here with anything held (x_write wrote it out), so on unlocking a
  // failed write loses only frames no reader will ever look at.
  if (f->log && f->log->held_bytes > 0) {
    int rc = write_held(f->log);
    if (rc != SQLITE_OK && !(flags & SQLITE_SHM_UNLOCK)) return rc;
  }
  return f->real()->pMethods->xShmLock(f->real(), offset, n, flags);
}

void x_shm_barrier(sqlite3_file* pf) {
  File* f = as_file(pf);
  // SQLite publishes a commit to readers across this barrier. The commit
  // frame was written out already (x_write); this only guards that rule.
  if (f->log) (void)write_held(f->log);
  f->real()->pMethods->xShmBarrier(f->real());
}

int x_shm_unmap(sqlite3_file* pf, int delete_flag) {
  return as_file(pf)->real()->pMethods->xShmUnmap(as_file(pf)->real(), delete_flag);
}

int x_fetch(sqlite3_file* pf, sqlite3_int64 at, int n, void** out) {
  File* f = as_file(pf);
  if (f->is_log)
    if (int rc = write_held(f); rc != SQLITE_OK) return rc;
  return f->real()->pMethods->xFetch(f->real(), at, n, out);
}

int x_unfetch(sqlite3_file* pf, sqlite3_int64 at, void* p) {
  return as_file(pf)->real()->pMethods->xUnfetch(as_file(pf)->real(), at, p);
}

const sqlite3_io_methods kMethods = {
    3,           x_close,         x_read,       x_write,
    x_truncate,  x_sync,          x_file_size,  x_lock,
    x_unlock,    x_check_reserved_lock,         x_file_control,
    x_sector_size,                x_device_characteristics,
    x_shm_map,   x_shm_lock,      x_shm_barrier, x_shm_unmap,
    x_fetch,     x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* pf, int flags, int* out_flags) {
  File* f = as_file(pf);
  f->base.pMethods = nullptr;
  f->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  f->log = nullptr;
  f->db = nullptr;
  f->held = nullptr;
  f->held_bytes = 0;
  f->held_capacity = 0;
  f->held_at = 0;
  f->commit_page_next = false;
  sqlite3_file* r = f->real();
  r->pMethods = nullptr;
  int rc = g_base->xOpen(g_base, name, r, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (r->pMethods) r->pMethods->xClose(r);
    return rc;
  }
  // Only files whose base keeps the full set of calls are layered; the
  // base's files always do.
  if (r->pMethods->iVersion < 3) {
    r->pMethods->xClose(r);
    return SQLITE_CANTOPEN;
  }
  if (f->is_log && name) {
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db && db->pMethods == &kMethods) {
      f->db = as_file(db);
      f->db->log = f;
    }
  }
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

void register_once() {
  g_base = sqlite3_vfs_find("unix");
  if (!g_base) return;
  // Everything but opening a file is SQLite's own, with its own data.
  g_vfs = *g_base;
  g_vfs.zName = "orvane-log-writes";
  g_vfs.pNext = nullptr;
  g_vfs.szOsFile = static_cast<int>(File::real_offset()) + g_base->szOsFile;
  g_vfs.xOpen = x_open;
  if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) g_base = nullptr;
}

}  // namespace

const char* log_writes_vfs() {
  static std::once_flag once;
  std::call_once(once, register_once);
  return g_base ? g_vfs.zName : nullptr;
}

}  // namespace kiv_core::sql
