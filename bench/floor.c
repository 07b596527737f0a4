/* The floor of one assistant call: a minimal C program that opens the
 * database and runs the statements that answer one list call, printing
 * one line per row. Nothing else is loaded but SQLite and the C library, so
 * its time is what any process that answers the same question from the same
 * file must spend.
 *   mcp_floor DB LIMIT SQL...
 * Each statement runs in turn with today's local date bound to ?1 and
 * LIMIT to ?3 where it has them.
 */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int run(sqlite3* db, const char* sql, const char* today, long limit) {
  sqlite3_stmt* st = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return 1;
  }
  int today_at = sqlite3_bind_parameter_index(st, "?1");
  int limit_at = sqlite3_bind_parameter_index(st, "?3");
  if (today_at) sqlite3_bind_text(st, today_at, today, -1, SQLITE_STATIC);
  if (limit_at) sqlite3_bind_int64(st, limit_at, limit);
  int rows = 0, step;
  while ((step = sqlite3_step(st)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* text = sqlite3_column_text(st, c);
      printf(c ? "\t%s" : "%s", text ? (const char*)text : "");
    }
    putchar('\n');
    ++rows;
  }
  sqlite3_finalize(st);
  if (step != SQLITE_DONE) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return 1;
  }
  printf("%d\n", rows);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: mcp_floor DB LIMIT SQL...\n");
    return 2;
  }
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return 1;
  }
  char today[16];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  strftime(today, sizeof today, "%Y-%m-%d", &local);
  long limit = strtol(argv[2], NULL, 10);
  for (int i = 3; i < argc; ++i)
    if (run(db, argv[i], today, limit) != 0) return 1;
  sqlite3_close(db);
  return 0;
}
