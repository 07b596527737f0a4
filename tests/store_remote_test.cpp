// Unsent changes, the wire record of a change, and merging remote changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/store/store.hpp"
#include "tests/support/query.hpp"
#include "tests/support/support.hpp"

using kiv_core::Json;
using kiv_core::store::Entity;
using kiv_core::store::RemoteChange;
using kiv_core::store::Store;

namespace {

// Two calls with the same folder and name give two handles on one database file, which the clock
// and locking tests rely on. Different names give independent stores, as in the convergence test.
Store open_store(const kiv_test::TempDir& dir, const std::string& name = "kiv.db") {
  auto s = Store::open(dir.file(name));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().full());
  return std::move(*s);
}

// Creates a task in one committed transaction. This logs three change rows, for created_at, title
// and deleted, so under a pinned clock a first capture uses the counters 0, 1 and 2. Later tests
// count on from there. It checks with EXPECT because ASSERT needs a function that returns void.
std::string capture(Store& s, const std::string& title) {
  auto tx = s.begin("Capture");
  EXPECT_TRUE(tx.has_value());
  auto id = tx->create(Entity::task, {{"title", title}});
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().full());
  EXPECT_TRUE(tx->commit().has_value());
  return *id;
}

// Changes one field in a transaction of its own, which adds one row to the change log. A failing
// ASSERT here leaves only this helper, so the calling test records the failure and runs on.
void set_field(Store& s, Entity kind, const std::string& id, const std::string& field,
               const Json& value) {
  auto tx = s.begin("Edit");
  ASSERT_TRUE(tx.has_value());
  auto r = tx->set(kind, id, field, value);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  ASSERT_TRUE(tx->commit().has_value());
}

int64_t int_query(Store& s, const std::string& sql) { return kiv_test::query_int(s.conn(), sql); }

std::string text_query(Store& s, const std::string& sql) {
  return kiv_test::query_text(s.conn(), sql);
}

std::string title_of(Store& s, const std::string& id) {
  return text_query(s, "SELECT title FROM tasks WHERE id = '" + id + "'");
}

// Builds a remote change and takes the device from the last eight characters of the clock text:
// "0000000005000-00000-9f2c41aa" gives "9f2c41aa". A shorter text such as "zzz" gets "ffffffff"
// instead.
RemoteChange change(std::string h, std::string e, std::string i, std::string f, Json v) {
  // The device has to be cut out before h is moved into the record below.
  std::string d = h.size() >= 8 ? h.substr(h.size() - 8) : "ffffffff";
  return RemoteChange{std::move(h), std::move(d), std::move(e), std::move(i), std::move(f),
                      std::move(v)};
}

// The id of a task that no store here creates itself, so the first merged change for it always
// meets an unknown record.
constexpr const char* kTask = "11111111-2222-4333-8444-555555555555";
constexpr int64_t kNow = 1'800'000'000'000;

// Pins the clock for the length of a test.
struct FixedClock {
  explicit FixedClock(int64_t ms) { kiv_core::clock::set_fixed_now_ms(ms); }
  void set(int64_t ms) { kiv_core::clock::set_fixed_now_ms(ms); }
  // Giving nullopt hands time back to the real clock. As a destructor this also runs when an
  // ASSERT leaves the test early, so a pinned time cannot leak into the next test.
  ~FixedClock() { kiv_core::clock::set_fixed_now_ms(std::nullopt); }
};

}  // namespace

// ---------------------------------------------------------------------------
// The wire record

TEST(RemoteChangeJson, WritesCompactKeysInOrder) {
  RemoteChange c{"0000000005000-00001-ab12cd34", "ab12cd34", "task", "t1", "title", "Plan"};
  // The literal fixes both the key order h, d, e, i, f, v and the absence of spaces. A change to
  // either alters the text that is sent.
  EXPECT_EQ(c.to_text(),
            R"({"h":"0000000005000-00001-ab12cd34","d":"ab12cd34","e":"task","i":"t1",)"
            R"("f":"title","v":"Plan"})");
  c.v = 3;
  EXPECT_EQ(c.to_json().dump(), R"({"h":"0000000005000-00001-ab12cd34","d":"ab12cd34","e":"task","i":"t1","f":"title","v":3})");
  c.v = nullptr;
  EXPECT_EQ(kiv_core::store::remote_batch_text({c, c}),
            "[" + c.to_text() + "," + c.to_text() + "]");
  // The value is null at this point, so the round trip also shows that a null is written out as a
  // key and read back, not dropped.
  auto back = RemoteChange::parse(c.to_text());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
}

