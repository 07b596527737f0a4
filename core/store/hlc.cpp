#include "core/store/hlc.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace kiv_core::hlc {

namespace {

// Writes v in decimal at `at`, with zeros in front up to `width` digits;
// returns the end of what it wrote.
char* put_padded(char* at, uint64_t v, size_t width) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t k = n; k < width; ++k) *at++ = '0';
  while (n) *at++ = digits[--n];
  return at;
}

}  // namespace

std::string clock_text(int64_t wall, uint32_t counter, std::string_view device) {
  // Written once per logged change, so without the formatting machinery of
  // snprintf, which only the never-seen negative wall still goes through.
  char buf[48];  // at most 20 + 1 + 10 + 1 characters
  char* end;
  if (wall < 0) {
    int n = std::snprintf(buf, sizeof buf, "%013lld-", static_cast<long long>(wall));
    end = buf + n;
  } else {
    end = put_padded(buf, static_cast<uint64_t>(wall), 13);
    *end++ = '-';
  }
  end = put_padded(end, counter, 5);
  *end++ = '-';
  std::string out;
  out.reserve(static_cast<size_t>(end - buf) + device.size());
  out.append(buf, end);
  out += device;
  return out;
}

std::string Hlc::tick(int64_t now, std::string_view device) {
  if (now > wall) {
    wall = now;
    counter = 0;
  } else if (counter >= kMaxCounter) {
    // Six digits would no longer sort: the next millisecond instead.
    if (wall < INT64_MAX) wall += 1;
    counter = 0;
  } else {
    counter += 1;
  }
  return clock_text(wall, counter, device);
}

void Hlc::raise(int64_t other_wall, uint32_t other_counter) {
  if (other_wall > wall || (other_wall == wall && other_counter > counter)) {
    wall = other_wall;
    counter = other_counter;
  }
}

std::string Hlc::meta_text() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%013lld-%05u", static_cast<long long>(wall), counter);
  return buf;
}

namespace {

// A decimal number that may start with "+"; anything else reads as 0.
template <class T>
T read_number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '-' || piece.front() == '+') return 0;
  T value{};
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

std::pair<int64_t, uint32_t> Hlc::parse(std::string_view text) {
  size_t dash = text.find('-');
  std::string_view first = text.substr(0, dash);
  int64_t wall = read_number<int64_t>(first);
  uint32_t counter = 0;
  if (dash != std::string_view::npos) {
    std::string_view rest = text.substr(dash + 1);
    counter = read_number<uint32_t>(rest.substr(0, rest.find('-')));
  }
  return {wall, counter};
}

bool fixed_width(std::string_view text) {
  constexpr size_t kWall = 13, kCounter = 5;
  if (text.size() < kWall + kCounter + 2) return false;
  auto digits = [&](size_t from, size_t n) {
    for (size_t k = from; k < from + n; ++k)
      if (text[k] < '0' || text[k] > '9') return false;
    return true;
  };
  return digits(0, kWall) && text[kWall] == '-' && digits(kWall + 1, kCounter) &&
         text[kWall + 1 + kCounter] == '-';
}

}  // namespace kiv_core::hlc
