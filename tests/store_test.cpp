#include "core/store/store.hpp"

#include <gtest/gtest.h>

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/base/clock.hpp"
#include "tests/support/query.hpp"
#include "tests/support/support.hpp"

using namespace kiv_core;
using kiv_core::store::Entity;
using kiv_core::store::Store;
using kiv_test::TempDir;

namespace {

Store open_store(const std::string& path) {
  auto s = Store::open(path);
  if (!s) ADD_FAILURE() << s.error().full();
  return std::move(*s);
}

int64_t count(Store& s, const std::string& sql) { return kiv_test::query_int(s.conn(), sql); }

std::string text(Store& s, const std::string& sql) { return kiv_test::query_text(s.conn(), sql); }

std::vector<std::string> column_names(Store& s, const std::string& table) {
  std::vector<std::string> out;
  auto st = s.conn().prepare("SELECT name FROM pragma_table_info('" + table + "')");
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

struct Change {
  std::string entity, entity_id, field, old, next;
};

std::vector<Change> changes_of(Store& s, const std::string& txn) {
  std::vector<Change> out;
  auto st = s.conn().prepare(
      "SELECT entity, entity_id, field, old, new FROM changes WHERE txn = ?1 ORDER BY seq");
  st->bind(1, txn);
  while (*st->step()) out.push_back({st->text(0), st->text(1), st->text(2), st->text(3), st->text(4)});
  return out;
}

std::string add_task(Store& s, const std::string& title, const std::string& label = "Add") {
  auto tx = s.begin(label);
  auto id = tx->create(Entity::task, {{"title", title}});
  EXPECT_TRUE(id);
  EXPECT_TRUE(tx->commit());
  return *id;
}

// One labelled action that sets one field of a record; returns its id.
std::string set_field(Store& s, const std::string& label, Entity kind, const std::string& id,
                      const char* field, const Json& value) {
  auto tx = s.begin(label);
  EXPECT_TRUE(tx->set(kind, id, field, value)) << label;
  auto txn = tx->commit();
  EXPECT_TRUE(txn) << label;
  return txn.value_or("");
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening, schema and meta

TEST(StoreOpen, NewFileGetsSchemaDeviceAndVersion) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  EXPECT_EQ(count(s, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 13);
  EXPECT_EQ(count(s, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 10);
  EXPECT_EQ(count(s, "SELECT count(*) FROM meta"), 2);
  EXPECT_EQ(text(s, "SELECT value FROM meta WHERE key = 'schema_version'"), "4");
  ASSERT_EQ(s.device().size(), 8u);
  for (char c : s.device()) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << s.device();
  EXPECT_EQ(s.clock().wall, 0);
  EXPECT_EQ(s.clock().counter, 0u);
  EXPECT_EQ(text(s, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(column_names(s, "steps"),
            (std::vector<std::string>{"id", "task_id", "title", "done", "done_at", "sort",
                                      "created_at", "deleted"}));
  EXPECT_EQ(column_names(s, "tasks").back(), "today_sort");
  EXPECT_EQ(column_names(s, "areas").back(), "icon");
}

TEST(StoreOpen, FileIsPrivate) {
  TempDir dir;
  { Store s = open_store(dir.file("kiv.db")); }
  EXPECT_EQ(kiv_test::mode_of(dir.file("kiv.db")), 0600u);
}

TEST(StoreOpen, ReopeningChangesNothing) {
  TempDir dir;
  std::string device;
  {
    Store s = open_store(dir.file("kiv.db"));
    device = s.device();
  }
  Store s = open_store(dir.file("kiv.db"));
  EXPECT_EQ(s.device(), device);
  EXPECT_EQ(count(s, "SELECT count(*) FROM meta"), 2);
}

TEST(StoreOpen, OldFileGetsColumnsAppendedAndVersionRaised) {
  TempDir dir;
  {
    auto c = sql::Connection::open(dir.file("kiv.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO meta VALUES ('schema_version', '3'), ('device_id', 'ab12cd34'),"
        " ('hlc', '0000000005000-00042');"
        "CREATE TABLE steps (id TEXT PRIMARY KEY, task_id TEXT NOT NULL DEFAULT '',"
        " title TEXT NOT NULL DEFAULT '', done INTEGER NOT NULL DEFAULT 0,"
        " sort REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT '',"
        " deleted INTEGER NOT NULL DEFAULT 1);"
        "CREATE TABLE areas (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '',"
        " sort REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT '',"
        " deleted INTEGER NOT NULL DEFAULT 1);"
        "INSERT INTO steps (id, title, deleted) VALUES ('s1', 'old step', 0);"));
  }
  Store s = open_store(dir.file("kiv.db"));
  EXPECT_EQ(s.device(), "ab12cd34");
  EXPECT_EQ(s.clock().wall, 5000);
  EXPECT_EQ(s.clock().counter, 42u);
  EXPECT_EQ(text(s, "SELECT value FROM meta WHERE key = 'schema_version'"), "4");
  EXPECT_EQ(column_names(s, "steps"),
            (std::vector<std::string>{"id", "task_id", "title", "done", "sort", "created_at",
                                      "deleted", "done_at"}));
  EXPECT_EQ(column_names(s, "areas").back(), "icon");
  EXPECT_EQ(count(s, "SELECT done_at IS NULL FROM steps WHERE id = 's1'"), 1);
}

// A file that lacks any table, index or added column gets it back on
// opening, whatever else is in place, and ends as a new file is.
TEST(StoreOpen, EveryMissingPartOfTheSchemaIsMadeOnOpening) {
  auto shape = [](Store& s) {
    std::vector<std::string> out;
    auto st = s.conn().prepare("SELECT type, name FROM sqlite_schema ORDER BY type, name");
    while (*st->step()) {
      out.push_back(st->text(0) + " " + st->text(1));
      if (st->text(0) != "table") continue;
      // An appended column comes last; a new file has it in place.
      auto columns = column_names(s, st->text(1));
      std::sort(columns.begin(), columns.end());
      for (const auto& c : columns) out.push_back("  " + c);
    }
    return out;
  };
  TempDir fresh_dir;
  Store fresh = open_store(fresh_dir.file("kiv.db"));
  const auto want = shape(fresh);
  const char* holes[] = {"DROP INDEX tasks_list",
                         "DROP INDEX changes_unsynced",
                         "DROP TABLE import_map",
                         "DROP TABLE completions",
                         "ALTER TABLE tasks DROP COLUMN today_sort",
                         "ALTER TABLE steps DROP COLUMN done_at",
                         "ALTER TABLE contexts DROP COLUMN icon",
                         "DROP INDEX steps_task; ALTER TABLE areas DROP COLUMN icon"};
  for (const char* hole : holes) {
    TempDir dir;
    {
      Store s = open_store(dir.file("kiv.db"));
      ASSERT_TRUE(s.conn().exec(hole)) << hole;
      ASSERT_NE(shape(s), want) << hole;
    }
    Store s = open_store(dir.file("kiv.db"));
    EXPECT_EQ(shape(s), want) << hole;
  }
}

TEST(StoreOpen, SchemaVersionIsOnlyRaised) {
  struct Case {
    const char* stored;
    const char* after;
  } cases[] = {{"3", "4"}, {"7", "7"}, {"abc", "4"}, {"4", "4"}};
  for (const auto& c : cases) {
    TempDir dir;
    {
      Store s = open_store(dir.file("kiv.db"));
      ASSERT_TRUE(s.set_meta("schema_version", std::string(c.stored)));
    }
    Store s = open_store(dir.file("kiv.db"));
    EXPECT_EQ(*s.meta("schema_version"), std::optional<std::string>(c.after)) << c.stored;
  }
}

TEST(StoreOpen, MissingFolderFailsWithOpeningContext) {
  TempDir dir;
  std::string path = dir.file("no/such/folder/kiv.db");
  auto s = Store::open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().top(), "opening " + path);
  EXPECT_EQ(s.error().full(), "opening " + path + ": unable to open database file");
}

TEST(StoreOpen, DamagedFileFailsWithSqliteMessage) {
  TempDir dir;
  kiv_test::write_file(dir.file("kiv.db"), std::string(8192, 'x'));
  auto s = Store::open(dir.file("kiv.db"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "opening " + dir.file("kiv.db") + ": file is not a database");
}

namespace {

// SHA-256 of a file's bytes, in hex; "" when it cannot be read.
std::string sha256_of(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "";
  std::string bytes = kiv_test::read_file(path);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// Makes an SQLite file of another program: `sql` run on a new file in the
// default (rollback) journal mode, closed again.
void other_program_file(const std::string& path, const std::string& sql) {
  auto c = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec(sql)) << sql;
}

// A store made by Store::open and closed again (its log folded back).
void store_file(const std::string& path) {
  Store s = open_store(path);
  ASSERT_TRUE(s.set_meta("sync_url", std::string("https://relay.example")));
}

// Overwrites `n` bytes of the file at `at` with 0xff.
void damage(const std::string& path, size_t at, size_t n) {
  std::string bytes = kiv_test::read_file(path);
  ASSERT_GE(bytes.size(), at + n);
  bytes.replace(at, n, n, '\xff');
  kiv_test::write_file(path, bytes);
}

}  // namespace

// Opening decides whether the file is a store before it writes anything: a
// file that holds anything but a store is refused, named, and left with
// every byte as it was; an empty one becomes a new store.
TEST(StoreOpen, AFileThatIsNotAStoreIsRefusedAndLeftAsItWas) {
  const std::string not_ours =
      "the file holds tables but is not an Orvane database; it was left unchanged";
  const std::string many_tables = [] {
    std::string sql = "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);";
    for (int i = 0; i < 40; ++i) sql += "CREATE TABLE t" + std::to_string(i) + " (a, b, c);";
    return sql;
  }();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // null: no file at all
    std::string error;                              // "": opens as a store
    bool uri_read_only = false;
  } cases[] = {
      {"no file yet", nullptr, ""},
      {"zero bytes", [](const std::string& p) { kiv_test::write_file(p, ""); }, ""},
      {"a store", store_file, ""},
      {"another program's database",
       [](const std::string& p) {
         other_program_file(p, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                               "INSERT INTO notes (body) VALUES ('keep me');");
       },
       not_ours},
      {"another program's database with a tasks table",
       [](const std::string& p) {
         other_program_file(p,
                            "CREATE TABLE tasks (id INTEGER PRIMARY KEY, name TEXT, done INTEGER);"
                            "INSERT INTO tasks (name, done) VALUES ('keep me', 0);");
       },
       not_ours},
      {"a meta table without schema_version",
       [](const std::string& p) {
         other_program_file(p, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                               "INSERT INTO meta VALUES ('device_id', 'ab12cd34');");
       },
       not_ours},
      {"a meta table of other columns",
       [](const std::string& p) {
         other_program_file(p, "CREATE TABLE meta (name TEXT, schema_version INTEGER);"
                               "INSERT INTO meta VALUES ('app', 3);");
       },
       not_ours},
      {"only a view",
       [](const std::string& p) { other_program_file(p, "CREATE VIEW v AS SELECT 1;"); },
       not_ours},
      {"random bytes",
       [](const std::string& p) {
         std::string bytes(8192, '\0');
         randombytes_buf(bytes.data(), bytes.size());
         kiv_test::write_file(p, bytes);
       },
       "file is not a database"},
      {"another program's database, damaged",
       [&](const std::string& p) {
         other_program_file(p, many_tables);
         damage(p, 100, 12);  // the header of the schema table's first page
       },
       "database disk image is malformed"},
      {"a store, damaged",
       [](const std::string& p) {
         store_file(p);
         damage(p, 100, 12);
       },
       "database disk image is malformed"},
      {"a store opened read-only", store_file, "attempt to write a readonly database", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string file = dir.file("their.db");
    if (c.make) c.make(file);
    const std::string before = sha256_of(file);
    const auto names_before = kiv_test::names_in(dir.path());
    const std::string path = c.uri_read_only ? "file:" + file + "?mode=ro" : file;
    auto s = Store::open(path);
    if (c.error.empty()) {
      if (!s) {
        ADD_FAILURE() << c.name << ": " << s.error().full();
        continue;
      }
      EXPECT_EQ(count(*s, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                          "name NOT LIKE 'sqlite_%'"),
                13)
          << c.name;
      EXPECT_EQ(text(*s, "SELECT value FROM meta WHERE key = 'schema_version'"), "4") << c.name;
      EXPECT_EQ(text(*s, "PRAGMA journal_mode"), "wal") << c.name;
      continue;
    }
    EXPECT_FALSE(s) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().full(), "opening " + path + ": " + c.error) << c.name;
    }
    EXPECT_EQ(sha256_of(file), before) << c.name;
    EXPECT_EQ(kiv_test::names_in(dir.path()), names_before) << c.name;
  }
}

// A file with a store's meta over a table the schema cannot take: the
// schema is made in one transaction, so its failure leaves no table behind.
TEST(StoreOpen, ASchemaThatCannotBeMadeLeavesNothingBehind) {
  TempDir dir;
  const std::string file = dir.file("kiv.db");
  other_program_file(file, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO meta VALUES ('schema_version', '3');"
                           "CREATE TABLE tasks (id INTEGER PRIMARY KEY, name TEXT);"
                           "INSERT INTO tasks (name) VALUES ('keep me');");
  auto dump = [&] {
    auto c = sql::Connection::open(file, SQLITE_OPEN_READWRITE);
    std::vector<std::string> out;
    auto st = c->prepare("SELECT name, sql FROM sqlite_schema ORDER BY name");
    while (*st->step()) out.push_back(st->text(0) + ": " + st->text(1));
    auto rows = c->prepare("SELECT name FROM tasks UNION ALL SELECT key || '=' || value FROM meta");
    while (*rows->step()) out.push_back(rows->text(0));
    return out;
  };
  const auto before = dump();
  auto s = Store::open(file);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "opening " + file + ": no such column: status");
  EXPECT_EQ(dump(), before);
}

// SQLite opens read-only a file this process may not write, and a store
// whose log cannot be made beside it; in a read-only folder a new file
// cannot be made at all. Each is refused by name and left as it was.
// (Root may write anywhere: nothing to see there.)
TEST(StoreOpen, AFileOrFolderThatCannotBeWrittenIsRefusedByName) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every file";
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool store;  // false: no file yet
    fs::perms file, folder;
    std::string error;
  } cases[] = {
      {"read-only file", true, fs::perms(0400), fs::perms(0700),
       "attempt to write a readonly database"},
      // The store's log cannot be made beside it: SQLite opens it read-only.
      {"store in a read-only folder", true, fs::perms(0600), fs::perms(0500),
       "attempt to write a readonly database"},
      {"new file in a read-only folder", false, fs::perms(0600), fs::perms(0500),
       "unable to open database file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string file = dir.file("kiv.db");
    if (c.store) {
      store_file(file);
      fs::permissions(file, c.file);
    }
    fs::permissions(dir.path(), c.folder);
    const std::string before = sha256_of(file);
    const auto names_before = kiv_test::names_in(dir.path());
    auto s = Store::open(file);
    fs::permissions(dir.path(), fs::perms(0700));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().full(), "opening " + file + ": " + c.error) << c.name;
    EXPECT_EQ(sha256_of(file), before) << c.name;
    EXPECT_EQ(kiv_test::names_in(dir.path()), names_before) << c.name;
  }
}

TEST(StoreMeta, SetReplaceDelete) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  EXPECT_EQ(*s.meta("sync_url"), std::nullopt);
  ASSERT_TRUE(s.set_meta("sync_url", std::string("a")));
  ASSERT_TRUE(s.set_meta("sync_url", std::string("b")));
  EXPECT_EQ(*s.meta("sync_url"), std::optional<std::string>("b"));
  EXPECT_EQ(count(s, "SELECT count(*) FROM meta WHERE key = 'sync_url'"), 1);
  ASSERT_TRUE(s.set_meta("sync_url", std::nullopt));
  ASSERT_TRUE(s.set_meta("missing", std::nullopt));
  EXPECT_EQ(*s.meta("sync_url"), std::nullopt);
}