TEST(RemoteChangeJson, ReadsObjectsAndSixElementArrays) {
  // Keys may come in any order, and unknown ones are ignored even when repeated, as extra is here.
  // The h nested inside extra does not count as the record's own h.
  auto a = RemoteChange::parse(
      R"({"v":{"x":[1,2]},"f":"notes","extra":[{"h":1}],"i":"t","e":"task","d":"dd","h":"hh","extra":5})");
  ASSERT_TRUE(a.has_value()) << a.error().full();
  EXPECT_EQ(a->h, "hh");
  EXPECT_EQ(a->d, "dd");
  EXPECT_EQ(a->e, "task");
  EXPECT_EQ(a->i, "t");
  EXPECT_EQ(a->f, "notes");
  EXPECT_EQ(kiv_core::compact(a->v), R"({"x":[1,2]})");

  // The array form has no keys, so position alone decides: h, d, e, i, f, v.
  auto b = RemoteChange::parse(R"(["hh","dd","task","t","due",null])");
  ASSERT_TRUE(b.has_value()) << b.error().full();
  EXPECT_EQ(b->f, "due");
  EXPECT_TRUE(b->v.is_null());

  auto n = RemoteChange::parse(R"({"h":"a","d":"b","e":"c","i":"d","f":"e","v":null})");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->v.is_null());
}

// Each text holds one kind of fault, and the full error text must match to the letter. The order
// of the checks shows too: an empty object names h, the first field, and a repeated v is reported
// even though d, e, i and f are also missing. An array must have exactly six elements, so both
// five and seven are refused with their count.
TEST(RemoteChangeJson, RefusesFaultyRecordsWithExactTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"h":"a","d":"b","e":"c","i":"d","f":"e"})", "missing field `v`"},
      {R"({"d":"b","e":"c","i":"d","f":"e","v":1})", "missing field `h`"},
      {R"({})", "missing field `h`"},
      {R"({"h":"a","d":"b","h":"c","e":"c","i":"d","f":"e","v":1})", "duplicate field `h`"},
      {R"({"h":"a","d":"b","e":"c","i":"d","f":"e","v":1,"v":2})", "duplicate field `v`"},
      {R"({"h":"a","v":1,"v":2})", "duplicate field `v`"},
      {R"(["a","b","c","d","e"])",
       "invalid length 5, expected struct RemoteChange with 6 elements"},
      {R"([])", "invalid length 0, expected struct RemoteChange with 6 elements"},
      {R"(["a","b","c","d","e",1,2])",
       "invalid length 7, expected struct RemoteChange with 6 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct RemoteChange"},
      {R"("x")", "invalid type: string \"x\", expected struct RemoteChange"},
      {R"(null)", "invalid type: null, expected struct RemoteChange"},
      {R"(true)", "invalid type: boolean `true`, expected struct RemoteChange"},
      {R"({"h":5,"d":"b","e":"c","i":"d","f":"e","v":1})",
       "invalid type: integer `5`, expected a string"},
      {R"({"h":"a","d":null,"e":"c","i":"d","f":"e","v":1})",
       "invalid type: null, expected a string"},
      {R"(["a","b",{},"d","e",1])", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = RemoteChange::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().full(), c.error) << c.text;
  }
  // Not JSON at all: the reader's own message.
  auto bad = RemoteChange::parse("{\"h\":");
  // Only the presence of a message is checked, since its wording belongs to the JSON reader.
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().top().empty());
}

TEST(RemoteChangeJson, ReadsBatchesAndFindsDuplicatesInsideThem) {
  // One batch may mix both record forms, the object and the six-element array.
  auto ok = RemoteChange::parse_batch(
      R"([{"h":"a","d":"b","e":"c","i":"d","f":"e","v":1},["a2","b","c","d","e",[1]]])");
  ASSERT_TRUE(ok.has_value()) << ok.error().full();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].h, "a2");
  EXPECT_EQ(kiv_core::compact((*ok)[1].v), "[1]");

  // The second record repeats e. That one fault refuses the whole batch, so the good record before
  // it is not returned either.
  auto dup = RemoteChange::parse_batch(
      R"([{"h":"a","d":"b","e":"c","i":"d","f":"e","v":1},{"h":"a","d":"b","e":"c","e":"x","i":"d","f":"e","v":1}])");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().full(), "duplicate field `e`");

  // Duplicate keys inside a value are the value's own business.
  auto inner = RemoteChange::parse_batch(
      R"([{"h":"a","d":"b","e":"c","i":"d","f":"e","v":{"k":1,"k":2}}])");
  ASSERT_TRUE(inner.has_value());

  // A single record is not taken as a batch of one; the outer value must be an array.
  auto not_list = RemoteChange::parse_batch(R"({"h":"a"})");
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().full(), "invalid type: map, expected a sequence");
  auto empty = RemoteChange::parse_batch("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// ---------------------------------------------------------------------------
// Unsent changes

TEST(Unsynced, NothingUnsentGivesEmptyAndZero) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  // The result is a pair: the records to send and the highest log position they cover. That
  // position is later handed to mark_synced().
  auto u = s.unsynced();
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->first.empty());
  EXPECT_EQ(u->second, 0);
  // The zero of an empty listing can be passed straight on, so a caller needs no special case for
  // it.
  ASSERT_TRUE(s.mark_synced(0).has_value());
}

