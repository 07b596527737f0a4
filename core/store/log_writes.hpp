// A file layer under SQLite that gathers the frames a transaction appends to
// its write-ahead log and writes them with one system call at the commit.
//
// SQLite writes each frame of the log as two writes, its 24-byte header and
// its page, so a capture (about 17 pages) costs some 35 system calls, each
// dearer than copying its bytes. This layer passes every call through to
// SQLite's own "unix" files, except that appends to a write-ahead log are
// kept in memory until the frame that ends a transaction has been handed
// over, and then written as one. What reaches the disk, in which order, and
// when it is flushed are unchanged: a transaction is written out before its
// commit is made visible to any reader and before COMMIT returns, and every
// read, sync, size query, truncation or close of the log writes what is
// held first. A failed write fails the call that wrote it, as before.
#pragma once

namespace kiv_core::sql {

// The name to open connections with, registered on first use (not as the
// default). Null when SQLite's own files cannot be found; then connections
// open with the default.
const char* log_writes_vfs();

}  // namespace kiv_core::sql
