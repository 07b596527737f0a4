/* The floor of one assistant call: a minimal C program that opens the
 * database and runs one list query, printing one line per row. Nothing
 * else is loaded but SQLite and the C library, so its time is what any
 * process that answers the same question from the same file must spend.
 *   mcp_floor DB SQL     (?1 is bound to today's local date)
 */
#include <sqlite3.h>
#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: mcp_floor DB SQL\n");
    return 2;
  }
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* st = NULL;
  if (sqlite3_prepare_v2(db, argv[2], -1, &st, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return 1;
  }
  char today[16];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  strftime(today, sizeof today, "%Y-%m-%d", &local);
  sqlite3_bind_text(st, 1, today, -1, SQLITE_STATIC);
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    printf("%s\t%s\n", (const char*)sqlite3_column_text(st, 0),
           (const char*)sqlite3_column_text(st, 1));
    ++rows;
  }
  printf("%d\n", rows);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}