TEST(StoreOpen, BareRowIsDeleted) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  ASSERT_TRUE(s.conn().exec("INSERT INTO tasks (id) VALUES ('t1')"));
  EXPECT_EQ(count(s, "SELECT deleted FROM tasks WHERE id = 't1'"), 1);
}

// ---------------------------------------------------------------------------
// Entity catalogue and values

TEST(Entity, NamesAndFields) {
  EXPECT_EQ(Entity::from_name("Task").error().full(), "unknown entity Task");
  EXPECT_EQ(Entity::from_name("task_context")->table(), "task_contexts");
  for (Entity e : Entity::all()) {
    EXPECT_TRUE(e.check_field("created_at"));
    EXPECT_TRUE(e.check_field("deleted"));
    EXPECT_EQ(e.check_field("id").error().full(), std::string(e.name()) + " has no field id");
  }
  EXPECT_EQ(Entity(Entity::setting).fields().size(), 3u);
  EXPECT_FALSE(Entity(Entity::setting).check_field("title"));
  EXPECT_EQ(Entity(Entity::task_context).fields(),
            (std::vector<std::string_view>{"task_id", "context_id", "created_at", "deleted"}));
}

TEST(Values, NormalForm) {
  struct Case {
    Json in;
    std::string out;  // compact text of the normal form
  } cases[] = {
      {2.0, "2"},
      {2.5, "2.5"},
      {-0.0, "0"},
      {9007199254740992.0, "9.007199254740992e+15"},  // stays a double
      {true, "1"},
      {false, "0"},
      {Json::array({1, 2}), "\"[1,2]\""},
      {Json::parse(R"({"b":1,"a":[true]})"), R"("{\"b\":1,\"a\":[true]}")"},
      {nullptr, "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {"3", "\"3\""},
      {18446744073709551615ull, "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(store::normal_form(c.in)), c.out) << c.in.dump();
}

TEST(Values, ChangeTextIsTheCompactText) {
  const Json values[] = {nullptr, 0, -7, std::numeric_limits<int64_t>::min(),
                         18446744073709551615ull, 2.5, true, "", "say \"hi\"\n\x01", "caf\xc3\xa9", "bad \xff byte",
                         Json::array({1, "a"}), Json::parse(R"({"b":1})")};
  for (const auto& v : values) EXPECT_EQ(store::change_text(v), compact(v)) << compact(v);
}

TEST(Values, SameValueDistinguishesIntegersFromDoubles) {
  using store::same_value;
  EXPECT_TRUE(same_value(true, 1));
  EXPECT_TRUE(same_value(3.0, 3));
  EXPECT_FALSE(same_value("3", 3));
  EXPECT_TRUE(same_value(Json::array({1, 2}), "[1,2]"));
  EXPECT_FALSE(same_value(9e15, static_cast<int64_t>(9e15)));
  EXPECT_FALSE(same_value(nullptr, 0));
  EXPECT_TRUE(same_value(nullptr, nullptr));
}

TEST(Values, SqlConversions) {
  EXPECT_TRUE(std::holds_alternative<double>(store::json_to_sql(18446744073709551615ull)));
  EXPECT_EQ(compact(store::sql_to_json(sql::Value(3.0))), "3.0");
  EXPECT_EQ(compact(store::sql_to_json(sql::Value(std::string("a\xff")))), "\"a\xEF\xBF\xBD\"");
  EXPECT_TRUE(store::sql_to_json(sql::Value(sql::Blob{"x"})).is_null());
  EXPECT_TRUE(store::sql_to_json(sql::Value(std::numeric_limits<double>::quiet_NaN())).is_null());
}

TEST(Values, ReadFieldOfMissingRecordIsNull) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  EXPECT_TRUE(store::read_field(s.conn(), Entity::task, "nope", "title")->is_null());
  std::string id = add_task(s, "x");
  EXPECT_TRUE(store::read_field(s.conn(), Entity::task, id, "due")->is_null());
}

// ---------------------------------------------------------------------------
// Transactions and the change log

TEST(Txn, CreateLogsCreatedTitleDeleted) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  clock::set_fixed_now_ms(1'700'000'000'000);
  auto tx = s.begin("Add \"Milk\"");
  auto id = tx->create(Entity::task, {{"title", "Milk"}, {"list", "inbox"}});
  ASSERT_TRUE(id);
  std::string txn = *tx->commit();
  clock::set_fixed_now_ms(std::nullopt);
  auto ch = changes_of(s, txn);
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch[0].field, "created_at");
  EXPECT_EQ(ch[0].old, "\"\"");
  EXPECT_EQ(ch[0].next, "\"2023-11-14T22:13:20Z\"");
  EXPECT_EQ(ch[1].field, "title");
  EXPECT_EQ(ch[1].next, "\"Milk\"");
  EXPECT_EQ(ch[2].field, "deleted");
  EXPECT_EQ(ch[2].old, "1");
  EXPECT_EQ(ch[2].next, "0");
  EXPECT_EQ(text(s, "SELECT hlc FROM changes ORDER BY seq LIMIT 1"),
            "1700000000000-00000-" + s.device());
  EXPECT_EQ(text(s, "SELECT hlc FROM txns"), "1700000000000-00002-" + s.device());
  EXPECT_EQ(*s.meta("hlc"), std::optional<std::string>("1700000000000-00002"));
  EXPECT_EQ(text(s, "SELECT label || '|' || kind || '|' || seq || '|' || coalesce(reverts, 'none') FROM txns"),
            "Add \"Milk\"|do|1|none");
}

