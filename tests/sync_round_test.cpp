// Sync rounds between real stores through the loopback test relay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <thread>

#include "core/files/attach.hpp"
#include "core/base/clock.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/support.hpp"

using kiv_core::Json;
using kiv_core::store::Entity;
using kiv_core::store::Store;
namespace ks = kiv_core::sync;
namespace fs = std::filesystem;

namespace {

// One device: its own database file, files folder and store lock.
struct Device {
  // Declared before the store and so destroyed after it: members go in reverse order, which closes
  // the database before the folder object that holds it is torn down.
  kiv_test::TempDir dir;
  // Held by pointer so a test can swap in a newly opened store on the same database file and so
  // play a restart.
  std::unique_ptr<Store> store;
  std::mutex mu;
  // Read through the callback made in shared(). A test sets it to make the next round see a broken
  // lock.
  bool poisoned = false;
  // Just a path: nothing here creates the folder, so a test can check that a refused or skipped
  // file left it missing.
  fs::path files;

  // Failures here and in the helpers below are thrown, because the ASSERT macros need a function
  // returning void and cannot stop a test from inside a constructor or a helper with a result.
  Device() {
    auto s = Store::open(dir.file("kiv.db"));
    if (!s) throw std::runtime_error(s.error().full());
    store = std::make_unique<Store>(std::move(*s));
    files = dir.path() / "files";
  }

  // Built anew for each round, so it picks up a store that was replaced in between. The callback
  // captures this, so the value must not outlive the device.
  ks::LockedStore shared() { return ks::LockedStore{mu, *store, [this] { return poisoned; }}; }

  // Returns the error to the caller, for tests that expect a failure. Passing false gives the
  // round no attachment folder at all, which is different from giving one that does not exist yet.
  kiv_core::Result<ks::SyncCounts> round(bool with_files = true) {
    return ks::run_with_files(shared(), with_files ? std::optional<fs::path>(files) : std::nullopt);
  }
  // For rounds that must succeed: an error becomes an exception with its full text, so a failure
  // in the setup cannot pass as a count of zero.
  ks::SyncCounts ok_round(bool with_files = true) {
    auto r = round(with_files);
    if (!r) throw std::runtime_error("round failed: " + r.error().full());
    return *r;
  }

  // One capture logs three field changes (created_at, title, deleted), and the counts in the tests
  // build on that. It does not take mu itself: the test that captures in the middle of a round
  // locks mu first, and locking a std::mutex twice on one thread is undefined.
  std::string capture(const std::string& title) {
    auto txn = store->begin("Capture");
    auto id = txn->create(Entity::task, {{"title", title}});
    if (!id) throw std::runtime_error(id.error().full());
    if (!txn->commit()) throw std::runtime_error("commit");
    return *id;
  }
  // One call is one transaction with one field change, so it adds one to the next push. The label
  // "Edit" is what undo() hands back later.
  void set(Entity kind, const std::string& id, const std::string& field, const Json& value) {
    auto txn = store->begin("Edit");
    auto r = txn->set(kind, id, field, value);
    if (!r) throw std::runtime_error(r.error().full());
    if (!txn->commit()) throw std::runtime_error("commit");
  }
  Json field(Entity kind, const std::string& id, const std::string& name) {
    auto r = kiv_core::store::read_field(store->conn(), kind, id, name);
    if (!r) throw std::runtime_error(r.error().full());
    return *r;
  }
  // The dereference unwraps the result of the read. The optional that remains tells an unset key
  // from a set one, so EXPECT_FALSE(meta(...)) means "not set" and an unset key compares unequal
  // to any text.
  std::optional<std::string> meta(const std::string& key) { return *store->meta(key); }

  // Attaches a file holding `bytes`, named `name`, to a task.
  std::string attach(const std::string& task, const std::string& name, const std::string& bytes) {
    // A new folder for each source lets the file keep its exact name, without clashing with the
    // database or with another source of the same name.
    fs::path source = dir.path() / ("source-" + kiv_core::store::new_id());
    fs::create_directories(source);
    kiv_test::write_file(source / name, bytes);
    auto ids = kiv_core::attach::add(*store, files.string(), task, {(source / name).string()});
    if (!ids) throw std::runtime_error(ids.error().full());
    // With the source gone, a later round can read the bytes only from the attachment's place
    // below files. Tests that delete or restore an attachment work on that place.
    fs::remove_all(source);
    return ids->at(0);
  }
  // The path is relative and is itself a synced field, so a test can join the value read on one
  // device to that device's own files folder.
  std::string attachment_path(const std::string& id) {
    return field(Entity::attachment, id, "path").get<std::string>();
  }
};

// Without a code, enable() makes a new one and returns it. That code is what ties further devices
// to the same account.
std::string enable_new(Device& d, const kiv_test::Relay& relay) {
  auto code = ks::enable(*d.store, relay.url(), std::nullopt);
  if (!code) throw std::runtime_error(code.error().full());
  return *code;
}

void join(Device& d, const std::string& url, const std::string& code) {
  // Takes the way a person would: the code is turned into invitation text and parsed back before
  // it is used, so a break in either direction fails every test that joins a device. Joining again
  // points the device at another relay.
  auto invite = ks::parse_invite(ks::invite_text(url, *ks::Key::from_code(code)));
  if (!invite) throw std::runtime_error(invite.error().full());
  auto r = ks::enable(*d.store, invite->url, invite->key.code());
  if (!r) throw std::runtime_error(r.error().full());
}

// A relay and two devices of one account: `a` made it, `b` joined by its
// invitation. Neither has synced yet.
struct Pair {
  kiv_test::Relay relay;
  Device a, b;
  // The order of members matters. This initializer uses a and relay, so both must be declared
  // above it, and the constructor body then needs the finished code. The tests also unpack the
  // four members by position, so a new or moved member breaks their bindings.
  std::string code = enable_new(a, relay);
  Pair() { join(b, relay.url(), code); }
};

// Pushes a sealed payload as another device would.
void push_as_peer(const kiv_test::Relay& relay, const std::string& code, const std::string& plain,
                  bool file) {
  // The device id differs from those of the devices under test, because a device passes over items
  // it sent itself. The key is the account's real one, so the payload opens normally and the
  // receiver gets as far as judging its content.
  auto client = ks::Client::make(relay.url(), *ks::Key::from_code(code), "feedf00d");
  auto sealed = ks::seal_json(*ks::Key::from_code(code), plain);
  // The flag decides the kind of the item, and with it whether the receiver reads the text as a
  // file or as a batch of changes. The text itself is not checked here.
  if (file) {
    auto r = client->push_file(*sealed);
    if (!r) throw std::runtime_error(r.error().full());
  } else {
    auto r = client->push_changes(*sealed);
    if (!r) throw std::runtime_error(r.error().full());
  }
}

// Changes and files are both pushed to the same path, so the path alone cannot tell them apart.
// With files set, only requests of kind "file" count.
int count_requests(const kiv_test::Relay& relay, const std::string& path, bool files = false) {
  int n = 0;
  for (const auto& r : relay.requests())
    if (r.path == path && (!files || r.kind == "file")) ++n;
  return n;
}

// Pins the clock for the length of a test.
struct FixedClock {
  // The pinned time is shared by all stores in the process. Tests that need devices with different
  // clocks set it again right before each edit.
  explicit FixedClock(int64_t ms) { kiv_core::clock::set_fixed_now_ms(ms); }
  void set(int64_t ms) { kiv_core::clock::set_fixed_now_ms(ms); }
  // Hands the real clock back even when a failed ASSERT leaves the test early, so a pinned time
  // does not leak into the next test.
  ~FixedClock() { kiv_core::clock::set_fixed_now_ms(std::nullopt); }
};

}  // namespace

