/*
 * Runs a sync round between the local store and a relay, and holds what the round is built from:
 * key and code handling, sealing, the relay client, invitations and the saving of received files.
 * run_with_files reads the configuration, pushes sealed change batches, uploads attachments, then
 * pulls page by page until the relay has nothing newer. The store's mutex is taken for short store
 * steps and released before each network request. Progress lives in store entries (the sync_after
 * cursor, the file_up: marks, files_full_at), each written only after the work it stands for, so
 * an interrupted round is repeated rather than lost.
 */
#include "core/base/paths.hpp"
#include "core/sync/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qrencode.h>
#include <sodium.h>
#include <sys/random.h>
#include <zlib.h>

#include "core/files/attach.hpp"
#include "core/base/civil_date.hpp"
#include "core/base/clock.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <system_error>
#include <cstring>
#include <utility>

namespace kiv_core::sync {

namespace {

// Functions that need libsodium for more than wiping memory reach this first, so callers have no
// start-up step to remember. call_once makes threads that arrive together wait for the one running
// the initialisation.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      // Only when the library cannot initialise at all; every later call
      // would fail loudly, so there is nothing better to do here.
    }
  });
}

// base32_decode has the inverse of this table written out as arithmetic (A to Z are 0 to 25, 2 to
// 7 are 26 to 31), so the two must change together.
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;      // 16
constexpr int kDeflateLevel = 6;
constexpr size_t kInflateBuffer = 32 * 1024;
// The most one sealed item may inflate to. A change batch of 20,000 changes
// and a file of 20 MiB in base64 both stay well below it; a small item that
// claims more is a compression bomb.
constexpr size_t kMaxInflatedBytes = size_t{64} << 20;