// Follows one round of sending. The capture logs three rows and the two renames add two more, yet
// the five rows give three records, because only the newest value of each field is listed. Title
// comes last since its newest row is the last one in the log.
TEST(Unsynced, NewestValuePerFieldAndMarkingUpToTheWatermark) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  std::string id = capture(s, "one");
  set_field(s, Entity::task, id, "title", "two");
  set_field(s, Entity::task, id, "title", "three");
  // Remembers the stamp of the newest title row, to check that the record carries the clock of the
  // value it sends and not that of the first title.
  std::string third_hlc = text_query(
      s, "SELECT hlc FROM changes WHERE field = 'title' ORDER BY seq DESC LIMIT 1");

  auto u = s.unsynced();
  ASSERT_TRUE(u.has_value());
  // created_at, title, deleted: one record each, in the order of their newest rows.
  ASSERT_EQ(u->first.size(), 3u);
  EXPECT_EQ(u->first[0].f, "created_at");
  EXPECT_EQ(u->first[1].f, "deleted");
  EXPECT_EQ(u->first[1].v, Json(0));
  EXPECT_EQ(u->first[2].f, "title");
  EXPECT_EQ(u->first[2].v, Json("three"));
  EXPECT_EQ(u->first[2].h, third_hlc);
  EXPECT_EQ(u->first[2].d, s.device());
  EXPECT_EQ(u->first[2].e, "task");
  EXPECT_EQ(u->first[2].i, id);
  // The watermark is the end of the log at the time of listing, not a count of records.
  EXPECT_EQ(u->second, int_query(s, "SELECT MAX(seq) FROM changes"));

  // A change logged between listing and marking stays unsent.
  set_field(s, Entity::task, id, "notes", "later");
  ASSERT_TRUE(s.mark_synced(u->second).has_value());
  // Only the notes row is left. The rows for the titles "one" and "two" were never sent
  // themselves, but they lie below the watermark and are marked along with the rest.
  EXPECT_EQ(int_query(s, "SELECT COUNT(*) FROM changes WHERE synced = 0"), 1);
  auto next = s.unsynced();
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->first.size(), 1u);
  EXPECT_EQ(next->first[0].f, "notes");
  EXPECT_EQ(next->first[0].v, Json("later"));
  ASSERT_TRUE(s.mark_synced(next->second).has_value());
  auto none = s.unsynced();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second, 0);
}

// The log is damaged through plain SQL, which the store's own calls would not do. One unreadable
// value must not make the listing fail, or nothing could be sent any more.
TEST(Unsynced, StoredTextThatIsNotJsonIsSentAsNull) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  std::string id = capture(s, "x");
  ASSERT_TRUE(s.conn().exec("UPDATE changes SET new = 'not json{' WHERE field = 'title'").has_value());
  auto u = s.unsynced();
  ASSERT_TRUE(u.has_value());
  // Without this flag the test would also pass if the title record were missing from the list.
  bool seen = false;
  for (const auto& c : u->first)
    if (c.f == "title") {
      seen = true;
      EXPECT_TRUE(c.v.is_null());
    }
  EXPECT_TRUE(seen);
}

// ---------------------------------------------------------------------------
// Merging remote changes