TEST(Txn, ExplicitCreatedAtKeepsItsPlace) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  auto tx = s.begin("Add");
  ASSERT_TRUE(tx->create(Entity::task, {{"title", "a"}, {"created_at", "2020-01-01T00:00:00Z"}}));
  std::string txn = *tx->commit();
  auto ch = changes_of(s, txn);
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch[0].field, "title");
  EXPECT_EQ(ch[1].field, "created_at");
  EXPECT_EQ(ch[1].next, "\"2020-01-01T00:00:00Z\"");
}

TEST(Txn, NoOpActionLeavesNoTrace) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  std::string id = add_task(s, "a");
  set_field(s, "Sort", Entity::task, id, "sort", 3);
  std::string hlc_before = **s.meta("hlc");
  auto tx = s.begin("Nothing");
  ASSERT_TRUE(tx->set(Entity::task, id, "title", "a"));
  ASSERT_TRUE(tx->set(Entity::task, id, "sort", 3.0));
  ASSERT_TRUE(tx->set(Entity::task, id, "important", false));
  ASSERT_TRUE(tx->set(Entity::task, id, "due", nullptr));
  std::string txn = *tx->commit();
  EXPECT_EQ(txn.size(), 36u);
  EXPECT_EQ(count(s, "SELECT count(*) FROM txns WHERE label = 'Nothing'"), 0);
  EXPECT_EQ(**s.meta("hlc"), hlc_before);
}

TEST(Txn, OldAndNewTextsUseNormalForms) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  std::string id = add_task(s, "a");
  set_field(s, "x", Entity::task, id, "sort", 3);
  auto tx = s.begin("y");
  ASSERT_TRUE(tx->set(Entity::task, id, "sort", 4.0));
  ASSERT_TRUE(tx->set(Entity::task, id, "sort", 5.5));
  std::string txn = *tx->commit();
  auto ch = changes_of(s, txn);
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].old, "3.0");  // a REAL column
  EXPECT_EQ(ch[0].next, "4");
  EXPECT_EQ(ch[1].old, "4.0");
  EXPECT_EQ(ch[1].next, "5.5");
}