TEST(SyncRound, CaptureOnOneDeviceAppearsOnTheOther) {
  Pair pair;
  auto& [relay, a, b, code] = pair;

  std::string id = a.capture("Buy milk");
  auto sent = a.ok_round();
  EXPECT_EQ(sent.pushed, 3u);  // created_at, title, deleted
  EXPECT_EQ(sent.pulled, 0u);
  EXPECT_EQ(sent.applied, 0u);
  EXPECT_FALSE(sent.files_full);
  EXPECT_TRUE(a.meta("sync_last"));
  EXPECT_EQ(a.meta("sync_after"), "1");  // its own item moves the cursor
  EXPECT_TRUE(a.store->unsynced()->first.empty());

  auto got = b.ok_round();
  EXPECT_EQ(got.pushed, 0u);
  // Pushed, pulled and applied count field changes, while the cursor counts relay items: one batch
  // of three changes gives pulled 3 and a cursor of 1.
  EXPECT_EQ(got.pulled, 3u);
  EXPECT_EQ(got.applied, 3u);
  EXPECT_EQ(b.field(Entity::task, id, "title"), "Buy milk");
  EXPECT_EQ(b.field(Entity::task, id, "deleted"), 0);
  EXPECT_EQ(b.meta("sync_after"), "1");
  EXPECT_TRUE(b.store->unsynced()->first.empty());  // applied changes are born synced

  // Nothing new anywhere: all zero, and sync_last is left alone.
  ASSERT_TRUE(b.store->set_meta("sync_last", std::string("marker")));
  auto idle = b.ok_round();
  EXPECT_EQ(idle.pushed + idle.pulled + idle.applied + idle.files, 0u);
  EXPECT_FALSE(idle.files_full);
  EXPECT_EQ(b.meta("sync_last"), "marker");

  // Every request carried the device's own id and the account of the key.
  for (const auto& r : relay.requests()) {
    EXPECT_EQ(r.account, ks::Key::from_code(code)->account());
    EXPECT_TRUE(r.device == a.store->device() || r.device == b.store->device());
  }
}

TEST(SyncRound, ConflictingEditsEndWithTheLaterClockEverywhere) {
  kiv_test::Relay relay;
  Device a, b, c;
  FixedClock clock(1'800'000'000'000);
  std::string code = enable_new(a, relay);
  join(b, relay.url(), code);
  join(c, relay.url(), code);
  std::string id = a.capture("Plan");
  a.ok_round();
  b.ok_round();
  c.ok_round();

  // The title is edited at +100 s on A and +200 s on B, the notes at +150 s on C. Only the two
  // title edits compete, and B's must win by its stamp.
  clock.set(1'800'000'100'000);
  a.set(Entity::task, id, "title", "Plan (A)");
  clock.set(1'800'000'200'000);
  b.set(Entity::task, id, "title", "Plan (B)");  // later
  clock.set(1'800'000'150'000);
  c.set(Entity::task, id, "notes", "from C");     // another field: no conflict

  // B goes first so that A's older title reaches the relay after the newer one. A merge that let
  // the last arrival win would end with "Plan (A)". The second rounds of B and A are there to
  // fetch C's notes.
  b.ok_round();
  a.ok_round();  // pushes the older edit, then takes B's
  c.ok_round();
  b.ok_round();
  a.ok_round();
  for (Device* d : {&a, &b, &c}) {
    EXPECT_EQ(d->field(Entity::task, id, "title"), "Plan (B)");
    EXPECT_EQ(d->field(Entity::task, id, "notes"), "from C");
  }
}

