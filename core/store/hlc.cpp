#include "core/store/hlc.hpp"

#include <charconv>
#include <cstdio>

namespace kiv_core::hlc {

namespace {

// Appends v in decimal, with zeros in front up to `width` digits.
void append_padded(std::string& out, uint64_t v, size_t width) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (n < width) out.append(width - n, '0');
  while (n) out += digits[--n];
}

}  // namespace

std::string clock_text(int64_t wall, uint32_t counter, std::string_view device) {
  // Written once per logged change, so without the formatting machinery of
  // snprintf, which only the never-seen negative wall still goes through.
  std::string out;
  if (wall < 0) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%013lld-", static_cast<long long>(wall));
    out.assign(buf, static_cast<size_t>(n));
  } else {
    out.reserve(21 + device.size());
    append_padded(out, static_cast<uint64_t>(wall), 13);
    out += '-';
  }
  append_padded(out, counter, 5);
  out += '-';
  out += device;
  return out;
}

std::string Hlc::tick(int64_t now, std::string_view device) {
  if (now > wall) {
    wall = now;
    counter = 0;
  } else {
    counter += 1;  // unsigned: wraps to 0 past its maximum
  }
  return clock_text(wall, counter, device);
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