TEST(Txn, SeqGrowsAcrossKinds) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  add_task(s, "a");
  ASSERT_TRUE(*s.undo());
  add_task(s, "b");
  EXPECT_EQ(text(s, "SELECT group_concat(seq, ',') FROM (SELECT seq FROM txns ORDER BY seq)"), "1,2,3");
}

TEST(Txn, Errors) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  auto tx = s.begin("x");
  EXPECT_EQ(tx->set(Entity::task, "nope", "title", "a").error().full(), "task nope does not exist");
  EXPECT_TRUE(tx->set(Entity::task, "nope", "due", nullptr));  // null on a missing record
  EXPECT_EQ(tx->set(Entity::task, "nope", "id", "a").error().full(), "task has no field id");
  EXPECT_EQ(tx->create(Entity::area, {{"name", "x"}}).error().full(), "area has no field name");
}

TEST(Txn, DroppedTxnLeavesNoTrace) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  std::string id = add_task(s, "a");
  int64_t changes = count(s, "SELECT count(*) FROM changes");
  std::string hlc = **s.meta("hlc");
  {
    auto tx = s.begin("x");
    ASSERT_TRUE(tx->set(Entity::task, id, "title", "b"));
    ASSERT_TRUE(tx->create(Entity::area, {{"title", "Home"}}));
    ASSERT_TRUE(tx->conn().exec("INSERT INTO import_map VALUES ('s', 'i', 'task', 'x')"));
  }
  EXPECT_EQ(count(s, "SELECT count(*) FROM changes"), changes);
  EXPECT_EQ(count(s, "SELECT count(*) FROM txns"), 1);
  EXPECT_EQ(count(s, "SELECT count(*) FROM areas"), 0);
  EXPECT_EQ(count(s, "SELECT count(*) FROM import_map"), 0);
  EXPECT_EQ(text(s, "SELECT title FROM tasks"), "a");
  EXPECT_EQ(**s.meta("hlc"), hlc);
  // The store is usable again.
  add_task(s, "c");
}

TEST(Txn, CreatingWithIdOfDeletedRecordRevivesIt) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  {
    auto tx = s.begin("Add");
    ASSERT_TRUE(tx->create_with_id(Entity::setting, "home", {{"value", "[]"}}));
    ASSERT_TRUE(tx->commit());
  }
  set_field(s, "Del", Entity::setting, "home", "deleted", 1);
  auto tx = s.begin("Again");
  ASSERT_TRUE(tx->create_with_id(Entity::setting, "home", {{"value", "[]"}, {"created_at", ""}}));
  std::string txn = *tx->commit();
  auto ch = changes_of(s, txn);
  ASSERT_EQ(ch.size(), 2u);  // created_at back to '' and deleted 1 → 0
  EXPECT_EQ(ch[1].field, "deleted");
}

// Every column of a task but its id, and its change rows without their
// record id and clock texts, to compare two records made the same way.
std::string task_without_id(Store& s, const std::string& id) {
  std::string cols;
  for (const auto& c : column_names(s, "tasks"))
    if (c != "id") cols += (cols.empty() ? "" : " || '|' || ") + ("quote(" + c + ")");
  return text(s, "SELECT " + cols + " FROM tasks WHERE id = '" + id + "'");
}

std::vector<std::string> logged(Store& s, const std::string& txn) {
  std::vector<std::string> out;
  for (const auto& c : changes_of(s, txn)) out.push_back(c.entity + " " + c.field + " " + c.old + " " + c.next);
  return out;
}

// A store learns what a bare new record holds from its first one, and then
// inserts new records whole; the rows and the log must not tell the two ways
// apart. A revived record, and a value a column refuses, still go the long
// way with the same outcome.
TEST(Txn, ARecordMadeWholeIsTheSameAsOneMadeBareAndUpdated) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  clock::set_fixed_now_ms(1'700'000'000'000);
  const store::Fields fields = {{"title", "Milk"}, {"list", "next"}, {"sort", 2.0},
                                {"important", true}, {"notes", "n"}, {"title", "Milk 2"},
                                {"due", nullptr}, {"area_id", "a1"}};
  std::vector<std::string> ids, txns;
  for (int i = 0; i < 3; ++i) {
    auto tx = s.begin("Add");
    ids.push_back(*tx->create(Entity::task, fields));
    txns.push_back(*tx->commit());
  }
  const std::vector<std::string> expected = {
      "task created_at \"\" \"2023-11-14T22:13:20Z\"", "task title \"\" \"Milk\"",
      "task list \"inbox\" \"next\"", "task sort 0.0 2",
      "task important 0 1", "task notes \"\" \"n\"",
      "task title \"Milk\" \"Milk 2\"", "task area_id null \"a1\"",
      "task deleted 1 0"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(logged(s, txns[i]), expected) << i;
    EXPECT_EQ(task_without_id(s, ids[i]), task_without_id(s, ids[0])) << i;
  }
  // Clock texts keep growing by one per change across the three.
  EXPECT_EQ(text(s, "SELECT group_concat(substr(hlc, 15, 5), ',') FROM (SELECT hlc FROM changes "
                    "ORDER BY seq)"),
            "00000,00001,00002,00003,00004,00005,00006,00007,00008,00009,00010,00011,00012,"
            "00013,00014,00015,00016,00017,00018,00019,00020,00021,00022,00023,00024,00025,"
            "00026");

  // Deleted and created again with its id: only what differs is logged.
  {
    auto tx = s.begin("Del");
    ASSERT_TRUE(tx->set(Entity::task, ids[1], "deleted", 1));
    ASSERT_TRUE(tx->set(Entity::task, ids[1], "title", "Old"));
    ASSERT_TRUE(tx->commit());
  }
  auto tx = s.begin("Again");
  ASSERT_TRUE(tx->create_with_id(Entity::task, ids[1], fields));
  std::string again = *tx->commit();
  EXPECT_EQ(logged(s, again),
            (std::vector<std::string>{"task title \"Old\" \"Milk\"",
                                      "task title \"Milk\" \"Milk 2\"", "task deleted 1 0"}));
  EXPECT_EQ(task_without_id(s, ids[1]), task_without_id(s, ids[0]));

  // A value the column refuses fails as it does on a record's first set.
  auto refused = s.begin("Bad");
  auto bad = refused->create(Entity::task, {{"title", nullptr}});
  clock::set_fixed_now_ms(std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "NOT NULL constraint failed: tasks.title");
}

// The connection's cache of prepared statements: two of one text at once,
// more texts than it keeps, a text held while it would be evicted, and SQL
// that does not prepare.
TEST(StatementCache, EveryUseGetsAWorkingStatementOfItsText) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  sql::Connection& c = s.conn();
  {
    auto a = c.cached("SELECT 1");
    auto b = c.cached("SELECT 1");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->handle(), b->handle());
    EXPECT_TRUE(*a->step());
    EXPECT_TRUE(*b->step());
  }
  {
    auto held = c.cached("SELECT 'held'");
    ASSERT_TRUE(held);
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 200; ++i) {
        auto st = c.cached("SELECT " + std::to_string(i));
        ASSERT_TRUE(st);
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->int64(0), i);
      }
    ASSERT_TRUE(*held->step());
    EXPECT_EQ(held->text(0), "held");
  }
  auto again = c.cached("SELECT 'held'");
  ASSERT_TRUE(again && *again->step());
  EXPECT_EQ(again->text(0), "held");
  for (int i = 0; i < 2; ++i) {
    auto bad = c.cached("SELEKT 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "near \"SELEKT\": syntax error");
  }
}