TEST(SyncRound, AnAssistantOnTheSameFileAndClocksAMinuteApartConverge) {
  Pair pair;
  auto& [relay, a, b, code] = pair;
  const int64_t now = 1'800'000'000'000;
  FixedClock clock(now);
  // The assistant server's own store on a's file, open from the start.
  Store assistant = std::move(*Store::open(a.dir.file("kiv.db")));
  auto rename = [&](Store& s, const std::string& id, const std::string& field,
                    const std::string& value) {
    auto txn = s.begin("Rename");
    // An ASSERT inside this lambda leaves the lambda only; the test itself goes on to the rounds
    // and checks that follow.
    ASSERT_TRUE(txn->set(Entity::task, id, field, value));
    ASSERT_TRUE(txn->commit());
  };
  std::string id = a.capture("Plan");
  a.ok_round();
  b.ok_round();

  // b's clock runs a minute fast; the renames interleave.
  struct Step {
    Store* store;
    int64_t at;
    const char* field;
    const char* value;
  } steps[] = {
      {b.store.get(), now + 60'000, "title", "B1"},
      {&assistant, now + 1'000, "title", "Assistant1"},
      {a.store.get(), now + 2'000, "notes", "A1"},
      {b.store.get(), now + 63'000, "notes", "B2"},
      {&assistant, now + 4'000, "notes", "Assistant2"},
      {b.store.get(), now + 65'000, "title", "B3"},
      {a.store.get(), now + 6'000, "title", "A3"},
  };
  // By wall time alone B1 (now + 60 s) would beat Assistant1 (now + 1 s), although the rename came
  // later. The expected values hold only if a new stamp goes above those already received in that
  // database, whatever the local clock says.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.value);
    clock.set(st.at);
    rename(*st.store, id, st.field, st.value);
    // b sends what it has, a takes that and sends its own, and b's second round takes a's.
    // Whichever device made the edit, both have it afterwards.
    b.ok_round();
    a.ok_round();
    b.ok_round();
    // The last change of each field wins on both devices.
    for (Device* d : {&a, &b}) EXPECT_EQ(d->field(Entity::task, id, st.field), st.value);
  }
}

TEST(SyncRound, UndoAfterSyncTravelsBack) {
  Pair pair;
  auto& [relay, a, b, code] = pair;
  std::string id = a.capture("Call Bob");
  a.ok_round();
  b.ok_round();

  b.set(Entity::task, id, "title", "Call Robert");
  b.ok_round();
  a.ok_round();
  EXPECT_EQ(a.field(Entity::task, id, "title"), "Call Robert");

  // The remote transaction on A is not undoable there; B undoes its own.
  auto undone = b.store->undo();
  ASSERT_TRUE(undone);
  ASSERT_TRUE(*undone);
  EXPECT_EQ(**undone, "Edit");
  EXPECT_EQ(b.field(Entity::task, id, "title"), "Call Bob");
  auto pushed = b.ok_round();
  // Undo is logged as a change of its own instead of erasing the synced one. That is why there is
  // one change to push, and why A accepts the old title as the newer value.
  EXPECT_EQ(pushed.pushed, 1u);
  auto pulled = a.ok_round();
  EXPECT_EQ(pulled.applied, 1u);
  EXPECT_EQ(a.field(Entity::task, id, "title"), "Call Bob");
}

TEST(SyncRound, AttachmentsArriveByteEqual) {
  Pair pair;
  auto& [relay, a, b, code] = pair;
  std::string task = a.capture("Report");
  std::string bytes;
  // 7919 is odd, so each run of 256 bytes holds every byte value once, zero included, and a
  // text-mode or zero-terminated copy would show. The wide type is needed: 299,999 * 7919 is
  // 2,375,692,081, more than a 32-bit int holds.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((static_cast<int64_t>(i) * 7919) % 256);
  std::string pdf = a.attach(task, "Report.pdf", bytes);
  std::string empty = a.attach(task, "empty.txt", "");

  auto up = a.ok_round();
  EXPECT_EQ(up.files, 2u);
  EXPECT_EQ(relay.file_count(), 2);
  EXPECT_EQ(a.meta("file_up:" + pdf), "1");
  EXPECT_EQ(a.meta("file_up:" + empty), "1");
  EXPECT_EQ(a.ok_round().files, 0u);  // sent once
  EXPECT_EQ(relay.file_count(), 2);

  // Under this mask a file created with default permissions would come out as 0644 and a folder as
  // 0755. The modes checked below must therefore come from the code that saves the file. The mask
  // belongs to the whole process, so it is put back right after the round.
  const mode_t umask_before = ::umask(022);
  auto down = b.ok_round();
  ::umask(umask_before);
  EXPECT_EQ(down.files, 2u);
  fs::path got = b.files / b.attachment_path(pdf);
  EXPECT_EQ(kiv_test::read_file(got), bytes);
  EXPECT_TRUE(fs::exists(b.files / b.attachment_path(empty)));
  EXPECT_EQ(fs::file_size(b.files / b.attachment_path(empty)), 0u);
  EXPECT_EQ(b.meta("file_up:" + pdf), "1");  // B will not send it back
  EXPECT_EQ(b.ok_round().files, 0u);
  EXPECT_EQ(relay.file_count(), 2);
  for (const auto& entry : fs::recursive_directory_iterator(b.files))
    EXPECT_NE(entry.path().extension(), ".partial");
  struct stat st {};
  ASSERT_EQ(::stat(got.c_str(), &st), 0);
  // The mask 07777 also covers the set-user, set-group and sticky bits, so the comparison fails if
  // one of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // private, never executable
  ASSERT_EQ(::stat(got.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(SyncRound, FileSizeLimitAndMissingFiles) {
  kiv_test::Relay relay;
  Device a;
  enable_new(a, relay);
  std::string task = a.capture("Big files");
  // The limit is inclusive: exactly kMaxFileBytes is sent, one byte more is not.
  std::string limit = a.attach(task, "limit.bin", std::string(ks::kMaxFileBytes, '\0'));
  std::string over = a.attach(task, "over.bin", std::string(ks::kMaxFileBytes + 1, '\0'));
  std::string gone = a.attach(task, "gone.txt", "soon missing");
  fs::remove(a.files / a.attachment_path(gone));

  auto r = a.ok_round();
  // Counts files that really went up. The oversized one gets its mark without being counted, and
  // the missing one gets neither.
  EXPECT_EQ(r.files, 1u);
  EXPECT_EQ(relay.file_count(), 1);
  EXPECT_EQ(a.meta("file_up:" + limit), "1");
  EXPECT_EQ(a.meta("file_up:" + over), "1");  // passed over for good
  EXPECT_FALSE(a.meta("file_up:" + gone));    // tried again later

  // The attachment's record still holds its path, so putting a file back at that place is enough
  // for the next round to send it.
  kiv_test::write_file(a.files / a.attachment_path(gone), "back");
  EXPECT_EQ(a.ok_round().files, 1u);
  EXPECT_EQ(a.meta("file_up:" + gone), "1");
}

TEST(SyncRound, PagingAndALateJoiner) {
  Pair pair;
  auto& [relay, a, b, code] = pair;
  relay.set_page_size(2);
  std::vector<std::string> ids;
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(a.capture("Task " + std::to_string(i)));
    if (i % 2 == 0) files.push_back(a.attach(ids.back(), "n" + std::to_string(i) + ".txt",
                                             "note " + std::to_string(i)));
    // A round after each task makes each capture a batch of its own. One round at the end would
    // send the changes together and leave fewer items to page through.
    a.ok_round();
  }
  EXPECT_EQ(relay.item_count(), 8);  // five change batches, three files

  relay.clear_requests();
  auto got = b.ok_round();
  EXPECT_EQ(got.applied, 33u);  // five tasks of three fields, three attachments of six
  EXPECT_EQ(got.files, 3u);
  // The round goes on until a page comes back empty, so a page that ends exactly at the last item
  // still costs one more request.
  EXPECT_EQ(count_requests(relay, "/v1/pull"), 5);  // four pages of two, then an empty one
  EXPECT_EQ(b.meta("sync_after"), "8");
  b.set(Entity::task, ids[0], "title", "Task 0 from B");
  b.ok_round();

  // A third device joins later with the code and gets everything.
  Device c;
  join(c, relay.url(), code);
  auto late = c.ok_round();
  EXPECT_EQ(late.files, 3u);
  EXPECT_EQ(c.field(Entity::task, ids[0], "title"), "Task 0 from B");
  for (size_t i = 1; i < ids.size(); ++i)
    EXPECT_EQ(c.field(Entity::task, ids[i], "title"), "Task " + std::to_string(i));
  // Only even-numbered tasks got a file, so files[i] belongs to task 2 * i: files[1] holds "note
  // 2".
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(kiv_test::read_file(c.files / c.attachment_path(files[i])),
              "note " + std::to_string(2 * i));
}

TEST(SyncRound, LargeSetsGoInBatchesOfTwentyThousand) {
  kiv_test::Relay relay;
  Device a;
  std::string code = enable_new(a, relay);
  {
    // 45,000 logged, unsent field changes, written straight into the log.
    auto st = a.store->conn().prepare(
        "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k + 1 < 45000) "
        "INSERT INTO changes (txn, hlc, device, entity, entity_id, field, old, new, synced) "
        "SELECT 'bulk', printf('%013d-00000-%s', 1000000 + k, ?1), ?1, 'task', 'task-' || k, "
        "'title', '\"\"', '\"t' || k || '\"', 0 FROM n");
    ASSERT_TRUE(st);
    // One binding fills both uses of ?1, the device column and the tail of the stamp. For k = 0
    // the stamp starts 0000001000000-00000-, and it grows with k, so the log has a definite order
    // to be cut into batches. No task rows are needed, as the push works from the log.
    st->bind(1, a.store->device());
    ASSERT_TRUE(st->run());
  }
  auto r = a.ok_round();
  EXPECT_EQ(r.pushed, 45000u);
  EXPECT_EQ(count_requests(relay, "/v1/push"), 3);
  auto key = *ks::Key::from_code(code);
  // Reads the relay directly as another device, from cursor 0, to see the batches as they were
  // sent and not after a merge.
  auto peer = ks::Client::make(relay.url(), key, "feedf00d");
  auto items = peer->pull(0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  std::vector<size_t> sizes;
  std::string first_title, last_title;
  for (const auto& item : *items) {
    // Undoes the layers in order: base64 to sealed bytes, sealed bytes to JSON text, text to a
    // list of changes.
    auto plain = ks::open_json(key, *ks::base64_decode(item.blob));
    auto batch = kiv_core::store::RemoteChange::parse_batch(*plain);
    ASSERT_TRUE(batch);
    sizes.push_back(batch->size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20000, 20000, 5000}));
  EXPECT_TRUE(a.store->unsynced()->first.empty());
}

TEST(SyncRound, ErrorTexts) {
  kiv_test::Relay relay;
  Device a;
  auto off = a.round();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().full(), "Sync is not turned on");

  enable_new(a, relay);
  a.capture("Unsent");
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string message;
  } cases[] = {
      {401, "{\"error\":\"bad token\"}", "application/json", "The sync server refused this sync code"},
      {500, "{\"error\":\"Relay under maintenance\"}", "application/json", "Relay under maintenance"},
      {500, "Internal trouble", "text/plain", "Sync server error 500: Internal trouble"},
  };
  for (const auto& c : cases) {
    // With an empty path the forced answer meets the push, the first request of this round. Below,
    // naming the pull path lets the push through and fails the step after it.
    relay.force(kiv_test::Relay::Forced{c.status, c.body, c.type, "", false});
    auto r = a.round();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "sending changes");
    EXPECT_EQ(r.error().full(), "sending changes: " + c.message);
    EXPECT_EQ(a.store->unsynced()->first.size(), 3u);  // nothing marked

    relay.force(kiv_test::Relay::Forced{c.status, c.body, c.type, "/v1/pull", false});
    auto p = a.round();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().full(), "fetching changes: " + c.message);
    EXPECT_TRUE(a.store->unsynced()->first.empty());  // the push went through first
    // Gives the next case, and the unreachable server after the loop, three unsent changes. With
    // nothing to push, the error would not come from "sending changes".
    a.capture("Another");
  }
  relay.force(std::nullopt);

  // The port has no listener, so connecting fails. The reason in the brackets depends on the
  // system, which is why only the start of the text is compared.
  ASSERT_TRUE(a.store->set_meta("sync_url", "http://127.0.0.1:" +
                                               std::to_string(kiv_test::unused_port())));
  auto down = a.round();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().full().starts_with("sending changes: Cannot reach the sync server ("))
      << down.error().full();

  ASSERT_TRUE(a.store->set_meta("sync_url", std::string("http://relay.example.org")));
  // The address is refused before any request is tried, so the text has no "sending changes" in
  // front.
  auto plain = a.round();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().full(),
            "The sync server address must use https:// (plain http:// only for this computer)");

  // The refused address is still stored, yet the lock error is the one reported: the lock is
  // checked before the address is looked at.
  a.poisoned = true;
  auto poisoned = a.round();
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().full(), "database lock poisoned");
}

TEST(SyncRound, FullAttachmentSpaceBacksOff) {
  Pair pair;
  auto& [relay, a, b, code] = pair;
  std::string task = a.capture("With files");
  std::string f1 = a.attach(task, "one.txt", "1");
  std::string f2 = a.attach(task, "two.txt", "2");
  // Gives a something to pull, so the test can show that a full attachment space ends only the
  // sending of files and not the whole round.
  b.capture("From B");
  b.ok_round();

  relay.set_files_full(true);
  // With the time pinned, the stored files_full_at can be compared exactly and the length of the
  // pause set to the second.
  FixedClock clock(1'900'000'000'000);
  auto r = a.ok_round();
  EXPECT_TRUE(r.files_full);
  EXPECT_EQ(r.files, 0u);
  EXPECT_EQ(r.applied, 3u);  // the round went on with the pull
  EXPECT_EQ(a.meta("files_full_at"), kiv_core::store::now_iso());
  EXPECT_FALSE(a.meta("file_up:" + f1));
  EXPECT_FALSE(a.meta("file_up:" + f2));
  EXPECT_EQ(count_requests(relay, "/v1/push", true), 1);  // stopped at the first file

  relay.set_files_full(false);
  relay.clear_requests();
  // 86,399,000 ms is one second short of a day. The relay has room again by now, but the device
  // does not ask: it reports the space as full without sending a file.
  clock.set(1'900'000'000'000 + 86'399'000);
  auto paused = a.ok_round();
  EXPECT_TRUE(paused.files_full);
  EXPECT_EQ(count_requests(relay, "/v1/push", true), 0);
  auto no_dir = a.ok_round(false);
  EXPECT_FALSE(no_dir.files_full);  // no attachment folder given

  ASSERT_TRUE(a.store->set_meta("files_full_at", std::string("2100-01-01T00:00:00Z")));
  EXPECT_TRUE(a.ok_round().files_full);  // a time in the future pauses too
  EXPECT_EQ(count_requests(relay, "/v1/push", true), 0);

  // Text that is no valid time cannot be measured against the clock and counts as no pause, so a
  // damaged value does not block files for good.
  ASSERT_TRUE(a.store->set_meta("files_full_at", std::string("yesterday")));
  auto resumed = a.ok_round();
  EXPECT_FALSE(resumed.files_full);
  EXPECT_EQ(resumed.files, 2u);

  ASSERT_TRUE(a.store->set_meta("files_full_at", std::string("2030-03-31T22:00:00+02:00")));
  // 22:00 at +02:00 is 20:00 UTC, so this moment is exactly 24 hours later and the pause is over.
  // If the offset were ignored, the age would be 22 hours and files_full would still be true.
  clock.set(*ks::parse_rfc3339("2030-03-31T20:00:00Z") + 86'400'000);
  EXPECT_FALSE(a.ok_round().files_full);  // exactly a day later
}

TEST(SyncRound, HostileFilePathsWriteNothingAndKeepTheCursor) {
  kiv_test::Relay relay;
  Device b;
  std::string code = enable_new(b, relay);
  ASSERT_TRUE(b.ok_round().pulled == 0);
  // Between them the entries cover parent steps, an absolute path, empty parts, a drive prefix,
  // backslashes, a zero byte and a "." part. The explicit length 3 keeps the zero byte in the
  // string; without it the text would end there and give the ordinary path "a/c".
  const std::string bad_paths[] = {"../../evil.txt", "/etc/evil", "a//b", "C:evil",
                                   "x/../../evil",   "a/",         "",     "..\\evil",
                                   std::string("a\0b", 3) + "/c", "./x"};
  for (const auto& path : bad_paths) {
    // A refused item stays above the cursor and would stop each later round on the same relay, so
    // every path gets a new relay and is judged by itself.
    kiv_test::Relay fresh;
    join(b, fresh.url(), code);
    ks::FileBlob blob{"att1", path, ks::base64_encode("evil")};
    push_as_peer(fresh, code, kiv_core::compact(blob.to_json()), true);
    auto r = b.round();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().full(), "bad file path from sync") << path;
    EXPECT_EQ(b.meta("sync_after"), "0") << path;
    EXPECT_FALSE(b.meta("file_up:att1"));
    // Even the top folder is missing, which shows that the path is judged before any folder is
    // made.
    EXPECT_FALSE(fs::exists(b.files)) << path;
    EXPECT_FALSE(fs::exists(b.dir.path() / "evil.txt"));
  }
}

