// One clock per database file: every store on the file, in this process or
// another, stamps above everything the file holds, and no two change rows
// ever share a clock text.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.hpp"
#include "core/store/store.hpp"
#include "tests/support/process.hpp"
#include "tests/support/query.hpp"
#include "tests/support/support.hpp"

using kiv_core::Json;
using kiv_core::store::Entity;
using kiv_core::store::RemoteChange;
using kiv_core::store::Store;

namespace {

constexpr int64_t kNow = 1'800'000'000'000;

Store open_store(const kiv_test::TempDir& dir) {
  auto s = Store::open(dir.file("kiv.db"));
  if (!s) throw std::runtime_error(s.error().full());
  return std::move(*s);
}

std::string capture(Store& s, const std::string& title) {
  auto tx = s.begin("Capture");
  if (!tx) throw std::runtime_error(tx.error().full());
  auto id = tx->create(Entity::task, {{"title", title}});
  if (!id) throw std::runtime_error(id.error().full());
  if (!tx->commit()) throw std::runtime_error("commit");
  return *id;
}

void rename(Store& s, const std::string& id, const std::string& title) {
  auto tx = s.begin("Rename");
  if (!tx) throw std::runtime_error(tx.error().full());
  if (!tx->set(Entity::task, id, "title", title)) throw std::runtime_error("set");
  if (!tx->commit()) throw std::runtime_error("commit");
}

std::string text(Store& s, const std::string& sql) { return kiv_test::query_text(s.conn(), sql); }
int64_t number(Store& s, const std::string& sql) { return kiv_test::query_int(s.conn(), sql); }

// The greatest clock text in the file, and the greatest change seq.
struct Mark {
  std::string hlc;
  int64_t seq;
};
Mark mark(Store& s) {
  return {text(s, "SELECT COALESCE(MAX(hlc), '') FROM changes"),
          number(s, "SELECT COALESCE(MAX(seq), 0) FROM changes")};
}

// Every change row written after `before` is stamped above every clock text
// the file held at `before`.
void expect_stamped_above(Store& s, const Mark& before, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_GT(number(s, "SELECT COUNT(*) FROM changes WHERE seq > " + std::to_string(before.seq)), 0);
  std::string lowest = text(s, "SELECT MIN(hlc) FROM changes WHERE seq > " + std::to_string(before.seq));
  EXPECT_GT(lowest, before.hlc);
  // The stored clock is the greatest stamp of the file.
  EXPECT_EQ(*s.meta("hlc"), text(s, "SELECT substr(MAX(hlc), 1, 19) FROM changes"));
}

int64_t shared_texts(Store& s) {
  return number(s, "SELECT COUNT(*) FROM (SELECT hlc FROM changes GROUP BY hlc HAVING COUNT(*) > 1)");
}

// This device's change rows in log order carry strictly growing clock texts.
void expect_growing_in_log_order(Store& s) {
  auto st = s.conn().prepare("SELECT hlc FROM changes WHERE device = ?1 ORDER BY seq");
  ASSERT_TRUE(st.has_value());
  st->bind(1, s.device());
  std::string last;
  size_t rows = 0;
  while (*st->step()) {
    std::string h = st->text(0);
    EXPECT_GT(h, last) << "row " << rows;
    last = std::move(h);
    ++rows;
  }
  EXPECT_GT(rows, 0u);
}

struct FixedClock {
  explicit FixedClock(int64_t ms) { kiv_core::clock::set_fixed_now_ms(ms); }
  void set(int64_t ms) { kiv_core::clock::set_fixed_now_ms(ms); }
  ~FixedClock() { kiv_core::clock::set_fixed_now_ms(std::nullopt); }
};

}  // namespace

