/*
 * Converts reminder texts to UTC instants and back, picks the open tasks' reminders that fall in a
 * window, and keeps the time of the last check in the meta table. Text with an offset is resolved
 * by arithmetic alone, while text without one is split into fields and then matched against the C
 * library's local time zone. The window test runs on parsed instants in memory, because texts in
 * mixed forms and offsets do not sort by time. What save_seen() writes through format_utc() is
 * read back by seen() with the strict RFC 3339 reader, so those two must keep agreeing on the
 * form.
 */
#include "core/tasks/remind.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/tasks/kiv.hpp"
#include "core/store/sqlite.hpp"

namespace kiv_core::remind {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// How long, in milliseconds, the separate connection of save_seen() waits on another connection's
// lock before SQLite reports busy.
constexpr int kSaveBusyTimeoutMs = 5000;

// A small cursor over the text for the fixed formats below.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  bool done() const { return pos == s.size(); }
  // Exactly `n` digits.
  bool digits(int n, int& out) {
    // A failed read leaves both `pos` and `out` as they were, since they are assigned only after
    // all `n` digits have passed.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  // One or two digits.
  bool num12(int& out) {
    if (!digits(1, out)) return false;
    int more;
    // Takes the second digit greedily: "12" gives 1 * 10 + 2 = 12, while "1-" stops at 1 and
    // leaves the dash for the caller.
    if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && digits(1, more)) out = out * 10 + more;
    return true;
  }
  bool lit(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool one_of(std::string_view cs) {
    if (pos < s.size() && cs.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Upper bounds are enough for the time of day because the reader takes digits only, so no field is
// negative. Second 60 is refused, so a leap second does not parse.
bool valid(const Civil& c) {
  using namespace std::chrono;
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  return year_month_day{year{c.year}, month{static_cast<unsigned>(c.month)},
                        day{static_cast<unsigned>(c.day)}}
      .ok();
}

// Seconds since the epoch of the civil time read as UTC.
int64_t as_utc_seconds(const Civil& c) {
  using namespace std::chrono;
  // Callers check valid() first; converting a date with a month outside 1-12 has no specified
  // result.
  sys_days d = year_month_day{year{c.year}, month{static_cast<unsigned>(c.month)},
                              day{static_cast<unsigned>(c.day)}};
  return d.time_since_epoch().count() * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

bool read_date(Reader& r, Civil& c) {
  return r.digits(4, c.year) && r.lit('-') && r.digits(2, c.month) && r.lit('-') &&
         r.digits(2, c.day);
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  Reader r{text};
  Civil c;
  if (!read_date(r, c) || !r.one_of("Tt ")) return std::nullopt;
  if (!(r.digits(2, c.hour) && r.lit(':') && r.digits(2, c.minute) && r.lit(':') &&
        r.digits(2, c.second)))
    return std::nullopt;
  int64_t frac_ns = 0;
  if (r.lit('.')) {
    int count = 0;
    // The first fraction digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After
    // nine digits the scale is 0, and further digits are consumed but add nothing.
    int64_t scale = 100000000;
    while (r.pos < text.size() && text[r.pos] >= '0' && text[r.pos] <= '9') {
      frac_ns += (text[r.pos] - '0') * scale;
      scale /= 10;
      ++r.pos;
      ++count;
    }
    if (count == 0) return std::nullopt;
  }
  int offset_s = 0;
  if (!r.one_of("Zz")) {
    int sign;
    if (r.lit('+')) {
      sign = 1;
    } else if (r.lit('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    int oh, om;
    if (!(r.digits(2, oh) && r.lit(':') && r.digits(2, om)) || oh > 23 || om > 59)
      return std::nullopt;
    offset_s = sign * (oh * 3600 + om * 60);
  }
  if (!r.done() || !valid(c)) return std::nullopt;
  // Local time is UTC plus the offset, so the offset is taken away: 12:00 at +02:00 has offset_s
  // 7200 and becomes 10:00 UTC.
  int64_t secs = as_utc_seconds(c) - offset_s;
  return Instant(seconds(secs)) + nanoseconds(frac_ns);
}

// One of the local forms; each must match the whole text. The reader takes
// one or two digits for each field after the year; `full_width` asks for two.
std::optional<Civil> parse_local_fields(std::string_view text, bool full_width = false) {
  struct Form {
    char sep;
    bool with_seconds;
  };
  // Each form starts with a fresh reader and fresh fields, so a partial match leaves nothing
  // behind. "2026-01-05T09:30" fails the first form at the missing seconds and matches the second
  // with second 0.
  for (Form f : {Form{'T', true}, Form{'T', false}, Form{' ', false}}) {
    Reader r{text};
    Civil c;
    auto field = [&](int& out) { return full_width ? r.digits(2, out) : r.num12(out); };
    bool ok = r.digits(4, c.year) && r.lit('-') && field(c.month) && r.lit('-') &&
              field(c.day) && r.lit(f.sep) && field(c.hour) && r.lit(':') && field(c.minute);
    if (ok && f.with_seconds) ok = r.lit(':') && field(c.second);
    if (ok && r.done() && valid(c)) return c;
  }
  return std::nullopt;
}

// The UTC instant at which the local clock shows `c`: the earlier of two
// when the hour repeats, none when it is skipped.
std::optional<int64_t> local_to_utc(const Civil& c) {
  // The fields read as UTC are off by the zone's offset, which itself depends on the instant
  // sought. So offsets are sampled around that time, and each gives a candidate that must prove
  // itself through shows().
  int64_t naive = as_utc_seconds(c);
  auto offset_at = [](int64_t t) -> std::optional<int64_t> {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    if (!localtime_r(&tt, &tm)) return std::nullopt;
    return tm.tm_gmtoff;
  };
  auto shows = [&](int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    if (!localtime_r(&tt, &tm)) return false;
    return tm.tm_year + 1900 == c.year && tm.tm_mon + 1 == c.month && tm.tm_mday == c.day &&
           tm.tm_hour == c.hour && tm.tm_min == c.minute && tm.tm_sec == c.second;
  };
  std::optional<int64_t> best;
  // Zone offsets change at most once within a day in practice; the offsets a
  // day before and a day after cover both sides of a change.
  for (int64_t probe : {naive - 86400, naive, naive + 86400}) {
    auto off = offset_at(probe);
    if (!off) continue;
    int64_t candidate = naive - *off;
    // When clocks go back from +02:00 to +01:00 at 03:00, 02:30 gives 00:30 and 01:30 UTC; both
    // show 02:30 and the smaller wins. In a skipped hour no candidate shows the wanted fields, so
    // `best` stays empty.
    if (shows(candidate) && (!best || candidate < *best)) best = candidate;
  }
  return best;
}

}  // namespace

std::optional<Instant> parse(std::string_view text) {
  const std::string t = kiv::trim(text);
  if (auto at = parse_rfc3339(t)) return at;
  auto c = parse_local_fields(t);
  if (!c) return std::nullopt;
  auto secs = local_to_utc(*c);
  if (!secs) return std::nullopt;
  return Instant(seconds(*secs));
}

bool well_formed(std::string_view text) {
  // Full width makes this stricter than parse(): "2026-1-5T9:30" is readable there but is refused
  // here.
  return parse_rfc3339(text).has_value() || parse_local_fields(text, true).has_value();
}

std::string format_utc(Instant at) {
  using namespace std::chrono;
  // Flooring, unlike truncation, keeps the time of day non-negative before 1970: one second before
  // the epoch gives 1969-12-31 and 86399 s, printed as 23:59:59.
  sys_days day = floor<days>(at);
  year_month_day ymd{day};
  auto in_day = at - day;
  int64_t ns_of_day = duration_cast<nanoseconds>(in_day).count();
  int64_t secs = ns_of_day / 1000000000;
  int64_t frac = ns_of_day % 1000000000;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // Picks the shortest width that loses nothing: 250000000 ns prints ".250", while 1500 ns is
    // not a whole microsecond and prints ".000001500".
    if (frac % 1000000 == 0) {
      std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1000000));
    } else if (frac % 1000 == 0) {
      std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1000));
    } else {
      std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    }
    out += f;
  }
  return out + "+00:00";
}

Result<std::optional<Instant>> seen(store::Store& store) {
  std::optional<std::string> text = KIV_TRY(store.meta(kSeenKey));
  if (!text) return std::optional<Instant>();
  return parse_rfc3339(*text);
}

Result<std::vector<Reminder>> between(store::Store& store, Instant from, Instant to) {
  auto st = KIV_TRY(store.conn().cached(
      "SELECT id, title, reminder_at FROM tasks WHERE deleted = 0 AND status = 'open' AND "
      "reminder_at IS NOT NULL AND reminder_at <> ''"));
  std::vector<Reminder> due;
  while (KIV_TRY(st.step())) {
    std::optional<Instant> at = parse(st.text(2));
    // With the start excluded and the end included, back-to-back windows sharing a boundary report
    // a reminder at that boundary once, in the earlier window.
    if (!at || !(from < *at && *at <= to)) continue;
    due.push_back({st.text(0), st.text(1), *at});
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const Reminder& a, const Reminder& b) { return a.at < b.at; });
  return due;
}

Status save_seen(const store::FileId& file, Instant at) {
  auto conn = KIV_TRY(store::open_connection(file));
  KIV_TRY(conn.set_busy_timeout(kSaveBusyTimeoutMs));
  // The key literal here must stay equal to kSeenKey, which seen() looks up.
  auto st = KIV_TRY(conn.prepare(
      "INSERT INTO meta(key, value) VALUES ('remind_seen', ?1) ON CONFLICT(key) DO UPDATE SET "
      "value = excluded.value"));
  st.bind(1, format_utc(at));
  return st.run();
}

}  // namespace kiv_core::remind