TEST(SyncRound, ReceivedFilesNeverFollowLinks) {
  kiv_test::Relay relay;
  Device b;
  std::string code = enable_new(b, relay);
  kiv_test::TempDir outside;
  fs::create_directories(b.files / "f1");
  // The target does not exist, so an existence check that follows links would call this name free.
  // The link itself has to be noticed.
  fs::create_symlink(outside.path() / "target.txt", b.files / "f1" / "a.txt");
  fs::create_symlink(outside.path(), b.files / "f2");

  // A link at the destination is "something already there": left alone.
  push_as_peer(relay, code,
               kiv_core::compact(ks::FileBlob{"att1", "f1/a.txt", ks::base64_encode("x")}.to_json()),
               true);
  auto r = b.round();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(fs::exists(outside.path() / "target.txt"));
  EXPECT_TRUE(fs::is_symlink(b.files / "f1" / "a.txt"));
  EXPECT_EQ(b.meta("file_up:att1"), "1");

  // A linked folder on the way is refused.
  push_as_peer(relay, code,
               kiv_core::compact(ks::FileBlob{"att2", "f2/b.txt", ks::base64_encode("x")}.to_json()),
               true);
  auto linked = b.round();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().full(), "bad file path from sync");
  EXPECT_FALSE(fs::exists(outside.path() / "b.txt"));

  // A link planted at the temporary name is neither written through nor
  // removed: the file goes through a name of its own.
  ks::FileBlob blob{"att3", "f3/c.txt", ks::base64_encode("content")};
  fs::create_directories(b.files / "f3");
  fs::create_symlink(outside.path() / "planted", b.files / "f3" / "c.partial");
  // Called directly from here on, because the refused item before it still blocks the rounds of
  // this device.
  ASSERT_TRUE(ks::save_file(b.files, blob));
  EXPECT_FALSE(fs::exists(outside.path() / "planted"));
  EXPECT_EQ(kiv_test::read_file(b.files / "f3" / "c.txt"), "content");
  EXPECT_TRUE(fs::is_symlink(b.files / "f3" / "c.partial"));
  EXPECT_EQ(kiv_test::names_in(b.files / "f3"), (std::set<std::string>{"c.partial", "c.txt"}));

  // An existing file stays untouched; bad base64 is the decoder's error.
  ASSERT_TRUE(ks::save_file(b.files, ks::FileBlob{"att3", "f3/c.txt", ks::base64_encode("new")}));
  EXPECT_EQ(kiv_test::read_file(b.files / "f3" / "c.txt"), "content");
  auto bad = ks::save_file(b.files, ks::FileBlob{"att4", "f4/d", "!!"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "invalid base64 text");
  // A name without an extension gets ".partial" added; a backslash splits.
  ASSERT_TRUE(ks::save_file(b.files, ks::FileBlob{"att5", "f5\\notes", ks::base64_encode("n")}));
  EXPECT_EQ(kiv_test::read_file(b.files / "f5" / "notes"), "n");
}

