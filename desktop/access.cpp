/*
 * Holds the state that the desktop's threads share: the wake channel, the label of the current
 * holder, the slow log's path, the retry rule and the last transaction number seen. Pointers and
 * texts each sit behind their own mutex and are handed out as copies; plain numbers are atomics. A
 * number read by max_seq goes to outside_change, and when that finds it has grown,
 * report_outside_change tells the window and wakes whoever waits on the channel. Timings and
 * window notes end in append_line, which does nothing while no path is set.
 */
#include "desktop/access.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "desktop/services.hpp"

namespace kiv_desktop_lib {

namespace {

// Calls whose wait and run together stay below this are not logged.
constexpr uint64_t kSlowThresholdMs = 250;
// A page note keeps this many characters.
constexpr size_t kNoteChars = 300;

std::mutex g_wake_mutex;
std::shared_ptr<WakeChannel> g_wake;  // WAKE

std::mutex g_holder_mutex;
std::string g_holder;  // HOLDER

std::mutex g_slow_log_mutex;
// No value means logging is off.
std::optional<std::string> g_slow_log;  // SLOW_LOG

// Bare counts, in milliseconds and seconds as the names say; retry_rule and set_retry_rule must
// agree on these units.
std::atomic<int64_t> g_retry_pause_ms{250};
std::atomic<int64_t> g_retry_budget_s{60};

// The local time as "%Y-%m-%d %H:%M:%S".
std::string local_stamp() {
  time_t secs = static_cast<time_t>(kiv_core::clock::now_ms() / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Appends one line to slow.log, creating it 0600: the log names what the
// user was doing, for their eyes only. Every failure is swallowed.
void append_line(const std::string& line) {
  // Works on a copy of the path, so no lock is held during the file's I/O.
  std::optional<std::string> path = slow_log();
  if (!path) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line, so the loop goes on with the rest; an error or a
    // zero gives up.
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// The first `n` characters (code points) of UTF-8 text; never cuts inside
// a character.
std::string first_chars(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. For "aéb"
    // and n = 2, b at byte 3 finds the count at 2, and the first three bytes are returned.
    if ((c & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace

std::atomic<int64_t> SEEN_SEQ{kSeqUnread};

// The first successful read only sets the mark. After it, 5 then 8 is a change and 8 then 8 is
// not; a failed read leaves the mark alone. The exchange is one atomic step, so if two threads
// both bring 8 after 5, only one of them reports it.
bool outside_change(const kiv_core::Result<int64_t>& read) {
  if (!read) return false;
  int64_t old = SEEN_SEQ.exchange(*read);
  return old != kSeqUnread && *read > old;
}

// Either pointer may be null. A closed channel is no failure here, so the result of send is
// dropped.
void report_outside_change(DesktopServices* events, WakeChannel* wake) {
  if (events) events->emit("synced", kiv_core::Json(1));
  if (wake) (void)wake->send();
}

// ---------------------------------------------------------------------------
// WakeChannel

bool WakeChannel::send() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++queued_;
  }
  // Notified after the lock is released, so the woken thread needn't wait for it.
  cv_.notify_one();
  return true;
}

// Takes one wake per call. Wakes queued before a close are still delivered: with two left, a
// closed channel gives true, true, then false without waiting. False alone doesn't tell a timeout
// from a close.
bool WakeChannel::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return queued_ > 0 || closed_; });
  if (queued_ == 0) return false;
  --queued_;
  return true;
}

// Takes the whole queue at once, so a burst of wakes can be answered by one round of work.
size_t WakeChannel::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(queued_, 0);
}

size_t WakeChannel::pending() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

void WakeChannel::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a receiver between its test and its sleep can't miss it; every
    // waiter must then be woken.
    closed_ = true;
  }
  cv_.notify_all();
}

void set_wake(std::shared_ptr<WakeChannel> channel) {
  std::lock_guard lock(g_wake_mutex);
  g_wake = std::move(channel);
}

// The caller's copy keeps the channel alive even if set_wake replaces it meanwhile.
std::shared_ptr<WakeChannel> wake_channel() {
  std::lock_guard lock(g_wake_mutex);
  return g_wake;
}

void send_wake() {
  if (auto channel = wake_channel()) channel->send();
}

// ---------------------------------------------------------------------------
// HOLDER and slow.log

void holding(std::string_view label) {
  std::lock_guard lock(g_holder_mutex);
  g_holder.assign(label);
}

std::string holder() {
  std::lock_guard lock(g_holder_mutex);
  return g_holder;
}

void set_slow_log(std::optional<std::string> path) {
  std::lock_guard lock(g_slow_log_mutex);
  g_slow_log = std::move(path);
}

std::optional<std::string> slow_log() {
  std::lock_guard lock(g_slow_log_mutex);
  return g_slow_log;
}

// held_by comes from the caller, because g_holder may name someone else by the time the line is
// written.
void slow(std::string_view label, std::string_view held_by, std::chrono::nanoseconds waited,
          std::chrono::nanoseconds ran) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto whole_ms = [](std::chrono::nanoseconds d) -> uint64_t {
    // A negative span counts as 0; cast to unsigned, it would become a huge number and pass the
    // threshold.
    return d.count() <= 0 ? 0 : static_cast<uint64_t>(duration_cast<milliseconds>(d).count());
  };
  uint64_t waited_ms = whole_ms(waited);
  uint64_t ran_ms = whole_ms(ran);
  // The sum decides: 200 ms waited and 40 run is left out, 200 and 50 is logged. Testing this
  // first spares quick calls the log's mutex.
  if (waited_ms + ran_ms < kSlowThresholdMs) return;
  if (!slow_log()) return;
  std::string line = local_stamp();
  line += ' ';
  line += label;
  line += ": waited " + std::to_string(waited_ms) + " ms (held by ";
  line += held_by;
  line += "), ran " + std::to_string(ran_ms) + " ms\n";
  append_line(line);
}

// Has no time threshold: every note is written while a log is set, cut to kNoteChars.
void note_slow(std::string_view what) {
  if (!slow_log()) return;
  append_line(local_stamp() + " window: " + first_chars(what, kNoteChars) + "\n");
}

kiv_core::Result<int64_t> max_seq(kiv_core::store::Store& store) {
  // max over an empty table is NULL, which coalesce turns into 0.
  auto st = KIV_TRY(store.conn().cached("SELECT coalesce(max(seq), 0) FROM txns"));
  return kiv_core::sql::query_one(st, [](kiv_core::sql::Statement& s) { return s.int64(0); });
}

std::string today() { return kiv_core::clock::local_today(); }

std::string err(const kiv_core::Error& e) { return e.top(); }

RetryRule retry_rule() {
  return RetryRule{std::chrono::milliseconds(g_retry_pause_ms.load()),
                   std::chrono::seconds(g_retry_budget_s.load())};
}

void set_retry_rule(RetryRule rule) {
  g_retry_pause_ms.store(rule.pause.count());
  g_retry_budget_s.store(rule.budget.count());
}

namespace detail {
// Goes by the wording of the error's full text, so rewording these messages on the way up would
// stop them being recognised as busy.
bool is_busy(const kiv_core::Error& e) {
  std::string full = e.full();
  return full.find("database is locked") != std::string::npos ||
         full.find("database is busy") != std::string::npos;
}
}  // namespace detail

}  // namespace kiv_desktop_lib