TEST(ApplyRemote, NewRecordIsCreatedBareAndAppearsWithItsDeletedChange) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  // A record can arrive field by field. The first change for an unknown id creates a row with
  // default values and deleted set to 1, so the half-filled task stays hidden until its own
  // deleted change arrives.
  auto n = s.apply_remote({change("0000000005000-00000-9f2c41aa", "task", kTask, "title", "Hi")});
  ASSERT_TRUE(n.has_value()) << n.error().full();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(title_of(s, kTask), "Hi");
  EXPECT_EQ(int_query(s, std::string("SELECT deleted FROM tasks WHERE id = '") + kTask + "'"), 1);
  // Old and new values are logged as JSON text, so the empty title of the bare row appears as a
  // pair of quotes.
  EXPECT_EQ(text_query(s, "SELECT old FROM changes WHERE field = 'title'"), "\"\"");
  EXPECT_EQ(text_query(s, "SELECT new FROM changes WHERE field = 'title'"), "\"Hi\"");
  // A merged row is logged as already synced and under the peer's device, which keeps it out of
  // unsynced().
  EXPECT_EQ(int_query(s, "SELECT synced FROM changes WHERE field = 'title'"), 1);
  EXPECT_EQ(text_query(s, "SELECT device FROM changes WHERE field = 'title'"), "9f2c41aa");
  // The label counts the changes that were applied. The txns row itself carries the word remote as
  // its device and takes its clock text from the batch.
  EXPECT_EQ(text_query(s, "SELECT label FROM txns"), "Synced 1 changes");
  EXPECT_EQ(text_query(s, "SELECT kind || '/' || device || '/' || hlc FROM txns"),
            "remote/remote/0000000005000-00000-9f2c41aa");

  n = s.apply_remote({change("0000000005000-00001-9f2c41aa", "task", kTask, "deleted", 0)});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(int_query(s, std::string("SELECT deleted FROM tasks WHERE id = '") + kTask + "'"), 0);
  // The old value is the 1 that the bare row was created with.
  EXPECT_EQ(text_query(s, "SELECT old FROM changes WHERE field = 'deleted'"), "1");
  // Nothing merged is ever offered back.
  auto u = s.unsynced();
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->first.empty());
}

// Clock texts are compared as plain strings. Wall time and counter are padded with zeros to a
// fixed width, so string order is the order of wall time, then counter, then device.
TEST(ApplyRemote, LastWriterByClockTextWins) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  ASSERT_TRUE(s.apply_remote({change("0000000005000-00003-bbbbbbbb", "task", kTask, "title", "base")})
                  .has_value());
  // The cases run in order on one store, so each starts from the title the one before it left:
  // "newer" has to beat "hidev", not "base".
  struct Case {
    const char* hlc;
    const char* title;
    size_t applied;
    const char* after;
  } cases[] = {
      {"0000000005000-00003-bbbbbbbb", "equal", 0, "base"},    // equal clock text
      {"0000000005000-00002-ffffffff", "older", 0, "base"},    // smaller counter
      {"0000000004999-00009-ffffffff", "older2", 0, "base"},   // smaller wall
      {"0000000005000-00003-aaaaaaaa", "lowdev", 0, "base"},   // same instant, smaller device
      {"0000000005000-00003-cccccccc", "hidev", 1, "hidev"},   // same instant, greater device
      {"0000000005001-00000-aaaaaaaa", "newer", 1, "newer"},
  };
  for (const auto& c : cases) {
    auto n = s.apply_remote({change(c.hlc, "task", kTask, "title", c.title)});
    ASSERT_TRUE(n.has_value()) << c.hlc;
    EXPECT_EQ(*n, c.applied) << c.hlc;
    EXPECT_EQ(title_of(s, kTask), c.after) << c.hlc;
  }
  // Two changes of one field in one batch: the second only when greater.
  auto n = s.apply_remote({change("0000000006000-00000-aaaaaaaa", "task", kTask, "title", "a"),
                           change("0000000005999-00000-aaaaaaaa", "task", kTask, "title", "b")});
  ASSERT_TRUE(n.has_value());
  // The second change is compared with the one applied just before it in the same batch: 5999 is
  // below 6000, so "b" is left out.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(title_of(s, kTask), "a");
  n = s.apply_remote({change("0000000007000-00000-aaaaaaaa", "task", kTask, "title", "c"),
                      change("0000000007000-00001-aaaaaaaa", "task", kTask, "title", "d")});
  ASSERT_TRUE(n.has_value());
  // Both are applied and counted, although the first value is replaced at once by the second.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(title_of(s, kTask), "d");
  EXPECT_EQ(text_query(s, "SELECT label FROM txns ORDER BY seq DESC LIMIT 1"), "Synced 2 changes");
}