// The temporary name of a received file may be the name of another received
// file, or the destination's own: saving never removes or replaces anything
// that was there.
TEST(SyncRound, SavingAReceivedFileKeepsEveryOtherFile) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> before;  // names in the folder "f"
    std::string saved;
    std::map<std::string, std::string> after;
  };
  // The three names are those where a temporary name could collide: x.pdf with its extension
  // changed gives x.partial, n with one added gives n.partial, and y.partial gives itself.
  const std::vector<Case> cases = {
      {"a received x.partial beside x.pdf", {{"x.partial", "earlier"}}, "x.pdf",
       {{"x.partial", "earlier"}, {"x.pdf", "bytes"}}},
      {"a received n.partial beside n", {{"n.partial", "earlier"}}, "n",
       {{"n.partial", "earlier"}, {"n", "bytes"}}},
      {"a destination called y.partial", {}, "y.partial", {{"y.partial", "bytes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiv_test::TempDir files;
    fs::create_directories(files.path() / "f");
    for (const auto& [name, bytes] : c.before)
      kiv_test::write_file(files.path() / "f" / name, bytes);
    auto saved =
        ks::save_file(files.path(), ks::FileBlob{"att", "f/" + c.saved, ks::base64_encode("bytes")});
    ASSERT_TRUE(saved) << saved.error().full();
    // The whole folder is compared, so a leftover temporary file fails the test just as a changed
    // or missing one does.
    std::map<std::string, std::string> after;
    for (const std::string& name : kiv_test::names_in(files.path() / "f"))
      after[name] = kiv_test::read_file(files.path() / "f" / name);
    EXPECT_EQ(after, c.after);
  }
}

// Items a buggy or compromised device holding the key could send. Each is
// refused with a clear error; the device keeps running and keeps its data.
TEST(SyncRound, HostileItemsAreRefusedAndTheDeviceKeepsItsData) {
  const std::string deep(100000, '[');
  const std::string shut(100000, ']');
  struct Case {
    std::string name;
    std::string plain;
    std::string error;
  };
  // The limits are passed by a wide margin in depth (100,000 levels against 128) and a narrow one
  // in size: 65 MiB of spaces against 64 MiB. The spaces shrink to very little when compressed, so
  // only the inflated size can give them away.
  const std::vector<Case> cases = {
      {"a change nested 100,000 deep",
       R"([{"h":"0000000009000-00000-feedf00d","d":"feedf00d","e":"task","i":"t1","f":"title","v":)" +
           deep + shut + "}]",
       "nested too deeply (128 levels or more)"},
      {"a file item nested 100,000 deep", "{\"file\":" + deep + shut + "}",
       "nested too deeply (128 levels or more)"},
      {"a deflate bomb", std::string(size_t{65} << 20, ' '), "sync data inflates to more than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv_test::Relay relay;
    Device b;
    std::string code = enable_new(b, relay);
    std::string mine = b.capture("Mine");
    ASSERT_GT(b.ok_round().pushed, 0u);
    // The kind of item is taken from the case's name, so a case meant to travel as a file must
    // have a name starting with "a file".
    push_as_peer(relay, code, c.plain, c.name.starts_with("a file"));
    for (int attempt = 0; attempt < 2; ++attempt) {  // the same answer every round
      auto r = b.round();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), c.error);
    }
    EXPECT_EQ(b.field(Entity::task, mine, "title"), "Mine");
    // Item 1 is the device's own capture. The cursor stops there because the refused item is not
    // passed, which is also why the second attempt gives the same error.
    EXPECT_EQ(b.meta("sync_after"), "1");
    EXPECT_FALSE(b.poisoned);
  }
}

TEST(SyncRound, AClockWiderThanItsFixedWidthsIsSkipped) {
  kiv_test::Relay relay;
  Device b;
  std::string code = enable_new(b, relay);
  std::string mine = b.capture("Mine");
  ASSERT_GT(b.ok_round().pushed, 0u);
  const std::string clock_before = *b.meta("hlc");
  // The first stamp has a six-digit counter, the second a fourteen-digit time. Stamps compare as
  // text, which matches their order in time only at fixed widths: "100000" sorts below "99999".
  // These two are skipped one by one, while the two sound changes to t2 go in.
  const std::string batch =
      R"([{"h":"9999999999999-100000-feedf00d","d":"feedf00d","e":"task","i":")" + mine +
      R"(","f":"title","v":"Wide"},)"
      R"({"h":"99999999999999-00000-feedf00d","d":"feedf00d","e":"task","i":")" + mine +
      R"(","f":"title","v":"Wide wall"},)"
      R"({"h":"0000000000001-00000-feedf00d","d":"feedf00d","e":"task","i":"t2","f":"title","v":"Theirs"},)"
      R"({"h":"0000000000001-00001-feedf00d","d":"feedf00d","e":"task","i":"t2","f":"deleted","v":0}])";
  push_as_peer(relay, code, batch, false);
  auto r = b.round();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->pulled, 4u);
  EXPECT_EQ(r->applied, 2u);  // the rest of the page
  EXPECT_EQ(b.field(Entity::task, mine, "title"), "Mine");
  EXPECT_EQ(b.field(Entity::task, "t2", "title"), "Theirs");
  EXPECT_EQ(*b.meta("hlc"), clock_before);  // the local clock did not move
  // A local edit still sorts above everything this device has seen.
  b.set(Entity::task, mine, "title", "Edited");
  auto st = b.store->conn().prepare("SELECT MAX(hlc) FROM changes WHERE entity_id = '" + mine + "' AND field = 'title'");
  ASSERT_TRUE(st && *st->step());
  // A well-formed stamp has 28 characters: 13 for the time, 5 for the counter, 8 for the device
  // and two dashes. Both wide stamps have 29, so this also shows that neither became the highest
  // in the log.
  EXPECT_EQ(st->text(0).size(), 13u + 1 + 5 + 1 + 8);
}

