// Attached files: copying in, listing, locating with the stored path
// checked, removing with undo, and mirroring into a backup folder.
#include "core/files/attach.hpp"
#include "core/base/clock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/store/store.hpp"
#include "tests/support/query.hpp"
#include "tests/support/support.hpp"

namespace attach = kiv_core::attach;
namespace fs = std::filesystem;
using kiv_test::mode_of;
using kiv_core::Json;
using kiv_core::store::Entity;
using kiv_core::store::Store;

namespace {

struct Fixture {
  kiv_test::TempDir dir;
  Store store;
  std::string files;

  Fixture() : store(open(dir)), files(attach::files_dir(dir.file("kiv.db"))) {}

  static Store open(const kiv_test::TempDir& d) {
    auto s = Store::open(d.file("kiv.db"));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  std::string task(const std::string& title) {
    auto tx = store.begin("Capture");
    auto id = tx->create(Entity::task, {{"title", title}});
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(tx->commit().has_value());
    return *id;
  }

  // A source file outside the files folder.
  std::string source(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir.path() / "src");
    fs::path p = dir.path() / "src" / name;
    kiv_test::write_file(p, bytes);
    return p.string();
  }

  std::string last_label() {
    auto st = store.conn().prepare("SELECT label FROM txns ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(st->step().value_or(false));
    return st->text(0);
  }

  int64_t count(const std::string& sql) { return kiv_test::query_int(store.conn(), sql); }

  std::string stored_path(const std::string& id) {
    auto st = store.conn().prepare("SELECT path FROM attachments WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(st->step().value_or(false));
    return st->text(0);
  }
};

}  // namespace

TEST(BaseName, LastUsefulPieceOrFile) {
  struct Case {
    const char* name;
    const char* base;
  } cases[] = {{"report.pdf", "report.pdf"}, {"a/b/c.txt", "c.txt"}, {"dir/", "dir"},
               {"../../x", "x"},             {"..", "file"},        {"", "file"},
               {"/", "file"},                {".", "file"},         {"a/..", "file"},
               {"a/./b", "b"},               {"x\\y", "x\\y"},      {"//a//", "a"}};
  for (const auto& c : cases) EXPECT_EQ(attach::base_name(c.name), c.base) << c.name;
}

TEST(Attach, FilesDirBesideTheDatabase) {
  struct Case {
    const char* db;
    const char* files;
  } cases[] = {
      {"/x/y/kiv.db", "/x/y/files"}, {"kiv.db", "files"},  {"", "./files"},
      {"/", "./files"},              {"/kiv.db", "/files"}, {"rel/kiv.db", "rel/files"},
  };
  for (const auto& c : cases) EXPECT_EQ(attach::files_dir(c.db), c.files) << c.db;
}

TEST(Attach, ShortCutsAtFortyCharactersWithoutTrimming) {
  std::string forty(40, 'a');
  EXPECT_EQ(attach::short_(forty), forty);
  EXPECT_EQ(attach::short_(forty + "b"), forty + "...");
  std::string e40;
  for (int i = 0; i < 40; ++i) e40 += "é";
  EXPECT_EQ(attach::short_(e40), e40);
  EXPECT_EQ(attach::short_(e40 + "é"), e40 + "...");
  EXPECT_EQ(attach::short_("  padded  "), "  padded  ");
  EXPECT_EQ(attach::short_(" " + forty), " " + std::string(39, 'a') + "...");
}

TEST(Attach, AttachmentJsonKeysInOrder) {
  Json j = attach::Attachment{"id1", "Report.pdf", 42, "2026-01-02T03:04:05Z"};
  EXPECT_EQ(kiv_core::compact(j),
            R"({"id":"id1","name":"Report.pdf","size":42,"created_at":"2026-01-02T03:04:05Z"})");
}

TEST(Attach, AddCopiesOneFileAndRecordsIt) {
  Fixture f;
  std::string task = f.task("Plan");
  std::string src = f.source("Report.pdf", "%PDF-1.4 hello");
  ::chmod(src.c_str(), 0755);
  const mode_t umask_before = ::umask(022);
  auto ids = attach::add(f.store, f.files, task, {src});
  ::umask(umask_before);
  ASSERT_TRUE(ids.has_value()) << ids.error().full();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(f.last_label(), "Attach \"Report.pdf\" to \"Plan\"");

  auto list = attach::list(f.store, task);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, (*ids)[0]);
  EXPECT_EQ((*list)[0].name, "Report.pdf");
  EXPECT_EQ((*list)[0].size, 14);
  EXPECT_FALSE((*list)[0].created_at.empty());