TEST(ApplyRemote, LocalNewerChangeWinsAndTheClockStillRises) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  // Pinned so that the three rows of the capture are stamped 9500 with the counters 0 to 2, which
  // leaves the file's clock at (9500, 2).
  kiv_core::clock::set_fixed_now_ms(9500);
  std::string id = capture(s, "mine");
  kiv_core::clock::set_fixed_now_ms(std::nullopt);
  // A second store on the file whose clock in memory lags behind: the local
  // unsent change is newer and wins, and the merge starts from the file's
  // clock, which the older remote change does not lower.
  Store second = open_store(dir);
  // Sets back only the clock this handle holds in memory; the one stored in the file stays at
  // 9500.
  second.clock() = kiv_core::hlc::Hlc{1000, 0};
  auto n = second.apply_remote({change("0000000009400-00000-ffffffff", "task", id, "title", "theirs")});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(title_of(second, id), "mine");
  EXPECT_EQ(second.clock().wall, 9500);
  // The counter comes from the last row of the capture. Had the merge trusted the memory of this
  // handle, the wall would be 9400 from the remote change.
  EXPECT_EQ(second.clock().counter, 2u);
  // An older remote change on this store: skipped, the clock stays.
  n = s.apply_remote({change("0000000009400-00007-ffffffff", "task", id, "title", "theirs")});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(s.clock().wall, 9500);
  auto u = s.unsynced();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->first.size(), 3u);  // still unsent, still to be sent
  // A newer remote change raises the clock, and the other store follows.
  n = second.apply_remote({change("0000000009600-00001-ffffffff", "task", id, "notes", "n")});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(second.clock().wall, 9600);
  FixedClock clock(9500);  // the wall clock behind both
  set_field(s, Entity::task, id, "title", "later");
  // This handle last saw 9500, and the wall clock says 9500 too, but the file holds (9600, 1) from
  // the other handle. The stamp therefore keeps 9600 and takes the next counter, 2.
  EXPECT_EQ(text_query(s, "SELECT hlc FROM changes ORDER BY seq DESC LIMIT 1"),
            "0000000009600-00002-" + s.device());
}

TEST(ApplyRemote, RemoteClockAheadIsFollowedByGreaterLocalTexts) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  FixedClock clock(kNow);
  std::string id = capture(s, "x");
  // Nearly a day ahead: still merged, and the clock follows it.
  const int64_t ahead = kNow + kiv_core::hlc::kMaxAheadMs - 1;
  const std::string future = kiv_core::hlc::clock_text(ahead, 4, "ffffffff");
  auto n = s.apply_remote({change(future, "task", id, "title", "future")});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(s.clock().wall, ahead);
  EXPECT_EQ(s.clock().counter, 4u);
  // The raised clock is written to the file as well, so other handles and later runs start above
  // the remote stamp.
  EXPECT_EQ(*s.meta("hlc"), std::optional<std::string>(kiv_core::hlc::Hlc{ahead, 4}.meta_text()));
  // The next local action is stamped after the remote one and wins the field.
  set_field(s, Entity::task, id, "title", "mine");
  std::string local = text_query(s, "SELECT hlc FROM changes ORDER BY seq DESC LIMIT 1");
  EXPECT_GT(local, future);
  // The wall clock is almost a day behind the stored one, so the wall part stays at the remote
  // value and the counter goes from 4 to 5.
  EXPECT_EQ(local, kiv_core::hlc::clock_text(ahead, 5, s.device()));
  // And that same remote change, pulled again, stays out.
  n = s.apply_remote({change(future, "task", id, "title", "future")});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(title_of(s, id), "mine");
}

