// The sync settings in the meta table, and invitations to other devices.

#include "core/sync/config.hpp"

#include <qrencode.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiv_core::sync {

namespace {

// Keeps the relay address and the key in the store's meta table, and turns the same pair into an
// invitation link or QR code and back. enable writes the pair, config reads it and disable clears
// it. invite_text builds the link, invite_qr_svg draws that link, and parse_invite takes it apart
// again or accepts a bare code. Codes from outside and from meta alike pass through
// Key::from_code, so a Config exists only once its key has been read.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of a Unicode white-space character encoded in UTF-8 at s[i], or 0.
size_t white_space_len(std::string_view s, size_t i) {
  // Reading past the end gives 0, which none of the tests below match, so a sequence cut short by
  // the end of the text is not white space.
  auto u = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned char c = u(i);
  if (is_ascii_space(c)) return 1;
  if (c == 0xC2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && u(i + 1) == 0x80) {
    unsigned char d = u(i + 2);
    // E2 80 80 to E2 80 8A are U+2000 to U+200A; A8, A9 and AF stand for U+2028, U+2029 and
    // U+202F.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && u(i + 1) == 0x81 && u(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = white_space_len(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the end: step back over whole characters that are white space.
  for (;;) {
    size_t end = s.size();
    if (end == 0) break;
    size_t begin = end - 1;
    // Continuation bytes look like 10xxxxxx, so this stops at a lead byte or at four bytes, the
    // longest UTF-8 character. For a text ending in E3 80 80, begin goes back two bytes and end -
    // begin is 3.
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4)
      --begin;
    // The lengths must agree: a space followed by a stray 80 byte gives 1 against 2, and both
    // stay.
    if (white_space_len(s, begin) == end - begin) {
      s.remove_suffix(end - begin);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

std::string default_relay_url() { return KIV_DEFAULT_RELAY_URL; }

Result<std::optional<Config>> config(store::Store& store) {
  auto code = KIV_TRY(store.meta("sync_code"));
  auto url = KIV_TRY(store.meta("sync_url"));
  if (!code || !url) return std::optional<Config>();
  Key key = KIV_TRY(Key::from_code(*code));
  // The code yields the key and is as secret, so its text is wiped once the key is made.
  sodium_memzero(code->data(), code->size());
  return std::optional<Config>(Config{std::move(*url), std::move(key)});
}

Result<std::string> enable(store::Store& store, std::string_view url,
                           std::optional<std::string_view> code) {
  Result<Key> made = code ? Key::from_code(*code) : Key::generate();
  Key key = KIV_TRY(std::move(made));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string canonical = key.code();
  // On a store without sync, a failure after this write leaves a url without a code, which config
  // still reads as no configuration.
  KIV_TRY(store.set_meta("sync_url", std::string(url)));
  KIV_TRY(store.set_meta("sync_code", canonical));
  KIV_TRY(store.set_meta("sync_after", std::string("0")));
  return canonical;
}

Status disable(store::Store& store) {
  // With the url deleted first, config finds no configuration even if a later delete fails.
  for (const char* key : {"sync_url", "sync_code", "sync_after", "sync_last"})
    KIV_TRY(store.set_meta(key, std::nullopt));
  return {};
}

std::string invite_text(std::string_view url, const Key& key) {
  std::string out(kInvitePrefix);
  out.append("url=").append(url).append("&code=").append(key.code());
  return out;
}

Result<Config> parse_invite(std::string_view text) {
  return parse_invite(text, default_relay_url());
}

Result<Config> parse_invite(std::string_view text, std::string_view default_url) {
  std::string_view t = trim_unicode(text);
  // Any other text, a foreign link included, is judged by Key::from_code and gets its error, not
  // kNotAnInvite.
  if (t.size() < kInvitePrefix.size() || !t.starts_with(kInvitePrefix)) {
    Key key = KIV_TRY(Key::from_code(t));
    return Config{std::string(default_url), std::move(key)};
  }
  std::string_view rest = t.substr(kInvitePrefix.size());
  std::optional<std::string_view> url, code;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      // Only the first '=' splits, so "url=x?a=b" gives the value "x?a=b". Unknown names are
      // passed over.
      std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (name == "code") code = value;
      else if (name == "url") url = value;
    }
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (!code) return fail(std::string(kNotAnInvite));
  Key key = KIV_TRY(Key::from_code(*code));
  return Config{url ? std::string(*url) : std::string(default_url), std::move(key)};
}

Result<std::string> invite_qr_svg(std::string_view url, const Key& key) {
  static constexpr int kMinPixels = 220;
  static constexpr int kQuietZone = 4;
  std::string text = invite_text(url, key);
  // The encoder takes a C string and would stop at a NUL, drawing a shortened link without an
  // error.
  if (text.find('\0') != std::string::npos) return fail("the invitation holds a NUL character");
  // Cleared so that an older error is not reported as the encoder's.
  errno = 0;
  QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  sodium_memzero(text.data(), text.size());
  if (!qr) return fail(errno ? std::strerror(errno) : "the QR encoder failed");
  const int n = qr->width;
  const int side = n + 2 * kQuietZone;
  // Division rounded up: 29 modules make side 37, px = 256 / 37 = 6 and total 222.
  const int px = std::max(1, (kMinPixels + side - 1) / side);
  const int total = side * px;
  const std::string t = std::to_string(total);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
  svg.append(t).append("\" height=\"").append(t).append("\" viewBox=\"0 0 ").append(t);
  svg.append(" ").append(t).append("\" shape-rendering=\"crispEdges\"><rect width=\"").append(t);
  svg.append("\" height=\"").append(t).append("\" fill=\"#fff\"/><path fill=\"#000\" d=\"");
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // The lowest bit of a libqrencode module is its colour; the others describe its role.
      if (!(qr->data[y * n + x] & 1)) continue;
      // One square per dark module; runs along a row are merged.
      int run = 1;
      while (x + run < n && (qr->data[y * n + x + run] & 1)) ++run;
      // Each run is one closed rectangle: with px 6, three dark modules from the top left corner
      // give "M24 24h18v6h-18z".
      svg.append("M").append(std::to_string((x + kQuietZone) * px));
      svg.append(" ").append(std::to_string((y + kQuietZone) * px));
      svg.append("h").append(std::to_string(run * px));
      svg.append("v").append(std::to_string(px));
      svg.append("h-").append(std::to_string(run * px)).append("z");
      // The loop's own ++x adds the last step, landing just after the run.
      x += run - 1;
    }
  }
  svg += "\"/></svg>";
  QRcode_free(qr);
  return svg;
}

}  // namespace kiv_core::sync