TEST(Txn, SecondStoreWaitsThenFailsWithDatabaseIsLocked) {
  TempDir dir;
  Store a = open_store(dir.file("kiv.db"));
  Store b = open_store(dir.file("kiv.db"));
  ASSERT_TRUE(b.set_busy_timeout(200));
  auto tx = a.begin("holding");
  ASSERT_TRUE(tx);
  auto t0 = std::chrono::steady_clock::now();
  auto other = b.begin("blocked");
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().full(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  // Readers still see the committed state.
  EXPECT_EQ(count(b, "SELECT count(*) FROM tasks"), 0);
}

TEST(Checkpoint, RunsOnItsOwnConnection) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  ASSERT_TRUE(s.leave_checkpoints_to_background());
  add_task(s, "a");
  EXPECT_TRUE(store::checkpoint(*s.file()));
  EXPECT_FALSE(store::checkpoint({dir.file("missing/kiv.db")}));
}

// ---------------------------------------------------------------------------
// The file under an open store

namespace {

// A store file at `path` holding one task, "In the other file".
void make_other_store(const std::string& path) {
  Store o = open_store(path);
  add_task(o, "In the other file");
}

}  // namespace

// A store whose file is moved away while it is open: every write fails
// with the message and writes nothing, nothing is made at the path (or the
// file now there is left as it was), and reads go on from the file the
// store has open.
TEST(StoreFile, WritesFailOnceTheFileIsNotInItsPlaceAndReadsGoOn) {
  const std::string kGone =
      "kiv.db was moved or deleted while Orvane had it open; nothing was saved. Restart Orvane "
      "to use the file now at that path.";
  struct Case {
    std::string what;
    std::function<void(const std::string& db, const std::string& other)> change;
    bool file_at_path;
  } cases[] = {
      {"removed", [](const std::string& db, const std::string&) { std::filesystem::remove(db); },
       false},
      {"renamed over by another store",
       [](const std::string& db, const std::string& other) { std::filesystem::rename(other, db); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string db = dir.file("kiv.db"), other = dir.file("other.db");
    make_other_store(other);
    Store s = open_store(db);
    std::string kept = add_task(s, "Before");
    ASSERT_TRUE(s.check_in_place());
    c.change(db, other);

    auto check = s.check_in_place();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().full(), kGone);
    auto txn = s.begin("Add \"After\"");
    ASSERT_FALSE(txn);
    EXPECT_EQ(txn.error().full(), kGone);
    auto undone = s.undo();
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().full(), kGone);
    auto applied = s.apply_remote({{"0000000000001-00000-abcdef12", "abcdef12", "task", kept,
                                    "title", Json("From afar")}});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().full(), kGone);
    auto meta = s.set_meta("sync_code", std::string("x"));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().full(), kGone);
    auto marked = s.mark_synced(1'000);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().full(), kGone);

    EXPECT_EQ(text(s, "SELECT group_concat(title) FROM tasks WHERE deleted = 0"), "Before");
    EXPECT_EQ(count(s, "SELECT count(*) FROM txns"), 1);
    EXPECT_EQ(count(s, "SELECT count(*) FROM changes WHERE synced = 0"), 3);
    EXPECT_EQ(*s.meta("sync_code"), std::nullopt);
    EXPECT_EQ(std::filesystem::exists(db), c.file_at_path);

    // Closing leaves no log of the old file that the file at the path
    // would take for its own.
    s.close();
    EXPECT_TRUE(!std::filesystem::exists(db + "-wal") || std::filesystem::file_size(db + "-wal") == 0);
    EXPECT_EQ(std::filesystem::exists(db), c.file_at_path);
    if (c.file_at_path) {
      Store now = open_store(db);
      EXPECT_EQ(text(now, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(text(now, "SELECT group_concat(title) FROM tasks"), "In the other file");
      EXPECT_EQ(count(now, "SELECT count(*) FROM txns"), 1);
    }
  }
}

// Every connection after a store's first open uses the store's own file,
// and never makes one: with the file removed under an open store, or
// another put in its place, each fails with a clear error before it reads
// or writes anything, and what is at the path stays as it was.
TEST(StoreFile, LaterConnectionsUseTheStoresFileAlone) {
  struct Change {
    std::string what;
    bool replaced;
  } changes[] = {{"removed", false}, {"another file put in its place", true}};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    TempDir dir;
    const std::string db = dir.file("kiv.db"), other = dir.file("other.db");
    make_other_store(other);
    const std::string other_bytes = kiv_test::read_file(other);
    Store s = open_store(db);
    add_task(s, "Before");
    const store::FileId file = *s.file();
    ASSERT_TRUE(std::filesystem::remove(db));
    if (change.replaced) std::filesystem::copy_file(other, db);
    const std::string why = change.replaced ? std::string(store::kNotTheFile)
                                            : std::string(store::kFileGone);
    struct Case {
      std::string what;
      std::function<Status()> open;
    } cases[] = {
        {"the background checkpoint", [&] { return store::checkpoint(file); }},
        {"a store of its own (the backup pass)",
         [&]() -> Status { KIV_TRY(Store::open_existing(file)); return {}; }},
        {"a plain connection (the saving of the reminder time)",
         [&]() -> Status { KIV_TRY(store::open_connection(file)); return {}; }},
    };
    for (const Case& c : cases) {
      auto opened = c.open();
      ASSERT_FALSE(opened) << c.what;
      EXPECT_EQ(opened.error().full(), "opening " + file.path + ": " + why) << c.what;
      EXPECT_EQ(std::filesystem::exists(db), change.replaced) << c.what;
      if (change.replaced) {
        EXPECT_EQ(kiv_test::read_file(db), other_bytes) << c.what;
      }
    }
    // No reader for split reads is opened on the file at the path either.
    auto readers = s.readers(2);
    ASSERT_TRUE(readers);
    EXPECT_TRUE(readers->empty());
  }
  // The store's own file opens as before.
  TempDir dir;
  Store again = open_store(dir.file("again.db"));
  auto existing = Store::open_existing(*again.file());
  EXPECT_TRUE(existing) << existing.error().full();
  auto plain = store::open_connection(*again.file());
  EXPECT_TRUE(plain) << plain.error().full();
}

namespace {

// A backup restored under a store that runs on with its writes in its log:
// kiv.db holds 3 tasks and is copied to backup.db; a store opened on it
// leaves checkpoints to the background and adds `answered` tasks; then
// kiv.db is moved to moved.db and backup.db copied to kiv.db.
struct Restored {
  static constexpr int kBackupTasks = 3;
  TempDir dir;
  std::string db = dir.file("kiv.db"), moved = dir.file("moved.db"), backup = dir.file("backup.db");
  std::optional<Store> store;

  explicit Restored(int answered) {
    {
      Store seed = open_store(db);
      for (int i = 0; i < kBackupTasks; ++i) add_task(seed, "In the backup " + std::to_string(i));
    }
    std::filesystem::copy_file(db, backup);
    store.emplace(open_store(db));
    EXPECT_TRUE(store->leave_checkpoints_to_background());
    for (int i = 0; i < answered; ++i) add_task(*store, "Answered " + std::to_string(i));
    EXPECT_GT(std::filesystem::file_size(db + "-wal"), 0u);
  }

  void move_and_restore() {
    std::filesystem::rename(db, moved);
    std::filesystem::copy_file(backup, db);
  }

  // The file at `path` is whole and holds `tasks` tasks; opened by a
  // program of its own, at once.
  static void expect_whole(const std::string& path, int64_t tasks) {
    auto started = std::chrono::steady_clock::now();
    auto opened = Store::open(path);
    ASSERT_TRUE(opened) << path << ": " << opened.error().full();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << path;
    EXPECT_EQ(text(*opened, "PRAGMA integrity_check"), "ok") << path;
    EXPECT_EQ(count(*opened, "SELECT count(*) FROM tasks WHERE deleted = 0"), tasks) << path;
  }
};

const std::string kGone =
    "kiv.db was moved or deleted while Orvane had it open; nothing was saved. Restart Orvane "
    "to use the file now at that path.";

}  // namespace

