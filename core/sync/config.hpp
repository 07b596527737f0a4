// The sync settings in the store's meta table, and invitations to other
// devices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/store/store.hpp"
#include "core/sync/sealing.hpp"

namespace kiv_core::sync {

// The relay used when an invitation names none, for a bare sync code, and
// when sync is turned on without any code: a build setting.
std::string default_relay_url();

inline constexpr std::string_view kInvitePrefix = "orvane://sync?";
inline constexpr std::string_view kNotAnInvite = "That QR code is not a Orvane sync code";

struct Config {
  std::string url;
  Key key;
};

// The stored configuration: none unless both "sync_code" and "sync_url" are
// in meta. A stored code that does not read fails with "That sync code is
// not valid"; a meta read error passes through.
// REQUIRES: the store lock.
Result<std::optional<Config>> config(store::Store& store);

// Turns sync on: the key from `code` (or a new random key), every trailing
// "/" removed from `url`, then "sync_url", "sync_code" (canonical) and
// "sync_after" = "0" written in this order. The key is settled before the
// first write, so a bad code or missing randomness writes nothing. Returns
// the canonical code. "sync_last", "files_full_at" and "file_up:" markers
// are left alone. REQUIRES: the store lock.
Result<std::string> enable(store::Store& store, std::string_view url,
                           std::optional<std::string_view> code);

// Turns sync off: deletes "sync_url", "sync_code", "sync_after", "sync_last"
// in this order, stopping at the first error. REQUIRES: the store lock.
Status disable(store::Store& store);

// The invitation link "orvane://sync?url={}&code={}" (neither encoded).
std::string invite_text(std::string_view url, const Key& key);

// Reads an invitation link or a bare sync code (trimmed first). A text that
// does not begin with "orvane://sync?" exactly is a bare code on the default
// relay (`default_url`). In a link, "url" and "code" pieces are taken
// unchanged (the last of each wins); no code gives "That QR code is not a
// Orvane sync code", no url the default relay.
Result<Config> parse_invite(std::string_view text);
Result<Config> parse_invite(std::string_view text, std::string_view default_url);

// The invitation as a QR code (level M, smallest version, automatic modes)
// in SVG: black on white, a 4-module quiet zone, square modules of the
// smallest whole pixel size that makes the picture at least 220 px wide.
Result<std::string> invite_qr_svg(std::string_view url, const Key& key);

}  // namespace kiv_core::sync
