// The sync key: its code, the values derived from it, and sealing and
// opening the payloads the relay stores.

#include "core/sync/sealing.hpp"

#include <sodium.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/base/base64.hpp"
#include "core/base/os_random.hpp"

namespace kiv_core::sync {

namespace {

// Called at the start of each function here that uses libsodium's ciphers or codecs. call_once
// makes concurrent first callers wait until the one initialisation has finished.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      // Only when the library cannot initialise at all; every later call
      // would fail loudly, so there is nothing better to do here.
    }
  });
}

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;      // 16
constexpr int kDeflateLevel = 6;
constexpr size_t kInflateBuffer = 32 * 1024;
// The most one sealed item may inflate to. A change batch of 20,000 changes
// and a file of 20 MiB in base64 both stay well below it; a small item that
// claims more is a compression bomb.
constexpr size_t kMaxInflatedBytes = size_t{64} << 20;

// Takes five bits at a time from the top and pads the last group with zero bits. 32 bytes are 256
// bits: 51 full characters and one bit left, which is shifted up by 4 for the 52nd. Old bits
// pushed out of `buffer` do no harm, as at most 12 are still needed.
std::string base32_encode(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve((n * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Strict unpadded base32: alphabet, length and zero trailing bits.
std::optional<std::string> base32_decode(std::string_view text) {
  // No whole number of bytes encodes to these lengths (mod 8).
  switch (text.size() % 8) {
    // One, three or six characters carry 5, 15 or 30 bits, which leaves 5, 7 or 6 bits over whole
    // bytes: at least one character too many.
    case 1: case 3: case 6: return std::nullopt;
    default: break;
  }
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  // Leftover bits must be zero so that each key has one spelling: "AE" decodes to the byte 1,
  // while "AB" leaves the bits 01 and is refused.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hex(const uint8_t* data, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// The whole plaintext as one raw DEFLATE stream (no header, no trailer).
Result<std::string> deflate_raw(std::string_view in) {
  z_stream s{};
  // Negative window bits select the raw format with a 32 KiB window; inflate_raw must use the same
  // setting.
  if (int rc = deflateInit2(&s, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return fail(zError(rc));
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete. Anything but Z_STREAM_END is therefore an error.
  std::string out(deflateBound(&s, in.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&s, Z_FINISH);
  // Copied before deflateEnd, which releases the stream the text belongs to.
  std::string msg = s.msg ? s.msg : zError(rc);
  out.resize(s.total_out);
  deflateEnd(&s);
  if (rc != Z_STREAM_END) return fail(msg);
  return out;
}

// Inflates one raw DEFLATE stream to its end through a 32 KiB buffer.
Result<std::string> inflate_raw(std::string_view in) {
  z_stream s{};
  if (int rc = inflateInit2(&s, -15); rc != Z_OK) return fail(zError(rc));
  std::string out;
  std::string buffer(kInflateBuffer, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    s.next_out = reinterpret_cast<Bytef*>(buffer.data());
    s.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&s, Z_NO_FLUSH);
    // Tested before the chunk is appended, so `out` never grows past the limit, whatever the
    // stream claims.
    if (out.size() + (buffer.size() - s.avail_out) > kMaxInflatedBytes) {
      inflateEnd(&s);
      return fail("sync data inflates to more than " + std::to_string(kMaxInflatedBytes >> 20) +
                  " MiB");
    }
    out.append(buffer.data(), buffer.size() - s.avail_out);
    if (rc == Z_STREAM_END) break;
    // No progress and no input left means the stream was cut short; without this case a truncated
    // item would get only zlib's general buffer error.
    if (rc == Z_BUF_ERROR && s.avail_in == 0) {
      inflateEnd(&s);
      return fail("unexpected end of compressed data");
    }
    if (rc != Z_OK) {
      std::string msg = s.msg ? s.msg : zError(rc);
      inflateEnd(&s);
      return fail(msg);
    }
  }
  inflateEnd(&s);
  return out;
}

// The cipher key for one seal or open, wiped when the call ends.
struct CipherKey {
  Key::Bytes bytes;
  // The cipher key is derived under its own label, apart from the account id and token that go to
  // the relay, so those values do not reveal it.
  explicit CipherKey(const Key& key) : bytes(key.derive(kCipherLabel)) {}
  ~CipherKey() { sodium_memzero(bytes.data(), bytes.size()); }
  // Not copyable, so no second copy is left behind unwiped.
  CipherKey(const CipherKey&) = delete;
  CipherKey& operator=(const CipherKey&) = delete;
};

}  // namespace

// sodium_memzero is used for secrets because, unlike a plain memset, it is not optimised away just
// before the memory is released.
Key::~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }

Result<std::string> random_bytes(size_t n) {
  auto bytes = os_random(n);
  if (!bytes) return fail("no randomness: " + bytes.error().top());
  return bytes;
}

Result<Key> Key::generate() {
  std::string random = KIV_TRY(random_bytes(kSize));
  Bytes bytes;
  std::memcpy(bytes.data(), random.data(), kSize);
  // Each intermediate copy of the key is wiped as soon as the next one exists; only the Key itself
  // remains, and its destructor wipes it.
  sodium_memzero(random.data(), random.size());
  Key key(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

Result<Key> Key::from_code(std::string_view text) {
  std::string kept;
  // Reserved in full so the string never reallocates while it grows, which would leave parts of
  // the code in freed memory.
  kept.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Drops hyphens, spaces and non-ASCII bytes and raises the case, so "abcd-efgh" reads as
    // "ABCDEFGH". The digits 0, 1, 8 and 9 are kept and then make base32_decode fail; they are not
    // taken for similar letters.
    if (u < 0x80 && std::isalnum(u)) kept += static_cast<char>(std::toupper(u));
  }
  auto decoded = base32_decode(kept);
  sodium_memzero(kept.data(), kept.size());
  // Bad characters and a wrong length give the same error. A decoded value of the wrong size is
  // wiped too, as it may be most of a real key.
  if (!decoded || decoded->size() != kSize) {
    if (decoded) sodium_memzero(decoded->data(), decoded->size());
    return fail(std::string(kBadCode));
  }
  Bytes bytes;
  std::memcpy(bytes.data(), decoded->data(), kSize);
  sodium_memzero(decoded->data(), decoded->size());
  Key key(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

std::string Key::code() const {
  std::string plain = base32_encode(bytes_.data(), bytes_.size());
  std::string out;
  // Exactly fits a 32-byte key: 52 characters in 13 groups of four, with 12 hyphens between them.
  out.reserve(64);
  for (size_t i = 0; i < plain.size(); i += 4) {
    if (i > 0) out += '-';
    out.append(plain, i, 4);
  }
  sodium_memzero(plain.data(), plain.size());
  return out;
}

// HMAC-SHA256 of the label, keyed with the sync key. The same key and label give the same value on
// every device, so changing a label cuts a device off from data and accounts made with the old
// one.
Key::Bytes Key::derive(std::string_view label) const {
  init_sodium();
  Bytes out;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, bytes_.data(), bytes_.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                                label.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

std::string Key::account() const {
  Bytes d = derive(kAccountLabel);
  // Only the first 16 bytes are used, giving 32 hex digits; token() uses the whole value.
  std::string out = hex(d.data(), 16);
  sodium_memzero(d.data(), d.size());
  return out;
}

std::string Key::token() const {
  Bytes d = derive(kTokenLabel);
  std::string out = hex(d.data(), d.size());
  sodium_memzero(d.data(), d.size());
  return out;
}

// Compresses, then encrypts, since ciphertext no longer compresses. The result is nonce,
// ciphertext and tag in one string: 100 compressed bytes become 24 + 100 + 16 = 140.
Result<std::string> seal_json(const Key& key, std::string_view plaintext) {
  init_sodium();
  std::string compressed = KIV_TRY(deflate_raw(plaintext));
  // The cipher key is the same for every item, so the nonce must never repeat under it. 24 random
  // bytes make a repeat negligible without keeping a counter.
  std::string nonce = KIV_TRY(random_bytes(kNonceSize));
  CipherKey cipher(key);
  std::string out(kNonceSize + compressed.size() + kTagSize, '\0');
  std::memcpy(out.data(), nonce.data(), kNonceSize);
  unsigned long long written = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data() + kNonceSize), &written,
      reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size(),
      reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(),
      nullptr, reinterpret_cast<const unsigned char*>(nonce.data()), cipher.bytes.data());
  if (rc != 0) return fail("encryption failed");
  out.resize(kNonceSize + written);
  return out;
}

Result<std::string> seal(const Key& key, const std::vector<store::RemoteChange>& changes) {
  return seal_json(key, store::remote_batch_text(changes));
}

Result<std::string> open_json(const Key& key, std::string_view sealed) {
  init_sodium();
  // Guards the size subtraction below against wrapping. Input that has a nonce but less than a
  // whole tag passes here and is refused by the decryption.
  if (sealed.size() < kNonceSize + 1) return fail("sync data too short");
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string compressed(sealed.size() - kNonceSize, '\0');
  unsigned long long written = 0;
  int rc;
  {
    // The block ends the cipher key's life, and wipes it, before the inflating starts.
    CipherKey cipher(key);
    rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(compressed.data()), &written, nullptr,
        bytes + kNonceSize, sealed.size() - kNonceSize,
        reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(),
        bytes, cipher.bytes.data());
  }
  // A wrong key and altered data look the same here. Returning now also means inflate_raw only
  // sees bytes whose tag has been verified.
  if (rc != 0)
    return fail("Sync data could not be decrypted: is the sync code the same on every device?");
  compressed.resize(written);
  return inflate_raw(compressed);
}

std::string base64_encode(std::string_view bytes) {
  init_sodium();
  return base64_text(bytes, Base64::standard);
}

Result<std::string> base64_decode(std::string_view text) {
  init_sodium();
  // Rounded up, so it holds the result for any length: 8 characters get 9 bytes and need at most
  // 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder may stop at a foreign character and still report success, so
  // `end` must also be compared with the end of the text. The null ignore list means white space
  // is not skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("invalid base64 text");
  out.resize(len);
  return out;
}

}  // namespace kiv_core::sync
