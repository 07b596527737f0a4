// Attached files: copying in, listing, locating with the stored path
// checked, removing with undo, and mirroring into a backup folder.
#include "core/files/attach.hpp"
#include "core/base/clock.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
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
  // A copy that fails: no record, and the copies and folders this call made
  // are gone again; what was in the files folder before stays.
  std::string task = f.task("T");
  fs::create_directories(fs::path(f.files) / "other");
  kiv_test::write_file(fs::path(f.files) / "other" / "keep.txt", "kept");
  std::string missing = (f.dir.path() / "src" / "missing.txt").string();
  auto r = attach::add(f.store, f.files, task, {src, missing});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "copying " + missing + ": No such file or directory");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(f.last_label(), "Capture");
  EXPECT_EQ(kiv_test::names_in(f.files), std::set<std::string>{"other"});
  EXPECT_EQ(kiv_test::read_file(fs::path(f.files) / "other" / "keep.txt"), "kept");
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
  // inside an attachment folder (not walked into: the walk is two levels
  // deep), a link (passed over).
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
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(kiv_test::read_file(dest / f.stored_path((*ids)[0])), "1");
  EXPECT_EQ(kiv_test::read_file(dest / f.stored_path((*ids)[1])), "22");
  EXPECT_EQ(kiv_test::read_file(dest / "zzzz" / "late.txt"), "late");
  EXPECT_FALSE(fs::exists(dest / first / "sub"));
  EXPECT_FALSE(fs::exists(dest / "stray.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / first / "link")));
  EXPECT_EQ(mode_of(dest / first), 0700u);
  EXPECT_EQ(mode_of(dest), 0700u);
  EXPECT_EQ(mode_of(dest / f.stored_path((*ids)[0])), 0600u);

  // Again: nothing new. A copy of the original's size is neither compared
  // nor replaced.
  kiv_test::write_file(dest / f.stored_path((*ids)[1]), "ch");
  auto again = attach::backup(f.files, dest.string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(kiv_test::read_file(dest / f.stored_path((*ids)[1])), "ch");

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

// ---------------------------------------------------------------------------
// Mirroring that stops midway: a backup disk that fills up, a process killed
// during a copy, a backup folder inside the files folder.

namespace {

// The regular files below `root`, by their path relative to it, with their
// bytes.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out[fs::relative(e.path(), root).string()] = kiv_test::read_file(e.path());
  return out;
}

// `n` bytes that differ from every cut-off part of themselves in length.
std::string bytes_of(size_t n, unsigned char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + seed) % 251);
  return out;
}

// A place where a copy stops midway until room() is made.
class Cramped {
 public:
  virtual ~Cramped() = default;
  virtual void room() = 0;
};

// A tmpfs of a given size mounted at a folder in a mount namespace of this
// process alone, so that it goes away with the process whatever happens.
class SmallDisk : public Cramped {
 public:
  // Fails with the reason where this process may not mount.
  static std::unique_ptr<SmallDisk> mount(const fs::path& at, size_t bytes, std::string& why) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                ("size=" + std::to_string(bytes)).c_str()) != 0) {
      why = std::strerror(errno);
      return nullptr;
    }
    return std::unique_ptr<SmallDisk>(new SmallDisk(at));
  }
  ~SmallDisk() override { ::umount2(at_.c_str(), MNT_DETACH); }
  void room() override {
    constexpr const char* kRoomy = "size=67108864";
    ASSERT_EQ(::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, kRoomy), 0)
        << std::strerror(errno);
  }

 private:
  explicit SmallDisk(fs::path at) : at_(std::move(at)) {}
  fs::path at_;
};

// A limit on the size of every file this process writes; a write past it
// fails with "File too large" (the signal that would end the process is
// ignored meanwhile).
class FileSizeLimit : public Cramped {
 public:
  explicit FileSizeLimit(size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0) << std::strerror(errno);
  }
  ~FileSizeLimit() override { room(); }
  void room() override {
    if (lifted_) return;
    lifted_ = true;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_), 0) << std::strerror(errno);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool lifted_ = false;
};

enum class Stop { full_disk, file_size_limit };

void PrintTo(Stop stop, std::ostream* out) {
  *out << (stop == Stop::full_disk ? "a full disk" : "a file size limit");
}

class AttachMirrorStopsMidway : public ::testing::TestWithParam<Stop> {};

}  // namespace

