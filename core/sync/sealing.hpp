// The sync key, the values derived from it, and the sealing of every payload
// the relay stores. Pure computation: no state, no store, no network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/store/remote_change.hpp"

namespace kiv_core::sync {

// Derivation labels and associated data. Every device of a sync group must
// use the same four values: changing any of them makes everything already on
// the relay unreadable or unreachable. Never change them.
inline constexpr std::string_view kAccountLabel = "orvane-account";
inline constexpr std::string_view kTokenLabel = "orvane-auth";
inline constexpr std::string_view kCipherLabel = "orvane-seal-v1";
inline constexpr std::string_view kAssociatedData = "orvane-v1";

// The user-facing error of every unreadable sync code.
inline constexpr std::string_view kBadCode = "That sync code is not valid";

// The shared secret: 32 bytes. Its bytes are wiped when it is dropped.
class Key {
 public:
  static constexpr size_t kSize = 32;
  using Bytes = std::array<uint8_t, kSize>;

  explicit Key(const Bytes& bytes) : bytes_(bytes) {}
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  ~Key();

  // A new key of 32 random bytes from the operating system.
  // Fails with "no randomness: {the system's error}".
  static Result<Key> generate();

  // Reads a sync code leniently: keeps only the ASCII letters and digits,
  // upper-cases them and decodes strict unpadded base32 (alphabet, length
  // and zero trailing bits checked) that must give exactly 32 bytes.
  // The only error is "That sync code is not valid".
  static Result<Key> from_code(std::string_view text);

  // The sync code: base32 without padding (52 characters) cut into 13
  // groups of 4 joined by "-": 64 upper-case characters.
  std::string code() const;

  // HMAC-SHA-256 keyed with the 32 key bytes over the label's bytes.
  Bytes derive(std::string_view label) const;

  // The account id the relay sees: the first 16 bytes of derive(account
  // label) as 32 lower-case hex characters.
  std::string account() const;
  // The bearer token: derive(token label) as 64 lower-case hex characters.
  std::string token() const;

  const Bytes& bytes() const { return bytes_; }
  bool operator==(const Key& other) const { return bytes_ == other.bytes_; }

 private:
  Bytes bytes_;
};

// `n` random bytes from the operating system; "no randomness: {}" when the
// system cannot give them.
Result<std::string> random_bytes(size_t n);

// Seals plaintext bytes: raw DEFLATE at level 6, then XChaCha20-Poly1305
// (IETF) under the cipher key with a fresh 24-byte random nonce and the
// associated-data string. The result is nonce, ciphertext, tag. Errors:
// "no randomness: {}", "encryption failed", or the compressor's own text.
// The derived cipher key is wiped before returning, on every path.
Result<std::string> seal_json(const Key& key, std::string_view plaintext);

// Seals a change batch: the records as one compact JSON array.
Result<std::string> seal(const Key& key, const std::vector<store::RemoteChange>& changes);

// Opens a sealed payload and inflates it; the JSON is not parsed here.
// Errors: "sync data too short" under 25 bytes; "Sync data could not be
// decrypted: is the sync code the same on every device?" when the tag does
// not verify; "sync data inflates to more than 64 MiB" for a stream that
// would grow beyond that; the inflater's own text for a broken stream.
Result<std::string> open_json(const Key& key, std::string_view sealed);

// Standard base64 (with "=" padding) and its strict reading.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace kiv_core::sync
