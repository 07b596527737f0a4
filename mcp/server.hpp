// The assistant server: the "--mcp" mode of the executable.
//
// serve() reads its options, finds the database file, opens its own store on
// it and runs one transport until standard input ends (stdio), or until a
// stop signal (SIGINT, SIGTERM, SIGHUP) ends the process (both). Messages
// are handled on the calling thread, one at a time; besides the store's
// background checkpoint and the thread that waits for the stop signals,
// both stopped before serve() returns, only the HTTP transport starts
// threads, which read requests and write answers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"

namespace kiv_mcp {

// The server's page cache, in KiB (the app's connection keeps 16 MiB). A
// server answers one call or a short run of them: a list of 10,000 tasks
// reads about 1 MiB of the task table, and a long run of captures keeps
// only the index pages it is appending to hot, so 4 MiB answers as fast as
// 16 while the server's peak stays near 25 MB instead of 40 at 10,000 tasks.
constexpr int kServerCacheKiB = 4096;

// Gives `store`'s connection the server's page cache size.
kiv_core::Status use_server_cache(kiv_core::store::Store& store);

// The whole server mode. `args` is the complete command line, the program
// path first. Options (exact texts, first occurrence counts, the value is the
// next argument verbatim): "--db FILE", "--http HOST:PORT", "--token TOKEN".
// Without "--db" the database is the "db" text of settings.json in the app
// data folder, else kiv.db there. Success means standard input ended; the
// store is closed by then, and when no other program had the file open its
// write-ahead log was folded back into it and removed, so that the
// database file alone holds every change of the session. The HTTP
// transport returns only when it cannot bind. Either transport stopped by
// SIGINT, SIGTERM or SIGHUP (Control+C, a service manager, a closed
// terminal, an assistant app that ends its server) lets the message being
// handled finish, handles no other, closes the store as above and ends the
// process with status 0; serve() does not return then (it blocks these
// signals in the calling thread for good, and must be called before the
// process starts any thread, so that only its own thread takes them).
// Errors: "{option} needs a value", the app data folder lookup's error,
// Store::open's chain, "--http needs --token (or the environment variable
// ORVANE_MCP_TOKEN, set and not empty)", "the token must be at least 24
// characters", and "listening on {address}" over the system's reason.
// Without "--token" the token comes from the environment variable
// ORVANE_MCP_TOKEN when it is set and not empty, which keeps it out of the
// process list.
kiv_core::Status serve(const std::vector<std::string>& args);

// Overwrites, in the process's own argument vector, the bytes of the value
// that follows the first "--token", so that other local users cannot read
// the token in /proc/{pid}/cmdline. Call it once the arguments are copied.
void hide_token(int argc, char** argv);

// The database file the server uses when no "--db" is given: the "db"
// string of settings.json in `app_dir` (leading byte-order marks skipped; a
// missing or malformed file, or a "db" that is not a string, counts as
// none), else `app_dir`/kiv.db.
std::string database_from_settings(const std::string& app_dir);

// The stdio transport: one JSON-RPC message (or batch) a line on `in`,
// replies on `out`, one a line. A line that is not JSON, or not UTF-8, is
// answered with the parse error reply and the transport goes on. Each
// message is handled by `store` with `handling` held (whoever ends the
// server takes it first, so that no message is left half handled). Returns
// at the end of input, or with the read or write error that stopped it.
kiv_core::Status serve_stdio(kiv_core::store::Store& store, std::mutex& handling, std::FILE* in,
                             std::FILE* out);

// Writes `value` as compact JSON and "\n", then flushes.
kiv_core::Status send(std::FILE* out, const kiv_core::Json& value);

}  // namespace kiv_mcp