TEST(SyncRound, AChangeFromAClockFarAheadWaitsAndNothingElseStops) {
  Pair pair;
  auto& [relay, a, b, code] = pair;
  const int64_t now = 1'800'000'000'000;
  FixedClock clock(now);
  std::string plan = a.capture("Plan");
  a.ok_round();
  b.ok_round();

  // A peer whose clock is months ahead renames the task and, in the same
  // batch, adds a note stamped by a sound clock.
  const int64_t far = now + 90LL * 24 * 3600 * 1000;
  const std::string batch =
      R"([{"h":")" + kiv_core::hlc::clock_text(far, 0, "feedf00d") +
      R"(","d":"feedf00d","e":"task","i":")" + plan + R"(","f":"title","v":"Far"},)" +
      R"({"h":")" + kiv_core::hlc::clock_text(now, 9, "feedf00d") +
      R"(","d":"feedf00d","e":"task","i":")" + plan + R"(","f":"notes","v":"Near"}])";
  push_as_peer(relay, code, batch, false);
  for (Device* d : {&a, &b}) {
    auto r = d->round();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->pulled, 2u);
    EXPECT_EQ(r->applied, 1u);
    EXPECT_EQ(d->field(Entity::task, plan, "notes"), "Near");
    EXPECT_EQ(d->field(Entity::task, plan, "title"), "Plan");
    EXPECT_EQ(*d->store->held_count(), 1u);
    // The local clock must not follow the held stamp. Had it done so, this device's next edits
    // would be stamped 90 days ahead and be held back by others in turn.
    EXPECT_LT(*d->meta("hlc"), (kiv_core::hlc::Hlc{now + 1, 0}.meta_text()));
  }
  // Later changes of either device still reach the other.
  clock.set(now + 1000);
  std::string later = b.capture("Later");
  b.set(Entity::task, plan, "notes", "Edited");
  b.ok_round();
  a.ok_round();
  EXPECT_EQ(a.field(Entity::task, later, "title"), "Later");
  EXPECT_EQ(a.field(Entity::task, plan, "notes"), "Edited");

  // The kept change outlives a restart, waits while its time is more than a
  // day away, and is merged by the first round after that, with nothing new
  // to pull.
  b.store = std::make_unique<Store>(std::move(*Store::open(b.dir.file("kiv.db"))));
  // At this moment the stamp is kMaxAheadMs + 1 ahead and still waits. One millisecond later it is
  // exactly kMaxAheadMs ahead and is merged, so the limit itself is allowed.
  clock.set(far - kiv_core::hlc::kMaxAheadMs - 1);
  EXPECT_EQ(b.ok_round().applied, 0u);
  EXPECT_EQ(*b.store->held_count(), 1u);
  clock.set(far - kiv_core::hlc::kMaxAheadMs);
  for (Device* d : {&a, &b}) {
    auto r = d->ok_round();
    EXPECT_EQ(r.pulled, 0u);
    EXPECT_EQ(r.applied, 1u);
    EXPECT_EQ(*d->store->held_count(), 0u);
  }
  // Both devices now agree, and the next edit anywhere wins everywhere.
  for (Device* d : {&a, &b}) EXPECT_EQ(d->field(Entity::task, plan, "title"), "Far");
  // The wall clock is still behind the stamp of "Far". The edit wins because merging that change
  // moved the device's clock past it.
  a.set(Entity::task, plan, "title", "Mine");
  a.ok_round();
  b.ok_round();
  for (Device* d : {&a, &b}) EXPECT_EQ(d->field(Entity::task, plan, "title"), "Mine");
}