  std::string stored = f.stored_path((*ids)[0]);
  ASSERT_EQ(stored.size(), 36u + 1 + 10);
  EXPECT_EQ(stored.substr(36), "/Report.pdf");
  auto p = attach::path(f.store, f.files, (*ids)[0]);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (fs::path(f.files) / stored).string());
  EXPECT_EQ(kiv_test::read_file(*p), "%PDF-1.4 hello");
  // Private whatever the umask, like the database: never executable, and
  // neither the copy nor its folders readable by other users.
  EXPECT_EQ(mode_of(*p), 0600u);
  EXPECT_EQ(mode_of(fs::path(*p).parent_path()), 0700u);
  EXPECT_EQ(mode_of(f.files), 0700u);

  // One undo removes the record again.
  ASSERT_TRUE(f.store.undo().has_value());
  EXPECT_TRUE(attach::list(f.store, task)->empty());
}

TEST(Attach, AddSeveralFilesSameFileTwiceAndLongTitles) {
  // All four records share one creation second, so the list order below
  // falls to the names.
  kiv_core::clock::set_fixed_now_ms(1'700'000'000'000);
  struct Unpin {
    ~Unpin() { kiv_core::clock::set_fixed_now_ms(std::nullopt); }
  } unpin;
  Fixture f;
  std::string title41(41, 't');
  std::string task = f.task(title41);
  std::string b = f.source("b.txt", "bb"), a = f.source("a.txt", "a"), c = f.source("c.txt", "");
  auto ids = attach::add(f.store, f.files, task, {b, a, c, a});
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 4u);
  EXPECT_EQ(f.last_label(), "Attach 4 files to \"" + std::string(40, 't') + "...\"");
  // Records were made in path order.
  std::vector<std::string> names;
  for (const auto& id : *ids) {
    auto st = f.store.conn().prepare("SELECT name FROM attachments WHERE id = ?1");
    st->bind(1, id);
    ASSERT_TRUE(st->step().value_or(false));
    names.push_back(st->text(0));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "a.txt", "c.txt", "a.txt"}));
  // The same file twice: two folders, two records.
  EXPECT_NE(f.stored_path((*ids)[1]), f.stored_path((*ids)[3]));
  EXPECT_EQ(std::distance(fs::directory_iterator(f.files), fs::directory_iterator()), 4);
  // The list: by created_at, then name.
  auto list = attach::list(f.store, task);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].name, "a.txt");
  EXPECT_EQ((*list)[3].name, "c.txt");

  std::string task40 = f.task(std::string(40, 'u'));
  ASSERT_TRUE(attach::add(f.store, f.files, task40, {a}).has_value());
  EXPECT_EQ(f.last_label(), "Attach \"a.txt\" to \"" + std::string(40, 'u') + "\"");
}

TEST(Attach, AddFailures) {
  Fixture f;
  // No paths: nothing read, even for a task that does not exist.
  auto none = attach::add(f.store, f.files, "no-such-task", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Unknown task: refused before any copy.
  std::string src = f.source("x.txt", "x");
  auto unknown = attach::add(f.store, f.files, "no-such-task", {src});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().full(), "Query returned no rows");
  EXPECT_FALSE(fs::exists(f.files));
  // A copy that fails: no record; the copies before it stay.
  std::string task = f.task("T");
  std::string missing = (f.dir.path() / "src" / "missing.txt").string();
  auto r = attach::add(f.store, f.files, task, {src, missing});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "copying " + missing + ": No such file or directory");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(f.last_label(), "Capture");
  EXPECT_EQ(std::distance(fs::directory_iterator(f.files), fs::directory_iterator()), 2);
  // A named pipe is refused at once, never waited on.
  std::string fifo = (f.dir.path() / "src" / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = attach::add(f.store, f.files, task, {fifo});
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().full(), "copying " + fifo + ": not a regular file");
  // A files folder that cannot be made.
  kiv_test::write_file(f.dir.path() / "blocker", "");
  auto blocked = attach::add(f.store, (f.dir.path() / "blocker").string(), task, {src});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().top().rfind("creating " + (f.dir.path() / "blocker").string() + "/", 0),
            0u)
      << blocked.error().full();
}