TEST(ApplyRemote, ChangesStampedTooFarAheadWaitUntilTheClockCatchesUp) {
  kiv_test::TempDir dir;
  FixedClock clock(kNow);
  // The store lives only inside the lambda and is closed when it returns, so no handle is open on
  // the file while the loop copies it.
  const std::string id = [&] {
    Store s = open_store(dir);
    return capture(s, "Plan");
  }();
  // The limit itself is still accepted; the first stamp to be held is one millisecond above it.
  const int64_t limit = kNow + kiv_core::hlc::kMaxAheadMs;
  struct Case {
    const char* name;
    int64_t wall;
    uint32_t counter;
    bool held;
  } cases[] = {
      {"exactly a day ahead", limit, 0, false},
      {"a millisecond more", limit + 1, 0, true},
      {"months ahead", kNow + 200LL * 24 * 3600 * 1000, 7, true},
      {"the widest clock text", 9'999'999'999'999, 99'999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so all of them start with the same task, the same log and
    // the same clock.
    kiv_test::TempDir other;
    std::filesystem::copy_file(dir.file("kiv.db"), other.file("kiv.db"));
    // A case that was held ends with the clock moved far ahead. It must go back first, or the next
    // far change would no longer be too early.
    clock.set(kNow);
    Store s = open_store(other);
    const std::string clock_before = *s.meta("hlc").value();
    const std::string far = kiv_core::hlc::clock_text(c.wall, c.counter, "9f2c41aa");
    // Pairs the far change with an ordinary one, to show that holding one does not stop the other.
    // The second is older than the capture but still applies, because no change of notes has been
    // logged before.
    const std::vector<RemoteChange> batch = {
        change(far, "task", id, "title", "Far"),
        change(kiv_core::hlc::clock_text(kNow - 10, 0, "9f2c41aa"), "task", id, "notes", "near"),
    };
    auto n = s.apply_remote(batch);
    ASSERT_TRUE(n.has_value()) << n.error().full();
    EXPECT_EQ(*n, c.held ? 1u : 2u);
    EXPECT_EQ(text_query(s, "SELECT notes FROM tasks WHERE id = '" + id + "'"), "near");
    EXPECT_EQ(title_of(s, id), c.held ? "Plan" : "Far");
    EXPECT_EQ(*s.held_count(), c.held ? 1u : 0u);
    // The rest deals with a held change, and in the first case there is none.
    if (!c.held) continue;
    // The clock stayed where it was, and the next local change is
    // stamped by this device's time.
    EXPECT_EQ(*s.meta("hlc").value(), clock_before);
    set_field(s, Entity::task, id, "notes", "mine");
    // The capture used the counters 0 to 2 at this time, and neither the held change nor the older
    // notes change raised the clock, so the next counter is 3.
    EXPECT_EQ(text_query(s, "SELECT hlc FROM changes ORDER BY seq DESC LIMIT 1"),
              kiv_core::hlc::clock_text(kNow, 3, s.device()));
    // Received again (a page pulled twice): still kept once.
    n = s.apply_remote(batch);
    ASSERT_TRUE(n.has_value());
    // The far change is already held, and the notes change is older than the local edit made just
    // above, so nothing is applied.
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(*s.held_count(), 1u);
    // Kept in the file: a store opened later merges it once the wall clock
    // is within a day of it, and not before.
    Store later = open_store(other);
    // Puts the wall clock one millisecond short. For the case one millisecond over the limit this
    // is kNow itself, and the step to kNow + 1 below releases the change.
    clock.set(c.wall - kiv_core::hlc::kMaxAheadMs - 1);
    n = later.apply_remote({});
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(*later.held_count(), 1u);
    clock.set(c.wall - kiv_core::hlc::kMaxAheadMs);
    // An empty batch is enough to release held changes, so they do not depend on a peer sending
    // something new.
    n = later.apply_remote({});
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(title_of(later, id), "Far");
    EXPECT_EQ(*later.held_count(), 0u);
    // The entry is removed once nothing is held, not left behind as an empty list.
    EXPECT_FALSE(later.meta("sync_held").value().has_value());
    // The released change keeps its original stamp. It is not stamped again with the time of
    // release, so every device still ranks it the same way.
    EXPECT_EQ(text_query(later, "SELECT hlc FROM txns ORDER BY seq DESC LIMIT 1"), far);
    EXPECT_EQ(later.clock().wall, c.wall);
  }
}

TEST(ApplyRemote, ClockMergeRule) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  s.clock() = kiv_core::hlc::Hlc{5000, 7};
  ASSERT_TRUE(s.apply_remote({change("0000000005000-00003-9f2c41aa", "task", kTask, "title", "a")})
                  .has_value());
  EXPECT_EQ(s.clock().wall, 5000);
  // The remote (5000, 3) is below (5000, 7), so the clock stays and the counter does not fall.
  EXPECT_EQ(s.clock().counter, 7u);
  ASSERT_TRUE(s.apply_remote({change("0000000006000-00002-9f2c41aa", "task", kTask, "title", "b")})
                  .has_value());
  EXPECT_EQ(s.clock().wall, 6000);
  // The greater clock is taken over as it is: the counter becomes 2, neither kept at 7 nor counted
  // up. The next local stamp does the counting.
  EXPECT_EQ(s.clock().counter, 2u);
  // Unreadable text merges as (0, 0): never raises the clock.
  ASSERT_TRUE(s.apply_remote({change("zzz", "task", kTask, "title", "c")}).has_value());
  EXPECT_EQ(s.clock().wall, 6000);
}

