// The program's one view of the current time, so that tests can set it.
//
// By default every function reads the system clock and the local time zone
// (TZ). A test may pin the time with set_fixed_now_ms; the pin holds for the
// whole process until cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv_core::clock {

// Milliseconds since the Unix epoch, UTC.
int64_t now_ms();

// The local calendar date of now_ms() as "YYYY-MM-DD".
std::string local_today();

// The local calendar date of a UTC instant (milliseconds) as "YYYY-MM-DD".
std::string local_date_of(int64_t ms);

// Pins now_ms() to `ms`, or returns it to the system clock with nullopt.
void set_fixed_now_ms(std::optional<int64_t> ms);

}  // namespace kiv_core::clock