// `bits` counts the unread bits at the low end of `buffer`. At most 4 are left over when the next
// 8 arrive, so the older bits shifted off the top of the 32-bit word have already been written
// out. A 32-byte key is 256 bits: 51 full characters and one bit over, 52 characters in all.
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
  // The leftover bits are padded with zeros on the right. A 32-byte key leaves one bit, so its
  // last character is A (0) or Q (16).
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Strict unpadded base32: alphabet, length and zero trailing bits.
std::optional<std::string> base32_decode(std::string_view text) {
  // Whole bytes encode to lengths with remainder 0, 2, 4, 5 or 7. The others would leave at least
  // one entire character unused: 3 characters carry 15 bits, one byte and 7 spare bits.
  switch (text.size() % 8) {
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
    // One test is enough: fewer than 8 bits are pending before a character adds 5, so no character
    // completes more than one byte.
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  // Unused bits must be zero, or several texts would decode to the same bytes. The 52 characters
  // of a key carry 260 bits, so the last 4 are checked here. Empty text passes and gives an empty
  // string; from_code rejects that by its size.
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
  // Negative window bits select raw DEFLATE with a 32 KiB window. inflate_raw passes the same -15;
  // a differing value there would look for a header that is not written.
  if (int rc = deflateInit2(&s, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return fail(zError(rc));
  // deflateBound gives the worst-case size, so one call with Z_FINISH can take in the whole input.
  // That is why there is no loop and why anything but Z_STREAM_END counts as a failure.
  std::string out(deflateBound(&s, in.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&s, Z_FINISH);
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
  // Each turn offers inflate an empty buffer and appends what it filled. The loop ends at the end
  // of the stream, at the size limit or on an error, and each of these exits releases the zlib
  // state.
  while (rc != Z_STREAM_END) {
    s.next_out = reinterpret_cast<Bytef*>(buffer.data());
    s.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&s, Z_NO_FLUSH);
    // Tested before appending, so `out` never grows past the limit and at most one buffer is
    // inflated in vain. Exactly 67,108,864 bytes still pass; one more fails.
    if (out.size() + (buffer.size() - s.avail_out) > kMaxInflatedBytes) {
      inflateEnd(&s);
      return fail("sync data inflates to more than " + std::to_string(kMaxInflatedBytes >> 20) +
                  " MiB");
    }
    out.append(buffer.data(), buffer.size() - s.avail_out);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR means that no progress was possible. The output buffer was empty, so with no
    // input left the stream was cut off before its end marker. Empty input ends here too.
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
  explicit CipherKey(const Key& key) : bytes(key.derive(kCipherLabel)) {}
  ~CipherKey() { sodium_memzero(bytes.data(), bytes.size()); }
  // Copying is barred because a second copy of the key bytes could outlive the wipe of the first.
  CipherKey(const CipherKey&) = delete;
  CipherKey& operator=(const CipherKey&) = delete;
};

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of a Unicode white-space character encoded in UTF-8 at s[i], or 0.
size_t white_space_len(std::string_view s, size_t i) {
  // Reading past the end gives 0, which matches none of the bytes tested below, so a sequence cut
  // off at the end of the text is not taken for white space.
  auto u = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned char c = u(i);
  if (is_ascii_space(c)) return 1;
  // U+0085 and U+00A0, the two-byte cases.
  if (c == 0xC2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && u(i + 1) == 0x80) {
    unsigned char d = u(i + 2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F, which share the lead bytes E2 80.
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
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so this walks back to its first byte,
    // covering 4 bytes at most. For a text ending in E2 80 AF it goes from AF to E2;
    // white_space_len then returns 3, equal to the 3 bytes covered, and the character is removed.
    // A result of 0 can't match, as at least one byte is covered.
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4)
      --begin;
    if (white_space_len(s, begin) == end - begin) {
      s.remove_suffix(end - begin);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key, code and sealing

Key::~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }

// getrandom may deliver fewer bytes than asked for, so the loop continues from `got` until the
// string is full. With n = 0 the result is empty and the system is not asked.
Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call before any byte came; that is no failure, so ask again.
      if (errno == EINTR) continue;
      return fail(std::string("no randomness: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

// The key bytes pass through two temporaries, and both are wiped before returning. The returned
// Key wipes its own copy in its destructor.
Result<Key> Key::generate() {
  std::string random = KIV_TRY(random_bytes(kSize));
  Bytes bytes;
  std::memcpy(bytes.data(), random.data(), kSize);
  sodium_memzero(random.data(), random.size());
  Key key(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

// Hyphens, spaces and other separators are dropped, so "abcd-efgh" and "ABCD EFGH" read alike. The
// digits 0, 1, 8 and 9 are kept on purpose of the strict decoding: base32_decode then rejects the
// code, where skipping them would hide a typing mistake.
Result<Key> Key::from_code(std::string_view text) {
  std::string kept;
  // Room for the whole text keeps the string from moving as it grows, so the wipe below reaches
  // the only buffer that held the characters.
  kept.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) kept += static_cast<char>(std::toupper(u));
  }
  auto decoded = base32_decode(kept);
  sodium_memzero(kept.data(), kept.size());
  // Well-formed base32 of another length is refused with the same error as a bad character, and
  // its decoded bytes are wiped as well.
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
  // 13 groups of 4 and 12 hyphens make 64. from_code drops the hyphens again, so its result for
  // this text is the same key.
  out.reserve(64);
  for (size_t i = 0; i < plain.size(); i += 4) {
    if (i > 0) out += '-';
    out.append(plain, i, 4);
  }
  sodium_memzero(plain.data(), plain.size());
  return out;
}

// Each label gives its own 32-byte value from the same key. HMAC can't be run backwards, so the
// relay, which receives the account and the token, can't work out the cipher key from them.
Key::Bytes Key::derive(std::string_view label) const {
  init_sodium();
  Bytes out;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, bytes_.data(), bytes_.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                                label.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  // The hash state was set up from the key bytes, so it is wiped like the key itself.
  sodium_memzero(&state, sizeof state);
  return out;
}

std::string Key::account() const {
  Bytes d = derive(kAccountLabel);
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

// Compression has to come before encryption, since ciphertext has no redundancy left to remove.
// The cipher key is derived only after compression and the nonce have succeeded, which keeps its
// lifetime short.
Result<std::string> seal_json(const Key& key, std::string_view plaintext) {
  init_sodium();
  std::string compressed = KIV_TRY(deflate_raw(plaintext));
  std::string nonce = KIV_TRY(random_bytes(kNonceSize));
  CipherKey cipher(key);
  // The nonce travels in front because open_json needs it to decrypt; it is not secret. 100
  // compressed bytes give 24 + 100 + 16 = 140.
  std::string out(kNonceSize + compressed.size() + kTagSize, '\0');
  std::memcpy(out.data(), nonce.data(), kNonceSize);
  unsigned long long written = 0;
  // The associated data is covered by the tag but not stored in the result, so open_json must pass
  // the same string or the tag will not verify. The null argument is the cipher's unused secret
  // nonce.
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data() + kNonceSize), &written,
      reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size(),
      reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(),
      nullptr, reinterpret_cast<const unsigned char*>(nonce.data()), cipher.bytes.data());
  if (rc != 0) return fail("encryption failed");
  out.resize(kNonceSize + written);
  return out;
}

// The payload carries no type field. run_with_files tells a batch from a file by the first
// character of the opened text, and the array's "[" is what marks a batch.
Result<std::string> seal(const Key& key, const std::vector<store::RemoteChange>& changes) {
  return seal_json(key, store::remote_batch_text(changes));
}

Result<std::string> open_json(const Key& key, std::string_view sealed) {
  init_sodium();
  // This ensures only that something follows the nonce. Inputs of 25 to 39 bytes pass here but are
  // too short to hold a tag, so the decryption refuses them with its own message.
  if (sealed.size() < kNonceSize + 1) return fail("sync data too short");
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  // Sized for ciphertext and tag together, 16 bytes more than the decrypted data needs; the resize
  // after decryption cuts it to the length written.
  std::string compressed(sealed.size() - kNonceSize, '\0');
  unsigned long long written = 0;
  int rc;
  {
    // The inner block ends the cipher key's life right after decryption, so it is already wiped
    // while the data is inflated.
    CipherKey cipher(key);
    rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(compressed.data()), &written, nullptr,
        bytes + kNonceSize, sealed.size() - kNonceSize,
        reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(),
        bytes, cipher.bytes.data());
  }
  if (rc != 0)
    return fail("Sync data could not be decrypted: is the sync code the same on every device?");
  compressed.resize(written);
  // Inflating only after the tag has verified means that zlib sees nothing but data sealed under
  // this key.
  return inflate_raw(compressed);
}

std::string base64_encode(std::string_view bytes) {
  init_sodium();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length includes room for a terminating NUL, so even empty input gets a one-byte buffer,
  // which the last resize turns into an empty string.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  init_sodium();
  // Four characters decode to at most 3 bytes, and the extra 3 cover an incomplete last group, so
  // the buffer is never too small.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports where it stopped instead of failing on characters it
  // can't read. The comparison with the end of the text is therefore what rejects trailing
  // characters. No ignore list is passed, so spaces and line breaks are errors too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("invalid base64 text");
  out.resize(len);
  return out;
}

// ---------------------------------------------------------------------------
// Relay client

namespace {

std::string body_text(const std::string& body) { return utf8_lossy(body); }

// The "error" string of a JSON object body, if it has one.
std::optional<std::string> json_error(const std::string& body) {
  // A body that is not JSON counts as having no message, so callers fall back to a text with the
  // status and the raw body.
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "seq" of a push answer: an integer within the signed 64-bit range.
Result<int64_t> read_seq(const std::string& body) {
  Json answer = KIV_TRY(parse_json(body));
  if (!answer.is_object()) return fail(std::string(kBadReply));
  auto it = answer.find("seq");
  if (it == answer.end()) return fail(std::string(kBadReply));
  // The unsigned case has to come first: is_number_integer is also true for unsigned values, and
  // 9223372036854775808 would turn negative in the conversion. A number with a fraction part, such
  // as 3.0, matches neither case and is refused.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return fail(std::string(kBadReply));
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return fail(std::string(kBadReply));
}

}  // namespace

// The cases are tried from the most specific: no answer, refused token, the server's own message,
// then status and body. Status 0 stands for a request that got no answer, with the reason in
// `failure`, as Client::send returns it.
Error http_err(const HttpAnswer& answer) {
  if (answer.status == 0) return Error("Cannot reach the sync server (" + answer.failure + ")");
  if (answer.status == 401) return Error(std::string(kRefused));
  if (auto message = json_error(answer.body)) return Error(*message);
  return Error("Sync server error " + std::to_string(answer.status) + ": " +
               body_text(answer.body));
}

Status check_relay_url(std::string_view url) {
  static constexpr std::string_view kNeedsHttps =
      "The sync server address must begin with https://";
  static constexpr std::string_view kHttpOnlyLocal =
      "The sync server address must use https:// (plain http:// only for this computer)";
  std::string text(url);
  // A std::string can hold a NUL, at which C string functions would stop reading, so the address
  // is refused before it is parsed.
  if (text.find('\0') != std::string::npos) return fail(std::string(kNeedsHttps));
  auto address = http::parse_address(text);
  if (!address) return fail(std::string(kNeedsHttps));
  std::string scheme = address->scheme;
  // Schemes are compared without regard to case; the lambda takes unsigned char because tolower is
  // undefined for negative values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (address->host.empty() || (scheme != "https" && scheme != "http"))
    return fail(std::string(kNeedsHttps));
  // Each request carries the bearer token in a header, outside the sealed payload, so plain http
  // is accepted only where the traffic stays on this computer.
  if (scheme == "http" && !http::is_loopback_host(address->host))
    return fail(std::string(kHttpOnlyLocal));
  return {};
}

// The address is checked before a session is opened or the token derived. Afterwards the client
// keeps the token only inside auth_header_, which its destructor wipes; the local copy is wiped
// here.
Result<Client> Client::make(std::string url, const Key& key, std::string device) {
  KIV_TRY(check_relay_url(url));
  Client c(KIV_TRY(http::Session::open()));
  c.url_ = std::move(url);
  c.account_ = key.account();
  std::string token = key.token();
  c.auth_header_ = "Authorization: Bearer " + token;
  sodium_memzero(token.data(), token.size());
  c.device_ = std::move(device);
  return c;
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Client::~Client() { sodium_memzero(auth_header_.data(), auth_header_.size()); }

HttpAnswer Client::send(const std::string& path, const std::string* body, bool file_kind) {
  http::Request r;
  // The paths begin with "/", so url_ is expected without a slash at its end. enable strips
  // trailing slashes before storing the address.
  r.url = url_ + path;
  // The token header must stay third: the wipe after the request addresses it as headers[2].
  r.headers = {"X-Account: " + account_, "X-Device: " + device_, auth_header_};
  if (body) {
    r.headers.push_back("Content-Type: application/octet-stream");
    r.headers.push_back("Expect:");
    r.body = *body;
  }
  if (file_kind) r.headers.push_back("X-Kind: file");
  r.timeout_seconds = kRequestTimeoutSeconds;
  r.max_answer_bytes = answer_limit_;
  auto got = session_.send(r);
  // The list held the bearer token.
  sodium_memzero(r.headers[2].data(), r.headers[2].size());
  HttpAnswer answer;
  // A failed transfer is returned as an ordinary answer with only `failure` set. The callers
  // therefore test for status 0 along with 400 and above, and leave the wording to http_err.
  if (!got) {
    answer.failure = std::move(got.error().text);
    return answer;
  }
  answer.status = got->status;
  answer.body = std::move(got->body);
  return answer;
}

Result<std::vector<PullItem>> Client::pull(int64_t after) {
  HttpAnswer a = send("/v1/pull?after=" + std::to_string(after), nullptr, false);
  if (a.status == 0 || a.status >= 400) return fail(http_err(a));
  Json answer = KIV_TRY(parse_json(a.body));
  return parse_pull_items(answer);
}

Result<int64_t> Client::push_changes(const std::string& sealed) {
  HttpAnswer a = send("/v1/push", &sealed, false);
  if (a.status == 0 || a.status >= 400) return fail(http_err(a));
  return read_seq(a.body);
}

Result<PushOutcome> Client::push_file(const std::string& sealed) {
  HttpAnswer a = send("/v1/push", &sealed, true);
  // Handled ahead of the general error check because a full relay is a normal outcome for the
  // caller, which stops uploading but still pulls. Only a body containing kSpaceFull counts as
  // that; another 507 is an error. The sequence number 0 in the full outcome is a mere filler.
  if (a.status == 507) {
    if (a.body.find(kSpaceFull) != std::string::npos) return PushOutcome{true, 0};
    if (auto message = json_error(a.body)) return fail(*message);
    return fail("Sync server error 507: " + body_text(a.body));
  }
  if (a.status == 0 || a.status >= 400) return fail(http_err(a));
  int64_t seq = KIV_TRY(read_seq(a.body));
  return PushOutcome{false, seq};
}

Result<bool> Client::wait(int64_t after) {
  HttpAnswer a = send("/v1/wait?after=" + std::to_string(after), nullptr, false);
  if (a.status == 0 || a.status >= 400) return fail(http_err(a));
  Json answer = KIV_TRY(parse_json(a.body));
  // An answer without a boolean "changed" counts as no news, while a body that is not JSON is an
  // error.
  if (!answer.is_object()) return false;
  auto it = answer.find("changed");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// One malformed item fails the whole page. The caller then returns before it moves the cursor, so
// no item is passed over silently.
Result<std::vector<PullItem>> parse_pull_items(const Json& answer) {
  if (!answer.is_array()) return fail("invalid type: expected a sequence of items");
  std::vector<PullItem> items;
  items.reserve(answer.size());
  for (const auto& v : answer) {
    if (!v.is_object()) return fail("invalid type: expected struct PullItem");
    PullItem item;
    auto seq = v.find("seq");
    if (seq == v.end()) return fail("missing field `seq`");
    // Must precede the integer test, which unsigned values also pass; without it a number above
    // INT64_MAX would become negative and upset the cursor comparison.
    if (seq->is_number_unsigned() && seq->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return fail("invalid value: `seq` is out of range");
    if (!seq->is_number_integer()) return fail("invalid type: `seq` must be an integer");
    item.seq = seq->get<int64_t>();
    auto device = v.find("device");
    if (device == v.end()) return fail("missing field `device`");
    if (!device->is_string()) return fail("invalid type: `device` must be a string");
    item.device = device->get<std::string>();
    auto blob = v.find("blob");
    if (blob == v.end()) return fail("missing field `blob`");
    if (!blob->is_string()) return fail("invalid type: `blob` must be a string");
    item.blob = blob->get<std::string>();
    items.push_back(std::move(item));
  }
  return items;
}

// The result is an object, so its text starts with "{" and can't be taken for a change batch on
// the receiving side. `data` holds base64, as JSON strings can't carry arbitrary bytes.
Json FileBlob::to_json() const {
  Json out = Json::object();
  out["file"] = file;
  out["path"] = path;
  out["data"] = data;
  return out;
}

Result<FileBlob> FileBlob::from_json(const Json& value) {
  if (!value.is_object()) return fail("invalid type: expected struct FileBlob");
  FileBlob blob;
  // Each key is paired with the member it fills, and the pairs are checked in this order: an
  // object with only "file" fails with "missing field `path`". Unknown keys are ignored.
  for (auto [key, field] : {std::pair{"file", &blob.file}, std::pair{"path", &blob.path},
                            std::pair{"data", &blob.data}}) {
    auto it = value.find(key);
    if (it == value.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string())
      return fail(std::string("invalid type: `") + key + "` must be a string");
    *field = it->get<std::string>();
  }
  return blob;
}

// ---------------------------------------------------------------------------
// Configuration and invitations

std::string default_relay_url() { return KIV_DEFAULT_RELAY_URL; }

Result<std::optional<Config>> config(store::Store& store) {
  auto code = KIV_TRY(store.meta("sync_code"));
  auto url = KIV_TRY(store.meta("sync_url"));
  // Sync counts as off unless both entries exist. A stored code that can't be read is an error
  // instead, so damage is not mistaken for sync being off.
  if (!code || !url) return std::optional<Config>();
  Key key = KIV_TRY(Key::from_code(*code));
  sodium_memzero(code->data(), code->size());
  return std::optional<Config>(Config{std::move(*url), std::move(key)});
}

Result<std::string> enable(store::Store& store, std::string_view url,
                           std::optional<std::string_view> code) {
  // The key is made or read before the first store write, so a bad code leaves the existing
  // configuration as it was. The address is checked later, in Client::make.
  Result<Key> made = code ? Key::from_code(*code) : Key::generate();
  Key key = KIV_TRY(std::move(made));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Stored in canonical form however the code was typed: upper case, in groups of four.
  std::string canonical = key.code();
  KIV_TRY(store.set_meta("sync_url", std::string(url)));
  KIV_TRY(store.set_meta("sync_code", canonical));
  // A cursor of 0 makes the next round pull from the beginning, whatever position an earlier
  // configuration had reached.
  KIV_TRY(store.set_meta("sync_after", std::string("0")));
  return canonical;
}

Status disable(store::Store& store) {
  // config needs both the address and the code, so once the first entry is cleared sync already
  // reads as off, even if a later step fails.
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
  // Text without the prefix is taken as a bare sync code for the default relay, so its errors are
  // those of from_code.
  if (t.size() < kInvitePrefix.size() || !t.starts_with(kInvitePrefix)) {
    Key key = KIV_TRY(Key::from_code(t));
    return Config{std::string(default_url), std::move(key)};
  }
  std::string_view rest = t.substr(kInvitePrefix.size());
  std::optional<std::string_view> url, code;
  // Pieces are split at "&" and then at their first "=", so a value may contain further "=" signs.
  // "url=U&code=C" sets url to U and code to C, in either order. Pieces without "=" and unknown
  // names are skipped, and the last of a repeated name wins.
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (name == "code") code = value;
      else if (name == "url") url = value;
    }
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
  // The encoder takes a C string and would stop at a NUL, giving a QR code for a shortened
  // invitation.
  if (text.find('\0') != std::string::npos) return fail("the invitation holds a NUL character");
  // Cleared so that a nonzero value after a failure can be taken as the encoder's reason and not
  // as a leftover from an earlier call.
  errno = 0;
  // Version 0 lets the library pick the smallest symbol that fits. 8-bit mode with case
  // sensitivity on keeps the address exactly as written.
  QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  sodium_memzero(text.data(), text.size());
  if (!qr) return fail(errno ? std::strerror(errno) : "the QR encoder failed");
  const int n = qr->width;
  const int side = n + 2 * kQuietZone;
  // Rounded up to whole pixels per module so that the image is at least kMinPixels wide. For 33
  // modules, side is 41, px is (220 + 40) / 41 = 6 and the image is 246 pixels wide.
  const int px = std::max(1, (kMinPixels + side - 1) / side);
  const int total = side * px;
  const std::string t = std::to_string(total);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
  svg.append(t).append("\" height=\"").append(t).append("\" viewBox=\"0 0 ").append(t);
  svg.append(" ").append(t).append("\" shape-rendering=\"crispEdges\"><rect width=\"").append(t);
  svg.append("\" height=\"").append(t).append("\" fill=\"#fff\"/><path fill=\"#000\" d=\"");
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Only the lowest bit of each byte tells dark from light; libqrencode uses the others for
      // its own flags.
      if (!(qr->data[y * n + x] & 1)) continue;
      // One square per dark module; runs along a row are merged.
      int run = 1;
      while (x + run < n && (qr->data[y * n + x + run] & 1)) ++run;
      // Each run becomes one closed rectangle, shifted by the quiet zone. With px = 6, a run of 7
      // at column 0, row 0 gives "M24 24h42v6h-42z".
      svg.append("M").append(std::to_string((x + kQuietZone) * px));
      svg.append(" ").append(std::to_string((y + kQuietZone) * px));
      svg.append("h").append(std::to_string(run * px));
      svg.append("v").append(std::to_string(px));
      svg.append("h-").append(std::to_string(run * px)).append("z");
      // The loop's own ++x adds the last step, so x continues just after the run.
      x += run - 1;
    }
  }
  svg += "\"/></svg>";
  QRcode_free(qr);
  return svg;
}

// ---------------------------------------------------------------------------
// Sharing the store

namespace {

// The mutex stays locked for as long as the caller keeps the returned guard. `poisoned` is
// optional and is asked only with the mutex held; if it reports true, the guard is dropped and the
// mutex is free again.
Result<std::unique_lock<std::mutex>> lock(LockedStore& shared) {
  std::unique_lock<std::mutex> guard(shared.mutex);
  if (shared.poisoned && shared.poisoned()) return fail(std::string(kPoisoned));
  return guard;
}

}  // namespace

// Text that is no valid number in range reads as 0, which means pulling from the start again
// instead of failing the round. "+12" gives 12 and "-5" gives -5, while "", "12x" and values
// beyond 64 bits give 0.
Result<int64_t> read_cursor(store::Store& store) {
  auto value = KIV_TRY(store.meta("sync_after"));
  if (!value) return int64_t{0};
  std::string_view s = *value;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return int64_t{0};
  // Read as unsigned so that "-9223372036854775808" fits.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return int64_t{0};
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return int64_t{0};
    // Subtracting in unsigned arithmetic wraps without overflow and converts to the right negative
    // value even for 9223372036854775808, which has no positive int64_t to negate.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return int64_t{0};
  return static_cast<int64_t>(magnitude);
}

// ---------------------------------------------------------------------------
// The sync round

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers must have checked the digits already: a failed conversion is not reported and gives 0.
int to_int(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

Status io_error(const std::error_code& ec) { return fail(ec.message()); }

// Call this directly after the failing system call, before anything else can change errno.
Status io_errno() { return fail(std::strerror(errno)); }

// Writes all bytes to a new file at `path` (mode 0600 whatever the umask, as
// every attachment copy), refusing to follow a symbolic link there.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  constexpr mode_t kCopyMode = 0600;
  // O_CREAT with O_EXCL fails if the name exists in any form, so no existing file is ever
  // truncated or written into.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCopyMode);
  if (fd < 0) return io_errno();
  if (::fchmod(fd, kCopyMode) != 0) {
    // close and unlink may overwrite errno, so the cause is kept first.
    int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::strerror(saved));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data; `done` marks where the next call goes on. On a real
    // error the unfinished file is removed.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(std::strerror(saved));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return io_errno();
  return {};
}

// An attachment whose file this device has not sent yet.
struct Upload {
  std::string id;
  // The path as the attachments table has it, which is also what the other devices receive;
  // full_path is where this device reads the file.
  std::string stored_path;
  std::filesystem::path full_path;
};

// The caller must hold the store lock. The rows are collected first, so the statement is finished
// before the loop asks the store about each attachment.
Result<std::vector<Upload>> pending_uploads(store::Store& store,
                                            const std::filesystem::path& files_dir) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = KIV_TRY(store.conn().prepare(
        "SELECT id, path FROM attachments WHERE deleted = 0 AND path IS NOT NULL"));
    while (KIV_TRY(st.step())) rows.emplace_back(st.text(0), st.text(1));
  }
  std::vector<Upload> out;
  for (auto& [id, path] : rows) {
    if (KIV_TRY(store.meta("file_up:" + id))) continue;
    // save_file on a receiving device refuses such a path and its round would fail there, so the
    // file is not offered at all.
    if (!path_pieces(path)) continue;
    std::string full = KIV_TRY(attach::path(store, files_dir.string(), id));
    out.push_back(Upload{id, path, std::filesystem::path(full)});
  }
  return out;
}

// A missing or unreadable time counts as not full, so the worst case is one more upload attempt
// that the relay turns down.
bool files_full_now(const std::optional<std::string>& full_at) {
  if (!full_at) return false;
  auto at = parse_rfc3339(*full_at);
  if (!at) return false;
  return clock::now_ms() - *at < kFilesFullPauseSeconds * 1000;
}

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  if (t.size() < 20) return std::nullopt;
  // The parts are checked at fixed positions, which the length test above makes valid: indices 0
  // to 18 hold date and time, and at least one more character is there for the zone.
  if (!all_digits(t.substr(0, 4)) || t[4] != '-' || !all_digits(t.substr(5, 2)) || t[7] != '-' ||
      !all_digits(t.substr(8, 2)) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !all_digits(t.substr(11, 2)) || t[13] != ':' || !all_digits(t.substr(14, 2)) ||
      t[16] != ':' || !all_digits(t.substr(17, 2)))
    return std::nullopt;
  int year = to_int(t.substr(0, 4));
  unsigned month = static_cast<unsigned>(to_int(t.substr(5, 2)));
  unsigned day = static_cast<unsigned>(to_int(t.substr(8, 2)));
  int hour = to_int(t.substr(11, 2)), minute = to_int(t.substr(14, 2));
  int second = to_int(t.substr(17, 2));
  // Second 60 is allowed for leap seconds and counts like the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > civil_date::days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  size_t i = 19;
  int64_t millis = 0;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    // Only milliseconds are kept: ".5" becomes 500, and ".123456" becomes 123 without rounding.
    std::string frac(t.substr(start, std::min<size_t>(3, i - start)));
    while (frac.size() < 3) frac += '0';
    millis = to_int(frac);
  }
  int64_t offset_minutes = 0;
  std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && all_digits(zone.substr(1, 2)) &&
             zone[3] == ':' && all_digits(zone.substr(4, 2))) {
    int oh = to_int(zone.substr(1, 2)), om = to_int(zone.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 12:00:00+02:00 counts as 10:00:00.
  int64_t secs = civil_date::days_from_civil(year, month, day) * 86400 + hour * 3600 +
                 minute * 60 + second - offset_minutes * 60;
  return secs * 1000 + millis;
}

Result<std::vector<std::string>> path_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    // Both kinds of slash separate, as the path may come from another system. The loop runs one
    // step past the end so that the last piece is checked as well.
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view piece = path.substr(start, i - start);
    // An empty path, a leading or trailing slash and "a//b" all produce an empty piece and are
    // refused. With ".." and ":" refused too, the joined pieces can name no place above the files
    // folder and no drive.
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find(':') != std::string_view::npos || piece.find('\0') != std::string_view::npos)
      return fail(std::string(kBadFilePath));
    pieces.emplace_back(piece);
    start = i + 1;
  }
  return pieces;
}

Status save_file(const std::filesystem::path& files_dir, const FileBlob& blob) {
  namespace fs = std::filesystem;
  auto pieces = KIV_TRY(path_pieces(blob.path));
  fs::path dest = files_dir;
  std::error_code ec;
  // The path is built one piece at a time so that each folder in it can be tested by
  // symlink_status, which looks at a link itself and not at its target. Folders that don't exist
  // yet pass.
  for (size_t k = 0; k < pieces.size(); ++k) {
    dest /= pieces[k];
    if (k + 1 < pieces.size()) {
      // A folder on the way must not lead elsewhere.
      auto st = fs::symlink_status(dest, ec);
      if (!ec && fs::is_symlink(st)) return fail(std::string(kBadFilePath));
    }
  }
  auto existing = fs::symlink_status(dest, ec);
  // An existing entry is left untouched and counts as success, so a page that is pulled a second
  // time does no harm.
  if (!ec && existing.type() != fs::file_type::not_found) return {};
  // A missing file may be reported through `ec` as well; that is the normal case here, and only
  // other errors stop the save.
  if (ec && ec != std::errc::no_such_file_or_directory) return io_error(ec);

  // The attachment folders are private (0700), like the copies in them.
  KIV_TRY(kiv_core::paths::make_private_dir(dest.parent_path().string()));
  // Decoded before anything is written, so invalid base64 leaves no partial file behind.
  std::string bytes = KIV_TRY(base64_decode(blob.data));
  fs::path partial = dest;
  // "scan.pdf" is written as "scan.partial" in the same folder. Staying on one file system lets
  // the rename below put the finished file in place in one step, so nobody sees it half written.
  partial.replace_extension("partial");
  auto leftover = fs::symlink_status(partial, ec);
  if (!ec && leftover.type() != fs::file_type::not_found) {
    // A partial file left by an earlier, interrupted save (or a link put
    // there): remove the entry itself, never what it points to.
    if (::unlink(partial.c_str()) != 0) return io_errno();
  }
  KIV_TRY(write_new_file(partial, bytes));
  if (::rename(partial.c_str(), dest.c_str()) != 0) {
    // The error text is taken before unlink can change errno.
    auto err = io_errno();
    ::unlink(partial.c_str());
    return err;
  }
  return {};
}

// Without files_dir nothing is uploaded, and received file items are opened and checked but not
// saved.
Result<SyncCounts> run_with_files(LockedStore shared,
                                  const std::optional<std::filesystem::path>& files_dir) {
  SyncCounts counts;

  // 1. Configuration.
  std::optional<Config> cfg;
  std::string device;
  {
    auto guard = KIV_TRY(lock(shared));
    cfg = KIV_TRY(config(shared.store));
    if (!cfg) return fail(std::string(kNotOn));
    device = shared.store.device();
  }
  Client client = KIV_TRY(Client::make(cfg->url, cfg->key, device));

  // 2. Collect.
  std::vector<store::RemoteChange> unsent;
  int64_t watermark = 0;
  {
    auto guard = KIV_TRY(lock(shared));
    // The lock is released during the push, so new changes may arrive meanwhile. The mark fetched
    // together with these changes is what mark_synced gets afterwards.
    auto [changes, mark] = KIV_TRY(shared.store.unsynced());
    unsent = std::move(changes);
    watermark = mark;
  }

  // 3. Push: every batch sealed before the first request.
  if (!unsent.empty()) {
    // If sealing any batch fails, nothing has been sent yet.
    std::vector<std::string> sealed;
    for (size_t start = 0; start < unsent.size(); start += kBatchChanges) {
      size_t end = std::min(unsent.size(), start + kBatchChanges);
      std::vector<store::RemoteChange> chunk(unsent.begin() + static_cast<ptrdiff_t>(start),
                                             unsent.begin() + static_cast<ptrdiff_t>(end));
      sealed.push_back(KIV_TRY(seal(cfg->key, chunk)));
    }
    // A failed batch ends the round before mark_synced, so the next round sends all of the batches
    // again, including those the relay already took.
    for (const auto& batch : sealed) KIV_TRY_CTX(client.push_changes(batch), "sending changes");
    {
      auto guard = KIV_TRY(lock(shared));
      KIV_TRY(shared.store.mark_synced(watermark));
    }
    counts.pushed = unsent.size();
  }
  unsent.clear();

  // 4. Is the relay's attachment space full?
  bool full;
  {
    auto guard = KIV_TRY(lock(shared));
    full = files_full_now(KIV_TRY(shared.store.meta("files_full_at")));
  }
  counts.files_full = full && files_dir.has_value();

  // 5. Upload the files not sent yet.
  if (files_dir && !full) {
    std::vector<Upload> uploads;
    {
      auto guard = KIV_TRY(lock(shared));
      uploads = KIV_TRY(pending_uploads(shared.store, *files_dir));
    }
    for (const auto& up : uploads) {
      std::error_code ec;
      uint64_t size = std::filesystem::file_size(up.full_path, ec);
      // The file gets no file_up: mark, which is why it comes up again.
      if (ec) continue;  // missing: a later round tries again
      if (size <= kMaxFileBytes) {
        std::string bytes = KIV_TRY(kiv_core::paths::read_file(up.full_path.string(), kMaxFileBytes));
        FileBlob blob{up.id, up.stored_path, base64_encode(bytes)};
        bytes.clear();
        std::string sealed = KIV_TRY(seal_json(cfg->key, compact(blob.to_json())));
        PushOutcome outcome = KIV_TRY_CTX(client.push_file(sealed), "sending a file");
        if (outcome.full) {
          {
            auto guard = KIV_TRY(lock(shared));
            // Starts the pause that files_full_now measures; until it is over, rounds skip the
            // upload step.
            KIV_TRY(shared.store.set_meta("files_full_at", store::now_iso()));
          }
          counts.files_full = true;
          break;
        }
        ++counts.files;
      }
      // Reached after a successful upload and also for a file above kMaxFileBytes, which is
      // thereby not looked at again. A file turned down for lack of space leaves the loop before
      // this and stays unmarked.
      auto guard = KIV_TRY(lock(shared));
      KIV_TRY(shared.store.set_meta("file_up:" + up.id, std::string("1")));
    }
  }

  // 6. Pull, page by page.
  for (;;) {
    int64_t cursor;
    {
      auto guard = KIV_TRY(lock(shared));
      // Read anew for each page, as the previous page stored its new position.
      cursor = KIV_TRY(read_cursor(shared.store));
    }
    std::vector<PullItem> items = KIV_TRY_CTX(client.pull(cursor), "fetching changes");
    if (items.empty()) break;
    const int64_t start = cursor;
    int64_t highest = start;
    for (const auto& item : items) highest = std::max(highest, item.seq);
    // Such a page would leave the cursor where it is and be fetched again without end, so the
    // round fails instead.
    if (highest <= start)
      return fail(Error("the sync server sent nothing above the cursor " + std::to_string(start) +
                        " in a non-empty page")
                      .context("fetching changes"));

    std::vector<store::RemoteChange> batch;
    std::vector<std::string> received_files;
    for (const auto& item : items) {
      // Moved before the skip below, so a page holding only this device's own items still advances
      // the cursor. Taking the maximum makes the order within the page irrelevant.
      cursor = std::max(cursor, item.seq);
      if (item.device == device) continue;
      auto sealed = base64_decode(item.blob);
      if (!sealed) return fail(std::string(kBadData));
      std::string plain = KIV_TRY(open_json(cfg->key, *sealed));
      if (!plain.empty() && plain[0] == '[') {
        auto changes = KIV_TRY(store::RemoteChange::parse_batch(plain));
        batch.insert(batch.end(), std::make_move_iterator(changes.begin()),
                     std::make_move_iterator(changes.end()));
      } else {
        Json value = KIV_TRY(parse_json(plain));
        FileBlob blob = KIV_TRY(FileBlob::from_json(value));
        if (files_dir) {
          // Files are written before the cursor moves and without holding the store lock. If a
          // later step fails, the page comes again and save_file finds the file in place.
          KIV_TRY(save_file(*files_dir, blob));
          received_files.push_back(blob.file);
        }
      }
    }

    size_t applied;
    {
      auto guard = KIV_TRY(lock(shared));
      applied = KIV_TRY(shared.store.apply_remote(batch));
      for (const auto& id : received_files) {
        // Without the mark, pending_uploads would send the received file back to the relay.
        KIV_TRY(shared.store.set_meta("file_up:" + id, std::string("1")));
        ++counts.files;
      }
      // Written last: if applying or marking fails, the cursor still points before this page and
      // the next round fetches it again.
      KIV_TRY(shared.store.set_meta("sync_after", std::to_string(cursor)));
    }
    counts.pulled += batch.size();
    counts.applied += applied;
  }

  // 7. Finish.
  if (counts.pushed > 0 || counts.pulled > 0 || counts.files > 0) {
    auto guard = KIV_TRY(lock(shared));
    KIV_TRY(shared.store.set_meta("sync_last", store::now_iso()));
  }
  return counts;
}

// Only reports whether the relay has something past the stored cursor; fetching it takes a
// run_with_files call. The lock is dropped before the request, so the store stays usable while the
// relay holds the answer back.
Result<bool> wait_for_news(LockedStore shared) {
  std::optional<Config> cfg;
  int64_t cursor = 0;
  std::string device;
  {
    auto guard = KIV_TRY(lock(shared));
    cfg = KIV_TRY(config(shared.store));
    if (!cfg) return fail(std::string(kNotOn));
    cursor = KIV_TRY(read_cursor(shared.store));
    device = shared.store.device();
  }
  Client client = KIV_TRY(Client::make(cfg->url, cfg->key, device));
  return client.wait(cursor);
}

}  // namespace kiv_core::sync