TEST(ApplyRemote, SameBatchTwiceChangesNothingButRewritesTheClock) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  std::vector<RemoteChange> batch = {
      change("0000000005000-00000-9f2c41aa", "task", kTask, "title", "T"),
      change("0000000005000-00001-9f2c41aa", "task", kTask, "important", true),
      change("0000000005000-00002-9f2c41aa", "task", kTask, "sort", 12.0),
      change("0000000005000-00003-9f2c41aa", "task", kTask, "recurrence",
             Json::parse(R"({"every":2})")),
      change("0000000005000-00004-9f2c41aa", "task", kTask, "deleted", 0),
  };
  // The five stamps share one wall time and end at counter 4, which is the clock text expected
  // further down.
  auto n = s.apply_remote(batch);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5u);
  int64_t changes = int_query(s, "SELECT COUNT(*) FROM changes");
  int64_t txns = int_query(s, "SELECT COUNT(*) FROM txns");
  EXPECT_EQ(int_query(s, "SELECT important FROM tasks"), 1);
  EXPECT_EQ(text_query(s, "SELECT typeof(sort) FROM tasks"), "real");
  // The column holds a real number, but the log writes the whole number without a fraction, so
  // 12.0 is logged as 12.
  EXPECT_EQ(text_query(s, "SELECT new FROM changes WHERE field = 'sort'"), "12");
  EXPECT_EQ(text_query(s, "SELECT recurrence FROM tasks"), R"({"every":2})");
  // An object is stored in the task as its JSON text. The log then holds that text as a JSON
  // string, which is why its quotes are escaped.
  EXPECT_EQ(text_query(s, "SELECT new FROM changes WHERE field = 'recurrence'"),
            R"("{\"every\":2}")");

  // Lowers the stored clock behind the store's back, so that a rewrite by the next merge becomes
  // visible even though no change is applied.
  ASSERT_TRUE(s.set_meta("hlc", "0000000000001-00000").has_value());
  n = s.apply_remote(batch);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(int_query(s, "SELECT COUNT(*) FROM changes"), changes);
  EXPECT_EQ(int_query(s, "SELECT COUNT(*) FROM txns"), txns);
  EXPECT_EQ(*s.meta("hlc"), std::optional<std::string>("0000000005000-00004"));

  // An empty batch also commits and writes the clock.
  ASSERT_TRUE(s.set_meta("hlc", std::nullopt).has_value());
  n = s.apply_remote({});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(*s.meta("hlc"), std::optional<std::string>("0000000005000-00004"));
}

// The three records to be skipped are stamped 9000 and the good one 1000, so a clock at 1000
// proves that none of the three was counted. The id column exists but may not be set by a peer,
// and is treated like an unknown field.
TEST(ApplyRemote, UnknownEntitiesAndFieldsAreSkippedWithoutTouchingTheClock) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  auto n = s.apply_remote({change("0000000009000-00000-9f2c41aa", "tag", kTask, "title", "x"),
                           change("0000000009000-00001-9f2c41aa", "task", kTask, "colour", "red"),
                           change("0000000009000-00002-9f2c41aa", "task", kTask, "id", "evil"),
                           change("0000000001000-00000-9f2c41aa", "task", kTask, "title", "ok")});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(s.clock().wall, 1000);
  // The txns row takes the last record's clock text.
  EXPECT_EQ(text_query(s, "SELECT hlc FROM txns"), "0000000001000-00000-9f2c41aa");
  // Now the skipped record stands last. The txns row still takes its stamp, so that text can lie
  // above every change that was applied.
  n = s.apply_remote({change("0000000001000-00001-9f2c41aa", "task", kTask, "title", "ok2"),
                      change("0000000009000-00000-9f2c41aa", "tag", kTask, "title", "x")});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(text_query(s, "SELECT hlc FROM txns ORDER BY seq DESC LIMIT 1"),
            "0000000009000-00000-9f2c41aa");
}

TEST(ApplyRemote, RefusedValueIsSkippedAndTheRestApplies) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  // The id of an attachment this store does not know, so the refused value would be the first
  // thing to create its row.
  const std::string att = "a1111111-2222-4333-8444-555555555555";
  // Starts low so that a rise to 5000 or to 7000 can be told apart at the end.
  s.clock() = kiv_core::hlc::Hlc{100, 0};
  auto n = s.apply_remote({
      change("0000000005000-00000-9f2c41aa", "task", kTask, "title", "kept"),
      // A faulty peer: null for a NOT NULL column, on a record new here and on a known one.
      change("0000000007000-00000-9f2c41aa", "attachment", att, "path", nullptr),
      change("0000000007000-00001-9f2c41aa", "task", kTask, "notes", nullptr),
      change("0000000005000-00002-9f2c41aa", "task", kTask, "deleted", 0),
  });
  ASSERT_TRUE(n.has_value()) << n.error().full();
  // The two good changes surround the refused ones, which shows that the merge goes on after a
  // refusal.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(title_of(s, kTask), "kept");
  EXPECT_EQ(int_query(s, "SELECT COUNT(*) FROM attachments"), 0);  // no bare row left
  EXPECT_EQ(int_query(s, "SELECT COUNT(*) FROM changes"), 2);
  EXPECT_EQ(text_query(s, "SELECT label FROM txns"), "Synced 2 changes");
  EXPECT_EQ(s.clock().wall, 5000);  // the refused changes did not move it
  // A good value for the same field still applies later.
  n = s.apply_remote({change("0000000006000-00000-9f2c41aa", "attachment", att, "path", "u/x")});
  // Its stamp of 6000 is lower than the refused 7000. It applies all the same, because a refused
  // change leaves no row in the log to be compared with.
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
}

