// Reminders that fall due: reading the reminder texts of tasks, finding the
// ones inside a window of time, and keeping the time of the last check.
//
// A reminder text is RFC 3339 with an offset, or a local date and time
// without one (the page writes "YYYY-MM-DDTHH:MM"). Every comparison is
// made on UTC instants after reading; the texts are never compared.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/store/store.hpp"

namespace kiv_core::remind {

// A UTC date and time with nanosecond precision.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// One due reminder.
struct Reminder {
  std::string id;     // the task's id
  std::string title;  // the task's title
  Instant at;         // when it is due
  bool operator==(const Reminder&) const = default;
};

// The meta key that holds the time of the last check.
inline constexpr std::string_view kSeenKey = "remind_seen";

// The time of the last check, read from meta `remind_seen`; none when the
// key is absent or its value is not RFC 3339. Fails only when the meta
// table cannot be read.
Result<std::optional<Instant>> seen(store::Store& store);

// Reads a reminder text (trimmed of white space at both ends): RFC 3339
// date and time (seconds required, optional fraction, "Z" or an offset;
// T and Z in either case, or a space for the T) as that instant; else a
// local date and time in one of "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M",
// "%Y-%m-%d %H:%M", read in the local time zone (TZ). A local time that
// occurs twice gives the earlier instant; one that never occurs (skipped
// when the clocks go forward), a bare date or anything else gives none.
std::optional<Instant> parse(std::string_view text);

// Whether `text` is a reminder time in a form this program stores: RFC 3339
// as parse() reads it, or a local date and time "YYYY-MM-DDTHH:MM" (the
// page's form), "YYYY-MM-DDTHH:MM:SS" or "YYYY-MM-DD HH:MM", each field of
// its full width; the day and the time of day must exist. Unlike parse(),
// it takes the text as it stands (no trimming) and does not ask the local
// time zone, so a local time skipped when the clocks go forward passes.
bool well_formed(std::string_view text);

// The reminders of live, open tasks whose reminder instant lies in
// (from, to]: after `from`, up to and including `to`; earliest first,
// equal instants in the order the query yields them. Unreadable reminder
// texts are skipped. Fails with SQLite's error; nothing is returned then.
Result<std::vector<Reminder>> between(store::Store& store, Instant from, Instant to);

// Stores `at` in meta `remind_seen` as RFC 3339 UTC text with "+00:00"
// (a fraction of 3, 6 or 9 digits only when not zero), on a connection of
// its own to the store's file `file` with a 5 s busy timeout, committed at
// once outside any change-log transaction. The caller need not hold the
// store. The file must still be at its path: one that is gone, or another
// in its place, fails with "opening {path}: ..." (store::open_connection)
// and is neither made anew nor touched. On failure the stored time is
// unchanged.
Status save_seen(const store::FileId& file, Instant at);

// RFC 3339 text of an instant in UTC, in the form save_seen writes.
std::string format_utc(Instant at);

}  // namespace kiv_core::remind