TEST(SyncRound, ItemsServedAgainStopTheRound) {
  Pair pair;
  auto& [relay, a, b, code] = pair;
  a.capture("One");
  a.ok_round();
  a.capture("Two");
  a.ok_round();
  relay.set_reserve(true);
  relay.clear_requests();
  auto r = b.round();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "fetching changes: the sync server sent nothing above the cursor 2 in a non-empty page");
  // The first request brings both items, the second brings them again. The round stops there with
  // an error, since asking on with the same cursor would go on for as long as the relay repeats
  // itself.
  EXPECT_EQ(count_requests(relay, "/v1/pull"), 2);
  EXPECT_EQ(b.meta("sync_after"), "2");  // the first page was applied and kept
}

TEST(SyncRound, OwnItemsMoveTheCursorOnly) {
  kiv_test::Relay relay;
  Device a;
  enable_new(a, relay);
  a.capture("Mine");
  a.ok_round();
  // Setting the cursor back makes the relay serve the device its own item again. Clearing
  // sync_last shows whether such a round counts as having synced something.
  ASSERT_TRUE(a.store->set_meta("sync_after", std::string("0")));
  ASSERT_TRUE(a.store->set_meta("sync_last", std::nullopt));
  auto r = a.ok_round();
  EXPECT_EQ(r.pulled, 0u);
  EXPECT_EQ(r.applied, 0u);
  EXPECT_EQ(a.meta("sync_after"), "1");
  EXPECT_FALSE(a.meta("sync_last"));
}