// Once a store learns that its file was moved away (here from a refused
// write), it folds its log into its own file and lets go of the log and
// shared-memory file at the path at once: the backup restored there, looked
// at by a reader and then opened by the next program while the store is
// still open, is whole and is the backup; the store's reads go on; the
// moved file holds every answered write.
TEST(StoreFile, AStoreLetsItsMovedFileGoOnceAWriteIsRefused) {
  constexpr int kAnswered = 200;
  Restored r(kAnswered);
  r.move_and_restore();
  auto refused = r.store->begin("Add \"After\"");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), kGone);
  EXPECT_TRUE(!std::filesystem::exists(r.db + "-wal") || std::filesystem::file_size(r.db + "-wal") == 0);

  {
    // A reader looks, as sqlite3 or a file manager's preview would.
    auto reader = sql::Connection::open(r.db, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(reader);
    EXPECT_EQ(kiv_test::query_int(*reader, "SELECT count(*) FROM tasks WHERE deleted = 0"),
              Restored::kBackupTasks);
  }
  Restored::expect_whole(r.db, Restored::kBackupTasks);
  EXPECT_EQ(count(*r.store, "SELECT count(*) FROM tasks WHERE deleted = 0"),
            Restored::kBackupTasks + kAnswered);
  auto again = r.store->set_meta("sync_code", std::string("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), kGone);

  Restored::expect_whole(r.moved, Restored::kBackupTasks + kAnswered);
  r.store->close();
  Restored::expect_whole(r.db, Restored::kBackupTasks);
  Restored::expect_whole(r.moved, Restored::kBackupTasks + kAnswered);
}

// The background checkpoint of a store whose file is moved away and
// replaced by a backup: it notices within moments, leaves the file at the
// path alone and has the store let its own file go (through the owner's
// lock), so that the moved file holds every answered write and the backup
// stays whole, also while the thread runs on past several periods.
TEST(StoreFile, TheCheckpointThreadLetsAFileMovedAndReplacedUnderItGo) {
  constexpr int kAnswered = 200;
  Restored r(kAnswered);
  std::mutex owner;
  int leave_calls = 0;
  store::CheckpointThread thread(
      *r.store->file(),
      [&] {
        std::unique_lock lock(owner, std::try_to_lock);
        if (!lock) return r.store->let_go_state();
        ++leave_calls;
        (void)r.store->check_in_place();
        return r.store->let_go_state();
      },
      std::chrono::milliseconds(20));
  testing::internal::CaptureStderr();
  r.move_and_restore();
  EXPECT_TRUE(kiv_test::eventually([&] { return thread.left(); }));
  const uint64_t runs = thread.runs();
  EXPECT_TRUE(!std::filesystem::exists(r.db + "-wal") || std::filesystem::file_size(r.db + "-wal") == 0);
  {
    std::lock_guard lock(owner);
    EXPECT_EQ(leave_calls, 1);
    Restored::expect_whole(r.db, Restored::kBackupTasks);
    Restored::expect_whole(r.moved, Restored::kBackupTasks + kAnswered);
    auto refused = r.store->begin("Add \"After\"");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), kGone);
  }
  // Those opens took many periods: the thread ran no checkpoint since.
  EXPECT_EQ(thread.runs(), runs);
  thread.stop();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "checkpoint: " + kGone + "\n");
  r.store->close();
  Restored::expect_whole(r.db, Restored::kBackupTasks);
  Restored::expect_whole(r.moved, Restored::kBackupTasks + kAnswered);
}

// A file moved away and straight back while the store's owner is busy: the
// thread finds it gone, but the store, asked once its owner is free, finds
// it in its place and goes on with it, and so does the thread: its
// checkpoints run again, and nothing is moved, refused or left behind.
TEST(StoreFile, TheCheckpointThreadGoesOnWithAFileMovedAwayAndStraightBack) {
  constexpr int kAnswered = 50;
  Restored r(kAnswered);
  std::mutex owner;
  std::atomic<int> leave_calls{0};
  std::unique_lock busy(owner);
  store::CheckpointThread thread(
      *r.store->file(),
      [&] {
        r.store->note_gone();
        std::unique_lock lock(owner, std::try_to_lock);
        ++leave_calls;
        if (lock) r.store->finish_leaving();
        return r.store->let_go_state();
      },
      std::chrono::milliseconds(20));
  testing::internal::CaptureStderr();
  std::filesystem::rename(r.db, r.moved);
  EXPECT_TRUE(kiv_test::eventually([&] { return leave_calls > 0; }));
  std::filesystem::rename(r.moved, r.db);
  const uint64_t runs = thread.runs();
  busy.unlock();
  EXPECT_TRUE(kiv_test::eventually([&] { return thread.runs() > runs + 2; }));
  EXPECT_FALSE(thread.left());
  {
    std::lock_guard lock(owner);
    r.store->finish_leaving();
    EXPECT_EQ(r.store->let_go_state(), store::LetGo::none);
    add_task(*r.store, "After the move back");
  }
  thread.stop();
  // The line of the move, when the thread still found the file away.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.empty() || err == "checkpoint: " + kGone + "\n") << err;
  r.store->close();
  Restored::expect_whole(r.db, Restored::kBackupTasks + kAnswered + 1);
  for (const char* name : {"", "-wal", "-shm"})
    EXPECT_FALSE(std::filesystem::exists(r.moved + name)) << name;
}

// Another program still reading the moved file (begun before the move,
// as a sqlite3 shell or a copy under way would) holds frames of the log
// that the store cannot fold in yet. A refused write still answers at once
// and says where the last changes wait; the log and shared-memory file
// leave the path at once, for the moved file's own names beside it, so the
// backup restored at the path opens whole; reads go on. Once the reader
// ends, the next request folds the log into the moved file and lets it go;
// a store closed first leaves the log beside the moved file, which SQLite
// reads with it. A file already at the moved file's name for its log is
// none of its own: it goes out of the way, kept under that name followed
// by ".stray", and the log goes beside the moved file all the same.
TEST(StoreFile, AReaderOfTheMovedFileHoldsTheFoldUpButNeitherWritesNorThePath) {
  constexpr int kBefore = 200, kAfter = 50;
  constexpr int kAll = Restored::kBackupTasks + kBefore + kAfter;
  const std::string kHeld = kGone + store::held_up_note("moved.db");
  struct Case {
    const char* what;
    bool closed_first;
    bool names_taken;
  };
  const Case cases[] = {{"the reader ends first", false, false},
                        {"the store is closed first", true, false},
                        {"the moved file's names are taken", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restored r(kBefore);
    auto reader = store::open_connection(*r.store->file());
    ASSERT_TRUE(reader) << reader.error().full();
    ASSERT_TRUE(reader->exec("BEGIN"));
    EXPECT_EQ(kiv_test::query_int(*reader, "SELECT count(*) FROM tasks WHERE deleted = 0"),
              Restored::kBackupTasks + kBefore);
    for (int i = 0; i < kAfter; ++i) add_task(*r.store, "After the reader began");
    if (c.names_taken) kiv_test::write_file(r.moved + "-wal", "");
    r.move_and_restore();

    auto refused = r.store->begin("Add \"After\"");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), kHeld);
    EXPECT_FALSE(r.store->file_left());
    EXPECT_FALSE(std::filesystem::exists(r.db + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(r.db + "-shm"));
    EXPECT_GT(std::filesystem::file_size(r.moved + "-wal"), 0u);
    EXPECT_EQ(std::filesystem::exists(r.moved + "-wal.stray"), c.names_taken);
    EXPECT_EQ(count(*r.store, "SELECT count(*) FROM tasks WHERE deleted = 0"), kAll);
    Restored::expect_whole(r.db, Restored::kBackupTasks);
    r.store->finish_leaving();
    EXPECT_FALSE(r.store->file_left());

    if (c.closed_first) {
      r.store->close();
      EXPECT_FALSE(std::filesystem::exists(r.db + "-wal"));
      Restored::expect_whole(r.db, Restored::kBackupTasks);
      ASSERT_TRUE(reader->exec("COMMIT"));
      reader->close();
    } else {
      ASSERT_TRUE(reader->exec("COMMIT"));
      reader->close();
      r.store->finish_leaving();
      EXPECT_TRUE(r.store->file_left());
      auto later = r.store->begin("Add \"Later\"");
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().full(), kGone);
      // The fold took all, and the last connection on the moved file
      // removed what stood beside it.
      EXPECT_FALSE(std::filesystem::exists(r.moved + "-wal"));
      EXPECT_FALSE(std::filesystem::exists(r.moved + "-shm"));
      EXPECT_TRUE(!std::filesystem::exists(r.db + "-wal") || std::filesystem::file_size(r.db + "-wal") == 0);
      EXPECT_EQ(count(*r.store, "SELECT count(*) FROM tasks WHERE deleted = 0"), kAll);
      r.store->close();
    }
    Restored::expect_whole(r.db, Restored::kBackupTasks);
    Restored::expect_whole(r.moved, kAll);
    if (c.names_taken) {
      EXPECT_EQ(std::filesystem::file_size(r.moved + "-wal.stray"), 0u);
    }
  }
}