TEST(StoreClock, EveryHandleStampsAboveEverythingInTheFile) {
  kiv_test::TempDir dir;
  FixedClock clock(kNow);  // the wall stands still: only the stored clock keeps texts apart
  Store app = open_store(dir);
  Store assistant = open_store(dir);  // opened before anything was written

  std::string id = capture(app, "Plan");
  Mark m = mark(app);
  capture(assistant, "Other");
  expect_stamped_above(app, m, "a capture through the other handle");

  // The app merges a peer's rename stamped a minute ahead.
  const std::string theirs = kiv_core::hlc::clock_text(kNow + 60'000, 3, "9f2c41aa");
  auto n = app.apply_remote({RemoteChange{theirs, "9f2c41aa", "task", id, "title", "Theirs"}});
  ASSERT_TRUE(n.has_value()) << n.error().full();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(*app.meta("hlc"), (kiv_core::hlc::Hlc{kNow + 60'000, 3}.meta_text()));

  // The assistant renames after it: its stamp wins the field.
  m = mark(app);
  rename(assistant, id, "Mine");
  expect_stamped_above(app, m, "a rename through the other handle after the merge");
  EXPECT_GT(text(app, "SELECT MAX(hlc) FROM changes WHERE field = 'title' AND synced = 0"), theirs);

  // Undo and redo stamp by the same rule, whichever handle made the action.
  clock.set(kNow - 5'000);  // and the wall clock went back
  for (int round = 0; round < 2; ++round) {
    m = mark(assistant);
    ASSERT_TRUE(app.undo().has_value());
    expect_stamped_above(assistant, m, "undo");
    m = mark(app);
    ASSERT_TRUE(assistant.redo().has_value());
    expect_stamped_above(app, m, "redo");
  }
  // A merge through the other handle neither lowers the stored clock nor
  // lets a later local write stamp below it.
  const std::string stored = *app.meta("hlc").value();
  ASSERT_TRUE(assistant.apply_remote({}).has_value());
  EXPECT_EQ(*app.meta("hlc"), stored);
  m = mark(assistant);
  rename(app, id, "Again");
  expect_stamped_above(assistant, m, "a rename after an empty merge elsewhere");
  EXPECT_EQ(shared_texts(app), 0);
  expect_growing_in_log_order(app);
}

TEST(StoreClock, NoTwoRowsShareAClockTextAfterAConcurrentBurst) {
  kiv_test::TempDir dir;
  FixedClock clock(kNow);  // every stamp falls into the same millisecond
  { Store first = open_store(dir); }
  constexpr int kWriters = 3, kEach = 60;
  std::vector<std::thread> writers;
  std::vector<std::string> failures(kWriters);
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      try {
        Store s = open_store(dir);
        for (int k = 0; k < kEach; ++k) capture(s, "w" + std::to_string(w) + "-" + std::to_string(k));
      } catch (const std::exception& e) {
        failures[w] = e.what();
      }
    });
  for (auto& t : writers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  Store s = open_store(dir);
  EXPECT_EQ(number(s, "SELECT COUNT(*) FROM changes"), kWriters * kEach * 3);
  EXPECT_EQ(shared_texts(s), 0);
  expect_growing_in_log_order(s);
}

TEST(StoreClock, ACounterAtItsWidthMovesTheWallOn) {
  kiv_test::TempDir dir;
  FixedClock clock(kNow);
  Store s = open_store(dir);
  ASSERT_TRUE(s.set_meta("hlc", (kiv_core::hlc::Hlc{kNow, 99'998}.meta_text())).has_value());
  capture(s, "Three fields");
  auto st = s.conn().prepare("SELECT hlc FROM changes ORDER BY seq");
  ASSERT_TRUE(st.has_value());
  std::vector<std::string> got;
  while (*st->step()) got.push_back(st->text(0));
  const std::string& d = s.device();
  EXPECT_EQ(got, (std::vector<std::string>{
                     kiv_core::hlc::clock_text(kNow, 99'999, d),
                     kiv_core::hlc::clock_text(kNow + 1, 0, d),
                     kiv_core::hlc::clock_text(kNow + 1, 1, d),
                 }));
  for (const auto& h : got) EXPECT_TRUE(kiv_core::hlc::fixed_width(h)) << h;
  EXPECT_EQ(*s.meta("hlc"), (kiv_core::hlc::Hlc{kNow + 1, 1}.meta_text()));
}

// The assistant server in a process of its own, open on the file before
// this process merges a change from a peer whose clock runs a minute fast.
TEST(StoreClock, AnotherProcessStampsAboveWhatThisOneMerged) {
  kiv_test::TempDir dir;
  const std::string token = "clock-test-token-of-32-bytes-xx";
  const int port = kiv_test::free_port();
  { Store first = open_store(dir); }
  kiv_test::Background server(kiv_test::orvane_path(),
                              {"--mcp", "--db", dir.file("kiv.db"), "--http",
                               "127.0.0.1:" + std::to_string(port), "--token", token});
  auto call = [&](const std::string& tool, const Json& args) {
    Json body = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", args}}}};
    std::string b = body.dump();
    std::string answer = kiv_test::http_exchange(
        port, "POST /" + token + "/mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"isError\":true"), std::string::npos) << answer;
    return answer;
  };
  call("list_tasks", {{"view", "inbox"}});  // the server is up and has read the clock

  Store app = open_store(dir);
  std::string id = capture(app, "Plan");
  const std::string theirs =
      kiv_core::hlc::clock_text(kiv_core::clock::now_ms() + 60'000, 0, "9f2c41aa");
  auto n = app.apply_remote({RemoteChange{theirs, "9f2c41aa", "task", id, "title", "Theirs"}});
  ASSERT_TRUE(n.has_value()) << n.error().full();
  ASSERT_EQ(*n, 1u);

  Mark m = mark(app);
  call("update_task", {{"id", id}, {"title", "Mine"}});
  expect_stamped_above(app, m, "the assistant's rename");
  EXPECT_EQ(text(app, "SELECT title FROM tasks WHERE id = '" + id + "'"), "Mine");

  // Both processes write at once.
  m = mark(app);
  std::thread assistant([&] {
    for (int k = 0; k < 40; ++k) call("add_task", {{"title", "a" + std::to_string(k)}});
  });
  for (int k = 0; k < 40; ++k) capture(app, "b" + std::to_string(k));
  assistant.join();
  expect_stamped_above(app, m, "the burst");
  EXPECT_EQ(number(app, "SELECT COUNT(*) FROM tasks"), 81);
  EXPECT_EQ(shared_texts(app), 0);
  expect_growing_in_log_order(app);
}