TEST(SyncRound, WithoutAFilesFolderNoFileMoves) {
  Pair pair;
  auto& [relay, a, b, code] = pair;
  std::string task = a.capture("Files");
  std::string f = a.attach(task, "x.txt", "x");
  auto r = a.ok_round(false);
  EXPECT_EQ(r.files, 0u);
  // The attachment stays unmarked, so the next round that has a folder sends it.
  EXPECT_FALSE(a.meta("file_up:" + f));
  a.ok_round();
  auto got = b.ok_round(false);
  EXPECT_EQ(got.files, 0u);
  EXPECT_FALSE(b.meta("file_up:" + f));
  EXPECT_FALSE(fs::exists(b.files));
  // Item 1 is the batch of changes and item 2 the file. The cursor passes both, although b had
  // nowhere to put the file and made no mark for it.
  EXPECT_EQ(b.meta("sync_after"), "2");
}

TEST(SyncRound, TheStoreLockIsFreeDuringEveryRequest) {
  Pair pair;
  auto& [relay, a, b, code] = pair;
  std::string task = b.capture("B's");
  b.attach(task, "b.txt", "b");
  b.ok_round();
  std::string t = a.capture("A's");
  a.attach(t, "a.txt", "a");

  std::atomic<int> requests{0}, lock_free{0};
  relay.set_on_request([&](const kiv_test::Relay::Request&) {
    ++requests;
    // try_lock does not wait, so a round that held the lock during a request would show up as a
    // lower count and not as a deadlock.
    if (a.mu.try_lock()) {
      ++lock_free;
      a.mu.unlock();
    }
  });
  auto r = a.ok_round();
  // The handler refers to the two counters, which are destroyed before the relay, so it is
  // detached while they still exist.
  relay.set_on_request(nullptr);
  // One file goes up and one comes down; the count covers both directions.
  EXPECT_EQ(r.files, 2u);
  EXPECT_GE(requests.load(), 4);  // changes, a file, a page, the empty page
  EXPECT_EQ(lock_free.load(), requests.load());
}

TEST(SyncRound, Rfc3339Times) {
  // The offset is subtracted to reach UTC: 02:00 at +02:00 and 23:00 the day before at -01:00 both
  // give 0. Fractions of a second are kept as milliseconds.
  EXPECT_EQ(ks::parse_rfc3339("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(ks::parse_rfc3339("1970-01-01T00:00:01.5Z"), 1500);
  EXPECT_EQ(ks::parse_rfc3339("1970-01-01T02:00:00+02:00"), 0);
  EXPECT_EQ(ks::parse_rfc3339("1969-12-31T23:00:00-01:00"), 0);
  EXPECT_EQ(ks::parse_rfc3339("2024-02-29T12:00:00z"), 1709208000000);
  // A day the month does not have, hour 24, a missing zone, a dot without digits and an offset
  // without its colon are all refused, not rounded or guessed.
  for (const char* bad : {"", "2024-02-30T00:00:00Z", "2024-01-01", "2024-01-01T00:00:00",
                          "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z", "yesterday",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0200"})
    EXPECT_FALSE(ks::parse_rfc3339(bad)) << bad;
}

TEST(SyncRound, AChangeMadeDuringThePushGoesWithTheNextRound) {
  Pair pair;
  auto& [relay, a, b, code] = pair;
  relay.set_delay_ms(50);  // a slow relay: commands go on meanwhile
  a.capture("First");
  std::string during;
  relay.set_on_request([&](const kiv_test::Relay::Request& r) {
    // Acts on the first push only. Once during holds an id, the later requests pass through
    // without another capture.
    if (r.path != "/v1/push" || !during.empty()) return;
    // This wait ends only if the round has let go of the lock while its request is under way;
    // otherwise the request and the round would wait for each other.
    std::lock_guard lock(a.mu);  // what a command does while the round waits
    during = a.capture("Made during the push");
  });
  auto first = a.ok_round();
  relay.set_on_request(nullptr);
  // Three and not six: the batch was fixed before the request went out, and marking it as sent
  // must not reach the capture made meanwhile.
  EXPECT_EQ(first.pushed, 3u);
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(a.store->unsynced()->first.size(), 3u);  // above the watermark: still unsent

  auto second = a.ok_round();
  EXPECT_EQ(second.pushed, 3u);
  EXPECT_TRUE(a.store->unsynced()->first.empty());
  b.ok_round();
  EXPECT_EQ(b.field(Entity::task, during, "title"), "Made during the push");
}