TEST(Attach, NamesFromSourcePaths) {
  Fixture f;
  std::string task = f.task("T");
  fs::create_directories(f.dir.path() / "src" / "d");
  kiv_test::write_file(f.dir.path() / "src" / "d" / "n.txt", "n");
  struct Case {
    std::string source;
    const char* name;
  } cases[] = {
      {(f.dir.path() / "src" / "d" / "n.txt").string(), "n.txt"},
      {(f.dir.path() / "src" / "d" / "." / "n.txt").string(), "n.txt"},
      {(f.dir.path() / "src").string() + "//d/n.txt", "n.txt"},
  };
  for (const auto& c : cases) {
    auto ids = attach::add(f.store, f.files, task, {c.source});
    ASSERT_TRUE(ids.has_value()) << c.source << ": " << ids.error().full();
    auto list = attach::list(f.store, task);
    bool found = false;
    for (const auto& a : *list) found = found || (a.id == (*ids)[0] && a.name == c.name);
    EXPECT_TRUE(found) << c.source;
  }
  // A path ending in ".." has no file name: "file"; here it is a folder, so
  // the copy fails, naming the source.
  std::string up = (f.dir.path() / "src" / "d" / "..").string();
  auto r = attach::add(f.store, f.files, task, {up});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "copying " + up + ": Is a directory");
}

TEST(Attach, HostileNamesAreSavedUnderSafeNames) {
  Fixture f;
  std::string task = f.task("T");
  struct Case {
    std::string name;
    std::string safe;
  } cases[] = {
      {"C:report.txt", "C_report.txt"},
      {"a\\b.txt", "a_b.txt"},
      {std::string("tab\there\x01.txt"), "tab_here_.txt"},
      {"del\x7f.txt", "del_.txt"},
      {"c1\xc2\x85.txt", "c1_.txt"},
      {"ünï.txt", "ünï.txt"},
  };
  for (const auto& c : cases) {
    std::string src = f.source(c.name, "data of " + c.safe);
    auto ids = attach::add(f.store, f.files, task, {src});
    ASSERT_TRUE(ids.has_value()) << c.safe;
    std::string stored = f.stored_path((*ids)[0]);
    EXPECT_EQ(stored.substr(37), c.safe);
    auto list = attach::list(f.store, task);
    bool shown = false;
    for (const auto& a : *list) shown = shown || (a.id == (*ids)[0] && a.name == c.name);
    EXPECT_TRUE(shown) << c.safe;  // the original text is kept for display
    auto p = attach::path(f.store, f.files, (*ids)[0]);
    ASSERT_TRUE(p.has_value()) << c.safe << ": " << p.error().full();
    EXPECT_EQ(kiv_test::read_file(*p), "data of " + c.safe);
  }
}

TEST(Attach, PathChecksEveryPieceOfTheStoredPath) {
  Fixture f;
  std::string task = f.task("T");
  auto ids = attach::add(f.store, f.files, task, {f.source("x.txt", "x")});
  ASSERT_TRUE(ids.has_value());
  const std::string id = (*ids)[0];
  struct Case {
    const char* stored;
    const char* joined;  // nullptr: refused
  } cases[] = {
      {"../x", nullptr},       {"../../notes.txt", nullptr}, {"/etc/x", nullptr},
      {"/etc/hosts", nullptr}, {"a//b", nullptr},            {"C:x", nullptr},
      {"a/./b", nullptr},      {"a/", nullptr},              {"", nullptr},
      {"a/..", nullptr},       {"a\\..\\..\\b", nullptr},    {"\\\\srv\\x", nullptr},
      {"a\\b", "a/b"},         {"u/x.txt", "u/x.txt"},       {"a b/c.d", "a b/c.d"},
  };
  for (const auto& c : cases) {
    auto st = f.store.conn().prepare("UPDATE attachments SET path = ?1 WHERE id = ?2");
    st->bind(1, c.stored).bind(2, id);
    ASSERT_TRUE(st->run().has_value());
    auto p = attach::path(f.store, f.files, id);
    if (c.joined) {
      ASSERT_TRUE(p.has_value()) << c.stored;
      EXPECT_EQ(*p, (fs::path(f.files) / c.joined).string()) << c.stored;
    } else {
      ASSERT_FALSE(p.has_value()) << c.stored;
      EXPECT_EQ(p.error().full(), "bad file path from sync") << c.stored;
    }
  }
  auto unknown = attach::path(f.store, f.files, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().full(), "Query returned no rows");
}