// The same reader, with the file "moved" by a second name and the removal
// of the first (beside it, or in another folder), or moved away and
// straight back to its path. The log leaves the path all the same: beside
// the moved file when a name of it is found in its folder, else under the
// path's log name followed by ".moved", which the refusal names with what
// to do; a log put beside the moved file goes back with it to its path.
// Every write is kept, where the refusal says, and once the reader ends
// nothing that holds nothing is left.
TEST(StoreFile, ALogLeavesThePathHoweverTheFileWentAndFollowsItBack) {
  constexpr int kBefore = 100, kAfter = 50;
  constexpr int kAll = Restored::kBackupTasks + kBefore + kAfter;
  enum How { linked_beside, linked_elsewhere, moved_back };
  struct Case {
    const char* what;
    How how;
    bool closed_first;
  };
  const Case cases[] = {{"a second name beside it", linked_beside, false},
                        {"a second name in another folder", linked_elsewhere, false},
                        {"a second name in another folder, closed first", linked_elsewhere, true},
                        {"moved away and back", moved_back, false},
                        {"moved away and back, closed first", moved_back, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restored r(kBefore);
    const std::string elsewhere = r.dir.file("elsewhere");
    const std::string moved = c.how == linked_elsewhere ? elsewhere + "/moved.db" : r.moved;
    const std::string aside = r.db + "-wal" + std::string(store::kAsideSuffix);
    auto reader = store::open_connection(*r.store->file());
    ASSERT_TRUE(reader) << reader.error().full();
    ASSERT_TRUE(reader->exec("BEGIN"));
    EXPECT_EQ(kiv_test::query_int(*reader, "SELECT count(*) FROM tasks WHERE deleted = 0"),
              Restored::kBackupTasks + kBefore);
    for (int i = 0; i < kAfter; ++i) add_task(*r.store, "After the reader began");

    std::string note = store::held_up_note("moved.db");
    if (c.how == moved_back) {
      std::filesystem::rename(r.db, r.moved);
      ASSERT_FALSE(r.store->begin("Add \"Away\""));
      EXPECT_TRUE(std::filesystem::exists(r.moved + "-wal"));
      std::filesystem::rename(r.moved, r.db);
      r.store->finish_leaving();
      note = store::held_up_note("kiv.db");
    } else {
      if (c.how == linked_elsewhere) std::filesystem::create_directories(elsewhere);
      std::filesystem::create_hard_link(r.db, moved);
      std::filesystem::remove(r.db);
      std::filesystem::copy_file(r.backup, r.db);
      if (c.how == linked_elsewhere) note = store::aside_note("kiv.db-wal.moved");
    }
    auto refused = r.store->begin("Add \"After\"");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), kGone + note);
    EXPECT_FALSE(r.store->file_left());
    if (c.how == moved_back) {
      EXPECT_GT(std::filesystem::file_size(r.db + "-wal"), 0u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(r.db + "-wal"));
      EXPECT_FALSE(std::filesystem::exists(r.db + "-shm"));
      EXPECT_GT(std::filesystem::file_size(c.how == linked_elsewhere ? aside : moved + "-wal"), 0u);
      Restored::expect_whole(r.db, Restored::kBackupTasks);
    }
    EXPECT_EQ(count(*r.store, "SELECT count(*) FROM tasks WHERE deleted = 0"), kAll);

    if (c.closed_first) {
      r.store->close();
      ASSERT_TRUE(reader->exec("COMMIT"));
      reader->close();
      // What the refusal says to do with the log set aside.
      if (c.how == linked_elsewhere) std::filesystem::rename(aside, moved + "-wal");
    } else {
      ASSERT_TRUE(reader->exec("COMMIT"));
      reader->close();
      r.store->finish_leaving();
      EXPECT_TRUE(r.store->file_left());
      r.store->close();
    }
    const std::string whole = c.how == moved_back ? r.db : moved;
    std::set<std::string> left = {"backup.db", "kiv.db", "moved.db"};
    if (c.how == moved_back) left = {"backup.db", "kiv.db"};
    if (c.how == linked_elsewhere) left = {"backup.db", "elsewhere", "kiv.db"};
    // Before anything opens the file again: nothing but the files
    // themselves and, while the reader still held them when the store
    // closed, the log where the refusal said and its shared-memory file.
    if (!c.closed_first) {
      EXPECT_EQ(kiv_test::names_in(r.dir.path()), left);
    }
    Restored::expect_whole(whole, kAll);
    if (c.how != moved_back) Restored::expect_whole(r.db, Restored::kBackupTasks);
    EXPECT_EQ(kiv_test::names_in(r.dir.path()), left);
    if (c.how == linked_elsewhere) {
      EXPECT_EQ(kiv_test::names_in(elsewhere), std::set<std::string>{"moved.db"});
    }
  }
}

// A check that finds the file gone while the store's connection is inside
// a transaction refuses at once but cannot fold the log from there: the
// store lets the file go as the transaction ends, before its owner answers.
TEST(StoreFile, AFileFoundGoneInsideATransactionIsLetGoAsItEnds) {
  constexpr int kAnswered = 200;
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    Restored r(kAnswered);
    {
      auto txn = r.store->begin("Add \"Inside\"");
      ASSERT_TRUE(txn) << txn.error().full();
      ASSERT_TRUE(txn->create(Entity::task, {{"title", "Inside"}, {"list", "inbox"}}));
      r.move_and_restore();
      auto refused = r.store->set_meta("sync_code", std::string("x"));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().full(), kGone);
      EXPECT_FALSE(r.store->file_left());
      if (commit) {
        ASSERT_TRUE(txn->commit());
      }
    }
    EXPECT_TRUE(r.store->file_left());
    EXPECT_FALSE(std::filesystem::exists(r.db + "-wal"));
    Restored::expect_whole(r.db, Restored::kBackupTasks);
    Restored::expect_whole(r.moved, Restored::kBackupTasks + kAnswered + (commit ? 1 : 0));
  }
}

