// The hybrid logical clock that orders changes across devices.
//
// A clock text is "{wall:013}-{counter:05}-{device}"; texts compare as plain
// bytes, which, thanks to the fixed widths, orders by wall, then counter, then
// device. A store's clock changes only inside the transaction holding the
// store, so it needs no lock of its own. The clock belongs to the database
// file, not to one store: every write transaction first raises the store's
// clock to the one stored in the file (see Store::begin_kind).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kiv_core::hlc {

// One day: a received change stamped further ahead of this device's wall
// clock waits unmerged, so a peer's wrong clock can't drag every clock along.
inline constexpr int64_t kMaxAheadMs = 24LL * 60 * 60 * 1000;

// The greatest counter that keeps its five digits.
inline constexpr uint32_t kMaxCounter = 99'999;

struct Hlc {
  int64_t wall = 0;       // ms since the Unix epoch of the latest change seen
  uint32_t counter = 0;   // changes stamped since wall last moved forward

  // Advances the clock for a new local change at `now` (ms) and returns its
  // clock text, greater than every text the clock gave or was raised to.
  // When now is not later than wall, the counter grows instead; past
  // kMaxCounter the wall moves on by one millisecond and the counter starts
  // again at 0, so that the text keeps its widths.
  std::string tick(int64_t now, std::string_view device);

  // Moves the clock up to (wall, counter) when that is ahead of it.
  void raise(int64_t other_wall, uint32_t other_counter);

  // "{wall:013}-{counter:05}": the clock as the meta key hlc stores it.
  std::string meta_text() const;

  // Reads (wall, counter) from a clock text or a meta value. Never fails:
  // a piece that does not read as a number gives 0; further pieces are ignored.
  static std::pair<int64_t, uint32_t> parse(std::string_view text);
};

// True when `text` keeps the fixed widths: exactly 13 digits, "-", exactly
// 5 digits, "-", then the device. Only such texts order correctly against
// each other, so a received text of another shape is never merged.
bool fixed_width(std::string_view text);

// "{wall:013}-{counter:05}-{device}".
std::string clock_text(int64_t wall, uint32_t counter, std::string_view device);

}  // namespace kiv_core::hlc