TEST(ApplyRemote, OtherFailuresRollTheWholeBatchBack) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  // A write that fails for a reason other than a refused value (here a
  // trigger whose body errs at run time) stands in for I/O trouble.
  ASSERT_TRUE(s.conn().exec("CREATE TRIGGER no_titles BEFORE UPDATE OF title ON tasks "
                            "WHEN NEW.title = 'boom' BEGIN SELECT json('{'); END")
                  .has_value());
  // Read before the merge, so that the check after the failure can show the stored clock was
  // rolled back too.
  auto before = s.meta("hlc");
  auto n = s.apply_remote({change("0000000005000-00000-9f2c41aa", "task", kTask, "notes", "n"),
                           change("0000000005000-00001-9f2c41aa", "task", kTask, "title", "boom")});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().full(), "malformed JSON");
  // The notes change came first and had already created the task. An empty table shows that the
  // work done before the failure is undone as well, log rows included.
  EXPECT_EQ(int_query(s, "SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(int_query(s, "SELECT COUNT(*) FROM changes"), 0);
  EXPECT_EQ(int_query(s, "SELECT COUNT(*) FROM txns"), 0);
  EXPECT_EQ(*s.meta("hlc"), *before);
  // The connection is usable again.
  EXPECT_TRUE(s.apply_remote({}).has_value());
}

TEST(ApplyRemote, BusyDatabaseFailsWithNothingChanged) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  Store other = open_store(dir);
  // Keeps the wait for the lock short, so the test sees the failure quickly.
  ASSERT_TRUE(s.set_busy_timeout(50).has_value());
  // Takes the write lock on the file through the second handle and holds it until the ROLLBACK
  // below.
  ASSERT_TRUE(other.conn().exec("BEGIN IMMEDIATE").has_value());
  auto n = s.apply_remote({change("0000000005000-00000-9f2c41aa", "task", kTask, "title", "x")});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().full(), "database is locked");
  ASSERT_TRUE(other.conn().exec("ROLLBACK").has_value());
  // The very same change applies now, so the failed attempt left no trace that would make it look
  // already known.
  n = s.apply_remote({change("0000000005000-00000-9f2c41aa", "task", kTask, "title", "x")});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
}

TEST(ApplyRemote, UndoNeverTouchesMergedChanges) {
  kiv_test::TempDir dir;
  Store s = open_store(dir);
  std::string id = capture(s, "mine");
  // Merged after the capture, so it is the newest transaction at the time of the undo, which has
  // to step past it to the local one.
  ASSERT_TRUE(s.apply_remote({change("0000000005000-00000-9f2c41aa", "task", kTask, "title", "r")})
                  .has_value());
  auto label = s.undo();
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(*label, std::optional<std::string>("Capture"));
  EXPECT_EQ(title_of(s, kTask), "r");
  EXPECT_EQ(title_of(s, id), "");
  auto again = s.undo();
  ASSERT_TRUE(again.has_value());
  // The call succeeds but returns no label: only the merged transaction is left, and that is not
  // offered for undo.
  EXPECT_FALSE(again->has_value());
}

TEST(ApplyRemote, TwoStoresConvergeThroughTheirUnsentChanges) {
  kiv_test::TempDir dir;
  // Two separate files act as two devices. The changes travel between them as text, in the same
  // way as over the wire.
  Store a = open_store(dir, "a.db");
  Store b = open_store(dir, "b.db");
  std::string id = capture(a, "from a");
  auto out = a.unsynced();
  ASSERT_TRUE(out.has_value());
  auto text = kiv_core::store::remote_batch_text(out->first);
  auto batch = RemoteChange::parse_batch(text);
  ASSERT_TRUE(batch.has_value());
  auto n = b.apply_remote(*batch);
  ASSERT_TRUE(n.has_value());
  // The file of b is new, so nothing there can win against the incoming records and all of them
  // apply.
  EXPECT_EQ(*n, out->first.size());
  // Marked only after the other side has taken the batch, so a failed delivery would leave the
  // changes unsent and ready to go again.
  ASSERT_TRUE(a.mark_synced(out->second).has_value());
  EXPECT_EQ(title_of(b, id), "from a");
  // The deleted change is part of the batch, so the task does not stay hidden as a bare row.
  EXPECT_EQ(int_query(b, "SELECT deleted FROM tasks WHERE id = '" + id + "'"), 0);
  // b edits, a merges it back.
  set_field(b, Entity::task, id, "title", "from b");
  auto back = b.unsynced();
  ASSERT_TRUE(back.has_value());
  // Only the edit made on b is listed. The rows merged from a count as synced and are not sent
  // back to where they came from.
  ASSERT_EQ(back->first.size(), 1u);
  ASSERT_TRUE(a.apply_remote(back->first).has_value());
  // The merge had raised b's clock to at least a's stamps, so the edit made afterwards is newer
  // and wins on a.
  EXPECT_EQ(title_of(a, id), "from b");
}