// A path that cannot be looked at for a moment (here a loop of symbolic
// links where its folder was; no permission, or a share that does not
// answer, fail the same way) is no move: writes are refused with a message
// that says so, the file is kept, and writes go through again once the
// path shows the file.
TEST(StoreFile, APathThatCannotBeLookedAtRefusesWritesUntilItAnswers) {
  TempDir dir;
  const std::string folder = dir.file("db"), away = dir.file("db-away");
  std::filesystem::create_directories(folder);
  Store s = open_store(folder + "/kiv.db");
  add_task(s, "Before");
  std::filesystem::rename(folder, away);
  std::filesystem::create_directory_symlink("db", folder);  // db -> db: a loop

  auto refused = s.begin("Add \"Meanwhile\"");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(),
            "kiv.db cannot be looked at just now (" + std::string(std::strerror(ELOOP)) +
                "); nothing was saved. Try again once its folder answers.");
  EXPECT_FALSE(s.file_left());

  std::filesystem::remove(folder);
  std::filesystem::rename(away, folder);
  add_task(s, "After");
  EXPECT_EQ(text(s, "SELECT group_concat(title, ',') FROM (SELECT title FROM tasks ORDER BY title)"),
            "After,Before");
  s.close();
  Store again = open_store(folder + "/kiv.db");
  EXPECT_EQ(count(again, "SELECT count(*) FROM tasks WHERE deleted = 0"), 2);
}

TEST(Helpers, IdsAndTimes) {
  std::string id = store::new_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(id, store::new_id());
  clock::set_fixed_now_ms(1'700'000'000'999);
  EXPECT_EQ(store::now_iso(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(store::now_ms(), 1'700'000'000'999);
  clock::set_fixed_now_ms(std::nullopt);
}

// ---------------------------------------------------------------------------
// Undo and redo

TEST(Undo, NothingToUndoOrRedo) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  EXPECT_EQ(*s.undo_target(), std::nullopt);
  EXPECT_EQ(*s.undo(), std::nullopt);
  EXPECT_EQ(*s.redo(), std::nullopt);
}

TEST(Undo, UndoRedoCycle) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  std::string id = add_task(s, "a");
  std::string action = set_field(s, "Reorder", Entity::task, id, "sort", 7);
  EXPECT_EQ(*s.undo_target(), std::optional(std::pair(action, std::string("Reorder"))));
  EXPECT_EQ(*s.undo(), std::optional<std::string>("Reorder"));
  EXPECT_EQ(text(s, "SELECT label || '|' || kind || '|' || reverts FROM txns ORDER BY seq DESC LIMIT 1"),
            "Undo Reorder|undo|" + action);
  EXPECT_EQ(count(s, "SELECT undone FROM txns WHERE id = '" + action + "'"), 1);
  EXPECT_EQ(count(s, "SELECT sort FROM tasks"), 0);
  // The capture is now the target.
  EXPECT_EQ(s.undo_target()->value().second, "Add");

  EXPECT_EQ(*s.redo(), std::optional<std::string>("Reorder"));
  EXPECT_EQ(count(s, "SELECT sort FROM tasks"), 7);
  auto target = *s.undo_target();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->second, "Reorder");
  EXPECT_EQ(text(s, "SELECT kind FROM txns WHERE id = '" + target->first + "'"), "redo");
  EXPECT_EQ(*s.redo(), std::nullopt);
}

TEST(Undo, TwoActionsBackAndForth) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  add_task(s, "a", "A");
  add_task(s, "b", "B");
  EXPECT_EQ(**s.undo(), "B");
  EXPECT_EQ(**s.undo(), "A");
  EXPECT_EQ(count(s, "SELECT count(*) FROM tasks WHERE deleted = 0"), 0);
  EXPECT_EQ(**s.redo(), "A");
  EXPECT_EQ(**s.redo(), "B");
  EXPECT_EQ(*s.redo(), std::nullopt);
  EXPECT_EQ(count(s, "SELECT count(*) FROM tasks WHERE deleted = 0"), 2);
}

TEST(Undo, NewActionEndsRedo) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  add_task(s, "a");
  ASSERT_TRUE(*s.undo());
  add_task(s, "b");
  EXPECT_EQ(*s.redo(), std::nullopt);
}

TEST(Undo, UndoingCaptureRestoresDefaults) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  std::string id = add_task(s, "a");
  ASSERT_TRUE(*s.undo());
  EXPECT_EQ(text(s, "SELECT deleted || '|' || title || '|' || created_at FROM tasks"), "1||");
}

TEST(Undo, AlreadyRevertedFieldsStillMarkUndone) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  std::string id = add_task(s, "a");
  std::string action = set_field(s, "Rename", Entity::task, id, "title", "b");
  set_field(s, "Rename back", Entity::task, id, "title", "a");
  ASSERT_TRUE(s.conn().exec("UPDATE txns SET undone = 1 WHERE label = 'Rename back'"));
  int64_t txns = count(s, "SELECT count(*) FROM txns");
  EXPECT_EQ(**s.undo(), "Rename");
  EXPECT_EQ(count(s, "SELECT count(*) FROM txns"), txns);
  EXPECT_EQ(count(s, "SELECT undone FROM txns WHERE id = '" + action + "'"), 1);
}

TEST(Undo, SkipsOtherDevicesAndSharesTheFilesDevice) {
  TempDir dir;
  Store app = open_store(dir.file("kiv.db"));
  Store server = open_store(dir.file("kiv.db"));
  EXPECT_EQ(app.device(), server.device());
  add_task(app, "mine", "Mine");
  ASSERT_TRUE(app.conn().exec(
      "INSERT INTO txns (id, seq, label, kind, device, hlc) VALUES ('r', 99, 'Synced 1 changes', "
      "'remote', 'remote', 'x')"));
  add_task(server, "from the assistant", "Assistant");
  EXPECT_EQ(app.undo_target()->value().second, "Assistant");
  EXPECT_EQ(**app.undo(), "Assistant");
  EXPECT_EQ(app.undo_target()->value().second, "Mine");
}

TEST(Undo, LabelStartingWithUndoLosesOnlyOnePrefix) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  add_task(s, "a", "Undo x");
  EXPECT_EQ(**s.undo(), "Undo x");
  EXPECT_EQ(text(s, "SELECT label FROM txns ORDER BY seq DESC LIMIT 1"), "Undo Undo x");
  EXPECT_EQ(**s.redo(), "Undo x");
}

TEST(Undo, BadChangeRowEndsRevertWithNothingWritten) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  add_task(s, "a");
  ASSERT_TRUE(s.conn().exec("UPDATE changes SET entity = 'bogus' WHERE field = 'title'"));
  int64_t txns = count(s, "SELECT count(*) FROM txns");
  EXPECT_EQ(s.undo().error().full(), "unknown entity bogus");
  EXPECT_EQ(count(s, "SELECT count(*) FROM txns"), txns);
  EXPECT_EQ(count(s, "SELECT undone FROM txns"), 0);
  EXPECT_EQ(count(s, "SELECT deleted FROM tasks"), 0);
}

TEST(TxnTask, FirstChangeDecides) {
  TempDir dir;
  Store s = open_store(dir.file("kiv.db"));
  std::string task = add_task(s, "a");
  std::string add_task_txn = s.undo_target()->value().first;
  EXPECT_EQ(*s.txn_task(add_task_txn), std::optional(std::pair(task, false)));

  auto make = [&](Entity e, const store::Fields& f) {
    auto tx = s.begin("x");
    EXPECT_TRUE(tx->create(e, f));
    return *tx->commit();
  };
  std::string step_txn = make(Entity::step, {{"task_id", task}, {"title", "s"}});
  EXPECT_EQ(*s.txn_task(step_txn), std::optional(std::pair(task, true)));
  std::string comp_txn = make(Entity::completion, {{"task_id", task}});
  EXPECT_EQ(*s.txn_task(comp_txn), std::optional(std::pair(task, false)));
  std::string project_txn = make(Entity::project, {{"title", "p"}});
  EXPECT_EQ(*s.txn_task(project_txn), std::nullopt);
  EXPECT_EQ(*s.txn_task("no-such-txn"), std::nullopt);

  // A later change to the step (without task_id) reads the row's task_id.
  std::string step_id = text(s, "SELECT id FROM steps");
  std::string check_txn = set_field(s, "Check", Entity::step, step_id, "done", 1);
  EXPECT_EQ(*s.txn_task(check_txn), std::optional(std::pair(task, true)));
}