// Two attachments of 1.5 MB mirrored onto 1 MB: the pass fails and leaves
// no part of a file under a final name; the next pass, with room, makes
// every mirrored file equal its original.
TEST_P(AttachMirrorStopsMidway, TheNextPassWithRoomMirrorsEveryFileWhole) {
  constexpr size_t kAttachment = 1'500'000;
  constexpr size_t kRoom = 1 << 20;
  Fixture f;
  std::string task = f.task("T");
  ASSERT_TRUE(attach::add(f.store, f.files, task,
                          {f.source("lease.pdf", bytes_of(kAttachment, 1)),
                           f.source("deed.pdf", bytes_of(kAttachment, 2))})
                  .has_value());
  const auto originals = files_below(f.files);
  ASSERT_EQ(originals.size(), 2u);

  fs::path disk = f.dir.path() / "disk";
  fs::create_directory(disk);
  std::unique_ptr<Cramped> cramped;
  if (GetParam() == Stop::full_disk) {
    std::string why;
    cramped = SmallDisk::mount(disk, kRoom, why);
    if (!cramped) GTEST_SKIP() << "no small disk can be mounted here (" << why << ")";
  } else {
    cramped = std::make_unique<FileSizeLimit>(kRoom);
  }
  const fs::path dest = disk / "backups" / "files";

  auto stopped = attach::backup(f.files, dest.string());
  EXPECT_FALSE(stopped.has_value());
  for (const auto& [rel, bytes] : files_below(dest)) {
    auto original = originals.find(rel);
    ASSERT_NE(original, originals.end()) << rel << " is no attachment";
    EXPECT_TRUE(bytes == original->second) << rel << " holds " << bytes.size() << " bytes";
  }

  cramped->room();
  auto whole = attach::backup(f.files, dest.string());
  ASSERT_TRUE(whole.has_value()) << whole.error().full();
  EXPECT_TRUE(files_below(dest) == originals);
  EXPECT_EQ(attach::backup(f.files, dest.string()).value_or(99), 0u);
}

INSTANTIATE_TEST_SUITE_P(Writers, AttachMirrorStopsMidway,
                         ::testing::Values(Stop::full_disk, Stop::file_size_limit),
                         [](const auto& info) {
                           return info.param == Stop::full_disk ? "FullDisk" : "FileSizeLimit";
                         });

// What an interrupted pass or an older build left in the mirror: a copy cut
// off under its final name is copied again, a temporary copy is removed,
// and an attachment whose name looks like a temporary copy is mirrored and
// kept.
TEST(Attach, BackupRepairsWhatAnEarlierPassLeft) {
  Fixture f;
  std::string task = f.task("T");
  const std::string odd_name = ".kiv-00000000-0000-4000-8000-000000000000.partial";
  auto ids = attach::add(f.store, f.files, task,
                         {f.source("lease.pdf", "the whole lease"), f.source(odd_name, "odd")});
  ASSERT_TRUE(ids.has_value());
  const auto originals = files_below(f.files);
  const fs::path dest = f.dir.path() / "backups" / "files";
  const fs::path lease = dest / f.stored_path((*ids)[0]);
  const fs::path odd = dest / f.stored_path((*ids)[1]);
  fs::create_directories(lease.parent_path());
  fs::create_directories(odd.parent_path());
  kiv_test::write_file(lease, "the whole");
  const std::string leftover = ".kiv-11111111-2222-4333-8444-555555555555.partial";
  kiv_test::write_file(lease.parent_path() / leftover, "the wh");
  kiv_test::write_file(odd.parent_path() / leftover, "o");

  auto n = attach::backup(f.files, dest.string());
  ASSERT_TRUE(n.has_value()) << n.error().full();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(files_below(dest) == originals);
  EXPECT_EQ(kiv_test::read_file(odd), "odd");
}

// A backup folder in the files folder, or the files folder itself as the
// backup folder: its mirror and backups are not mirrored again, so nothing
// nests deeper pass after pass.
TEST(Attach, BackupIntoTheFilesFolderDoesNotNest) {
  for (const std::string& folder : {std::string("backups"), std::string()}) {
    SCOPED_TRACE("backup folder: files/" + folder);
    Fixture f;
    std::string task = f.task("T");
    auto ids = attach::add(f.store, f.files, task, {f.source("a.txt", "a")});
    ASSERT_TRUE(ids.has_value());
    const fs::path backup_folder = fs::path(f.files) / folder;
    fs::create_directories(backup_folder);
    kiv_test::write_file(backup_folder / "kiv-backup-2026-01-01.db", "db");
    const fs::path dest = backup_folder / "files";
    for (int pass = 0; pass < 3; ++pass)
      ASSERT_TRUE(attach::backup(f.files, dest.string()).has_value());
    const std::map<std::string, std::string> mirrored = {{f.stored_path((*ids)[0]), "a"}};
    EXPECT_TRUE(files_below(dest) == mirrored);
  }
}