TEST(Attach, RemoveKeepsTheFileAndUndoBringsItBack) {
  Fixture f;
  std::string task = f.task("T");
  std::string long_name = std::string(45, 'n') + ".txt";
  auto ids = attach::add(f.store, f.files, task, {f.source(long_name, "keep me")});
  ASSERT_TRUE(ids.has_value());
  std::string id = (*ids)[0];
  auto before = attach::path(f.store, f.files, id);
  ASSERT_TRUE(before.has_value());

  ASSERT_TRUE(attach::remove(f.store, id).has_value());
  EXPECT_EQ(f.last_label(), "Remove \"" + std::string(40, 'n') + "...\"");
  EXPECT_TRUE(attach::list(f.store, task)->empty());
  EXPECT_TRUE(fs::exists(*before));
  // A removed attachment still resolves.
  EXPECT_EQ(attach::path(f.store, f.files, id).value_or(""), *before);
  // Removing again records nothing.
  int64_t txns = f.count("SELECT COUNT(*) FROM txns");
  ASSERT_TRUE(attach::remove(f.store, id).has_value());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM txns"), txns);

  auto undone = f.store.undo();
  ASSERT_TRUE(undone.has_value());
  EXPECT_EQ(**undone, "Remove \"" + std::string(40, 'n') + "...\"");
  auto list = attach::list(f.store, task);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, id);
  EXPECT_EQ(attach::path(f.store, f.files, id).value_or(""), *before);
  EXPECT_EQ(kiv_test::read_file(*before), "keep me");

  auto unknown = attach::remove(f.store, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().full(), "Query returned no rows");
}

TEST(Attach, BackupMirrorsEveryCopyOnce) {
  Fixture f;
  fs::path dest = f.dir.path() / "backups" / "files";
  // No files folder yet: nothing to do.
  auto none = attach::backup(f.files, dest.string());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);

  std::string task = f.task("T");
  auto ids = attach::add(f.store, f.files, task,
                         {f.source("one.txt", "1"), f.source("two.txt", "22")});
  ASSERT_TRUE(ids.has_value());
  // Odd entries: a plain file in the files folder (ignored), a sub-folder
  // inside an attachment folder (walked into), a link (passed over).
  std::string first = f.stored_path((*ids)[0]).substr(0, 36);
  kiv_test::write_file(fs::path(f.files) / "stray.txt", "s");
  fs::create_directories(fs::path(f.files) / first / "sub" / "deeper");
  kiv_test::write_file(fs::path(f.files) / first / "sub" / "deeper" / "nested.txt", "n");
  fs::create_symlink("/etc/passwd", fs::path(f.files) / first / "link");
  // A folder sorting after the odd one still gets mirrored.
  fs::create_directories(fs::path(f.files) / "zzzz");
  kiv_test::write_file(fs::path(f.files) / "zzzz" / "late.txt", "late");

  auto n = attach::backup(f.files, dest.string());
  ASSERT_TRUE(n.has_value()) << n.error().full();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(kiv_test::read_file(dest / f.stored_path((*ids)[0])), "1");
  EXPECT_EQ(kiv_test::read_file(dest / f.stored_path((*ids)[1])), "22");
  EXPECT_EQ(kiv_test::read_file(dest / first / "sub" / "deeper" / "nested.txt"), "n");
  EXPECT_EQ(kiv_test::read_file(dest / "zzzz" / "late.txt"), "late");
  EXPECT_FALSE(fs::exists(dest / "stray.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / first / "link")));
  EXPECT_EQ(mode_of(dest / first), 0700u);
  EXPECT_EQ(mode_of(dest), 0700u);
  EXPECT_EQ(mode_of(dest / f.stored_path((*ids)[0])), 0600u);

  // Again: nothing new. Existing copies are neither compared nor replaced.
  kiv_test::write_file(dest / f.stored_path((*ids)[1]), "changed");
  auto again = attach::backup(f.files, dest.string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(kiv_test::read_file(dest / f.stored_path((*ids)[1])), "changed");

  // A new attachment is the only one copied next time.
  ASSERT_TRUE(attach::add(f.store, f.files, task, {f.source("three.txt", "333")}).has_value());
  EXPECT_EQ(attach::backup(f.files, dest.string()).value_or(99), 1u);
}

TEST(Attach, BackupFailureEndsTheWalkWithTheSystemMessage) {
  Fixture f;
  std::string task = f.task("T");
  ASSERT_TRUE(attach::add(f.store, f.files, task, {f.source("one.txt", "1")}).has_value());
  fs::path blocker = f.dir.path() / "blocker";
  kiv_test::write_file(blocker, "");
  auto r = attach::backup(f.files, (blocker / "files").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "Not a directory");
}
