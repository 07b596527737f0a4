/*
 * Runs the attachment commands through the desktop command layer and checks each outcome in the
 * answers, the database rows, the copies under the files folder and the undo text. The fixture
 * points TMPDIR into the test's own directory and replaces the launcher with a recorder, so
 * leftover temporary folders can be counted and opened targets seen without starting a program.
 * Tests usually add a task, attach something, and turn the returned id into a path to read the
 * copy back. The final test uses no fixture and calls the launch functions directly.
 */
#include "desktop/commands/attachments.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/launch.hpp"
#include "tests/support/desktop_app.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kiv_core::Json;
using kiv_desktop_lib::Answer;

namespace {

// TMPDIR and the launcher belong to the whole process, so whatever SetUp changes TearDown must put
// back, or later tests would inherit it.
class Attachments : public kiv_test::DesktopApp {
 protected:
  void SetUp() override {
    DesktopApp::SetUp();
    fs::create_directory(dir.file("tmp"));
    // The value is copied because setenv may invalidate the pointer from getenv. nullopt keeps
    // "not set" apart from "set but empty", and TearDown restores the two differently.
    old_tmpdir = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", dir.file("tmp").c_str(), 1);
    kiv_desktop_lib::set_launcher([this](const std::string& target) -> kiv_core::Status {
      opened.push_back(target);
      return {};
    });
  }
  void TearDown() override {
    // The recorder captures this fixture, so it has to be taken out before the fixture is
    // destroyed.
    kiv_desktop_lib::set_launcher(nullptr);
    if (old_tmpdir) {
      setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    DesktopApp::TearDown();
  }

  std::string source(const std::string& name, const std::string& bytes) {
    kiv_test::write_file(dir.file(name), bytes);
    return dir.file(name);
  }
  // Counts direct entries of any kind. A folder that was never made counts as empty, since
  // directory_iterator would throw on it.
  size_t folders_in(const std::string& d) {
    if (!fs::exists(d)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  // A failed lookup is recorded without stopping the test, and the empty string lets the caller go
  // on without reading a value that is not there.
  std::string path_of(const std::string& id) {
    auto p = kiv_desktop_lib::attachment_path(*app, kiv_desktop_lib::FilesDir{files}, id);
    EXPECT_TRUE(p);
    return p.value_or("");
  }

  std::optional<std::string> old_tmpdir;
  std::vector<std::string> opened;
};

TEST_F(Attachments, AddAttachmentsCopiesInOrder) {
  std::string task = add_task("Report");
  Json ids = json("add_attachments",
                  {{"taskId", task}, {"paths", {source("a.txt", "aaa"), source("b.pdf", "bb")}}});
  ASSERT_EQ(ids.size(), 2u);
  Json detail = json("task", {{"id", task}});
  ASSERT_EQ(detail["attachments"].size(), 2u);
  EXPECT_EQ(kiv_test::read_file(path_of(ids[0])), "aaa");
  EXPECT_EQ(kiv_test::read_file(path_of(ids[1])), "bb");
  // The two files were attached by one command, so a single undo covers both.
  EXPECT_EQ(json("undo"), "Attach 2 files to \"Report\"");
  EXPECT_EQ(wake->pending(), 2u);

  // With no paths the answer is an empty list even for an unknown task; the same kind of id with
  // one path is an error in FailedAttemptsLeaveNoOrphanCopies.
  EXPECT_EQ(json("add_attachments", {{"taskId", "no-such-task"}, {"paths", Json::array()}}),
            Json::array());
}

TEST_F(Attachments, OnlyRegularFilesAreTaken) {
  std::string task = add_task("T");
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.file("folder"));
  fs::create_symlink(source("real.txt", "r"), dir.file("link.txt"));
  // These must be refused by their type, not by trying to read them: a pipe without a writer would
  // block and /dev/zero never ends.
  for (const std::string& bad : {fifo, std::string("/dev/zero"), dir.file("folder")}) {
    // The good file comes first in the list, so a copy of it made before the bad path is reached
    // would show up in the counts below.
    EXPECT_EQ(call("add_attachments", {{"taskId", task}, {"paths", {source("ok.txt", "x"), bad}}}),
              Answer::error(bad + " is not a regular file"));
  }
  EXPECT_EQ(folders_in(files), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  // A link to a regular file is followed.
  Json ids = json("add_attachments", {{"taskId", task}, {"paths", {dir.file("link.txt")}}});
  EXPECT_EQ(kiv_test::read_file(path_of(ids[0])), "r");
}

TEST_F(Attachments, FailedAttemptsLeaveNoOrphanCopies) {
  std::string task = add_task("T");
  EXPECT_EQ(call("add_attachments", {{"taskId", "nope"}, {"paths", {source("a.txt", "a")}}}),
            Answer::error("Query returned no rows"));
  // Here the task is fine and the second path fails, so anything already copied for a.txt has to
  // be removed again.
  Answer a = call("add_attachments",
                  {{"taskId", task}, {"paths", {source("a.txt", "a"), dir.file("missing.txt")}}});
  EXPECT_EQ(a, Answer::error("copying " + dir.file("missing.txt")));
  EXPECT_EQ(folders_in(files), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
}

TEST_F(Attachments, BusyRetryKeepsOnlyTheSucceedingCopy) {
  std::string task = add_task("T");
  // The lock outlasts the start of the command, so the attach meets a busy database. Copies made
  // by attempts that failed must not add to the one folder expected below.
  auto holder = hold_write_lock(1000ms);
  Json ids = json("add_attachments", {{"taskId", task}, {"paths", {source("a.txt", "a")}}});
  holder->join();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(folders_in(files), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 1);
  EXPECT_NE(kiv_test::read_file(dir.file("slow.log")).find("command at line"), std::string::npos);
}

// Two attaches to one task at once, from two windows of the command layer
// on one database: the first has copied its file and waits for the write
// lock while the second copies a receipt; then the first fails. The receipt
// keeps its file, and the failed attach leaves nothing of its own behind.
TEST_F(Attachments, AFailedAttachKeepsTheFileOfAnotherAttach) {
  std::string task = add_task("T");
  auto second_store = kiv_core::store::Store::open(dir.file("kiv.db"));
  ASSERT_TRUE(second_store) << second_store.error().full();
  kiv_desktop_lib::AppState window(std::move(*second_store));
  // The zero budget is there so that the first attach reports its busy error once the gate lets it
  // go, instead of starting another attempt.
  kiv_desktop_lib::set_retry_rule({.pause = 250ms, .budget = 0s});

  // The first attach's connection, once it finds the database locked,
  // waits for the word to give up and then fails with "database is locked".
  struct Gate {
    // Guards both flags. The one condition variable serves both directions: the handler announces
    // waiting, and the test answers with give_up.
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false;
    bool give_up = false;
  } gate;
  // A busy handler belongs to one connection, so only the first attach is steered by the gate; the
  // second uses the fixture's own connection.
  sqlite3_busy_handler(
      window.store.conn().handle(),
      [](void* p, int) {
        auto* g = static_cast<Gate*>(p);
        std::unique_lock lock(g->m);
        g->waiting = true;
        g->cv.notify_all();
        // The time limit matters when an assertion ends the test early: the future from std::async
        // blocks in its destructor until the first attach returns.
        g->cv.wait_for(lock, 10s, [&] { return g->give_up; });
        // Zero tells SQLite to stop trying and report the database as busy; any other value would
        // make it try the lock again.
        return 0;
      },
      &gate);
  auto locker = kiv_core::sql::Connection::open(dir.file("kiv.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(locker);
  // Takes the write lock at once without writing anything, so neither attach can commit its row
  // until the ROLLBACK below.
  ASSERT_TRUE(locker->exec("BEGIN IMMEDIATE"));

  auto first = std::async(std::launch::async, [&] {
    return kiv_desktop_lib::add_attachments(window, kiv_desktop_lib::FilesDir{files}, task,
                                            {source("contract.pdf", "contract")});
  });
  {
    std::unique_lock lock(gate.m);
    // The predicate also covers a handler that set waiting before this thread began to wait.
    ASSERT_TRUE(gate.cv.wait_for(lock, 10s, [&] { return gate.waiting; }));
  }
  auto second = std::async(std::launch::async, [&] {
    return call("add_attachments",
                {{"taskId", task}, {"paths", {source("receipt.txt", "receipt")}}});
  });
  // Compares the content and not just the name, so a copy still being written does not count.
  auto receipt_copied = [&] {
    for (const auto& folder : fs::directory_iterator(files))
      if (kiv_test::read_file(folder.path() / "receipt.txt") == "receipt") return true;
    return false;
  };
  // The receipt is now on disk while its row cannot be committed yet. That is the moment when a
  // cleanup going by rows alone would take it for an orphan.
  ASSERT_TRUE(kiv_test::eventually(receipt_copied));
  {
    std::lock_guard lock(gate.m);
    gate.give_up = true;
  }
  gate.cv.notify_all();
  // Collected while the lock is still held, so the first attach has finished its cleanup before
  // the second can commit.
  auto failed = first.get();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("database is locked"), std::string::npos) << failed.error();
  ASSERT_TRUE(locker->exec("ROLLBACK"));

  Answer added = second.get();
  ASSERT_EQ(added.kind, Answer::Kind::json) << added.body;
  Json ids = Json::parse(added.body);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(kiv_test::read_file(path_of(ids[0])), "receipt");
  EXPECT_EQ(folders_in(files), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 1);
}

TEST_F(Attachments, AddAttachmentBytesNamesAndCleansUp) {
  std::string task = add_task("T");
  // Only the last part of the name is stored, so "a/b/c.txt" gives "c.txt" and "photos/" gives
  // "photos". Names with nothing usable left, such as "/" or "..", become "file". A backslash is
  // an ordinary character.
  struct Case {
    std::string name, stored;
  } cases[] = {{"../../x.txt", "x.txt"}, {"", "file"},          {".", "file"},
               {"..", "file"},           {"photos/", "photos"}, {"a/b/c.txt", "c.txt"},
               {"/", "file"},            {"a\\b.txt", "a\\b.txt"}};
  for (const auto& c : cases) {
    Json ids = json("add_attachment_bytes", {{"taskId", task}, {"name", c.name}, {"bytes", {1, 0, 255}}});
    ASSERT_EQ(ids.size(), 1u) << c.name;
    // Taken only after the command has returned and released at the end of each round, because the
    // command needs the same mutex.
    std::lock_guard lock(app->mutex);
    auto st = app->store.conn().prepare("SELECT name, size FROM attachments WHERE id = ?1");
    st->bind(1, ids[0].get<std::string>());
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->text(0), c.stored) << c.name;
    EXPECT_EQ(st->int64(1), 3);
  }
  Json empty = json("add_attachment_bytes", {{"taskId", task}, {"name", "e"}, {"bytes", Json::array()}});
  EXPECT_EQ(kiv_test::read_file(path_of(empty[0])), "");
  EXPECT_EQ(call("add_attachment_bytes", {{"taskId", "nope"}, {"name", "x"}, {"bytes", {1}}}),
            Answer::error("Query returned no rows"));
  // 256 is one more than a byte can hold; it is refused by an error that names the value, not
  // wrapped to 0.
  EXPECT_EQ(call("add_attachment_bytes", {{"taskId", task}, {"name", "x"}, {"bytes", {1, 256}}}),
            Answer::error("invalid args `bytes` for command `add_attachment_bytes`: invalid value: "
                          "integer `256`, expected u8"));
  EXPECT_EQ(folders_in(dir.file("tmp")), 0u);  // every temporary folder is gone
}

TEST_F(Attachments, TheTemporaryFolderIsPrivate) {
  // Watch the temporary folder while the body runs: hold the store so the
  // command waits inside its call with the folder made.
  std::string task = add_task("T");
  std::unique_lock lock(app->mutex);
  std::promise<Answer> done;
  std::thread caller([&] {
    done.set_value(call("add_attachment_bytes", {{"taskId", task}, {"name", "n"}, {"bytes", {1}}}));
  });
  std::string made;
  // Polls for up to 500 rounds of 5 ms, about 2.5 seconds, until the command has made its folder.
  for (int i = 0; i < 500 && made.empty(); ++i) {
    for (auto& e : fs::directory_iterator(dir.file("tmp"))) made = e.path().string();
    if (made.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(made.empty());
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(fs::path(made).filename().string().rfind("kiv-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Must come before the join, since the command cannot finish while this thread holds the store.
  lock.unlock();
  caller.join();
  EXPECT_TRUE(done.get_future().get().ok());
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(Attachments, RemoveKeepsTheFileForUndoAndData) {
  std::string task = add_task("T");
  Json ids = json("add_attachments", {{"taskId", task}, {"paths", {source("keep.txt", "kept")}}});
  std::string id = ids[0];
  // Removing takes the attachment off the task, but its id still resolves and its copy stays,
  // which is what lets undo bring it back whole.
  EXPECT_EQ(call("remove_attachment", {{"id", id}}), Answer::null());
  EXPECT_EQ(json("task", {{"id", task}})["attachments"], Json::array());
  EXPECT_EQ(call("attachment_data", {{"id", id}}), Answer::bytes("kept"));
  EXPECT_EQ(call("open_attachment", {{"id", id}}), Answer::null());
  EXPECT_EQ(json("undo"), "Remove \"keep.txt\"");
  EXPECT_EQ(json("task", {{"id", task}})["attachments"].size(), 1u);
  for (const char* name : {"remove_attachment", "open_attachment", "attachment_data"})
    EXPECT_EQ(call(name, {{"id", "nope"}}), Answer::error("Query returned no rows")) << name;
}

TEST_F(Attachments, OpenAndDataOfAMissingOrOddCopy) {
  std::string task = add_task("T");
  // The length is given because the first byte is zero and would otherwise end the string: three
  // escaped bytes and the five of " zero" make 8.
  std::string bytes("\x00\x01\xff zero", 8);
  Json ids = json("add_attachments", {{"taskId", task}, {"paths", {source("bin.dat", bytes)}}});
  std::string id = ids[0];
  std::string path = path_of(id);
  EXPECT_EQ(call("attachment_data", {{"id", id}}), Answer::bytes(bytes));

  // Sets the execute bits that open_attachment has to clear; the mask 0111 below covers owner,
  // group and others.
  chmod(path.c_str(), 0755);
  EXPECT_EQ(call("open_attachment", {{"id", id}}), Answer::null());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // never opened as a program

  fs::remove(path);
  EXPECT_EQ(call("open_attachment", {{"id", id}}),
            Answer::error("The file is missing: " + path));
  EXPECT_EQ(call("attachment_data", {{"id", id}}),
            Answer::error("The file is missing: " + path + " (No such file or directory)"));
  EXPECT_EQ(opened.size(), 1u);  // nothing started for the missing copy

  // Something exists at the path again, but it is a pipe. Both commands must notice that before
  // reading, as no writer will ever come.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(call("open_attachment", {{"id", id}}), Answer::error(path + " is not a regular file"));
  EXPECT_EQ(call("attachment_data", {{"id", id}}),
            Answer::error("The file is missing: " + path + " (not a regular file)"));
}

TEST_F(Attachments, StoredPathsFromElsewhereAreChecked) {
  std::string task = add_task("T");
  // The path arrives as row data, not chosen by an attach command, and its ".." steps lead out of
  // the files folder.
  std::string id = act("Attach", kiv_core::store::Entity::attachment,
                       {{"task_id", task}, {"name", "x"}, {"path", "../../etc/passwd"}});
  EXPECT_EQ(call("attachment_data", {{"id", id}}), Answer::error("bad file path from sync"));
  EXPECT_EQ(call("open_attachment", {{"id", id}}), Answer::error("bad file path from sync"));
  EXPECT_TRUE(opened.empty());
}

TEST(Launch, WebAddressesOnlyAndTheSystemErrorWhenNothingStarts) {
  std::vector<std::string> seen;
  kiv_desktop_lib::set_launcher([&](const std::string& t) -> kiv_core::Status {
    seen.push_back(t);
    return {};
  });
  EXPECT_TRUE(kiv_desktop_lib::open_url("https://login.example/authorize?x=1"));
  auto refused = kiv_desktop_lib::open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().top(), "not a web address: file:///etc/passwd");
  EXPECT_TRUE(kiv_desktop_lib::open_path("rel/x.txt"));
  // The refused address never reached the launcher, so the relative path is the second entry, made
  // absolute against the current folder.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (fs::current_path() / "rel/x.txt").string());
  kiv_desktop_lib::set_launcher(nullptr);

  // The real launcher, with nothing to start on the search path.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  kiv_test::TempDir empty;
  // An empty folder as the whole search path leaves no program to find. The old value returns
  // before the assertions, so a failure cannot leave the process without it.
  setenv("PATH", empty.path().c_str(), 1);
  auto r = kiv_desktop_lib::open_path("/tmp/x.txt");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().top(), "No such file or directory");
}

}  // namespace
