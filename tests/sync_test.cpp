/*
 * Checks the sync layer through its public calls: the key and its text code, sealed payloads, the
 * relay client, stored settings and invitations, and the long poll. Expected codes, accounts and
 * tokens can be literals because most cases start from one fixed key. Client cases start a test
 * relay, point a client at its address, sometimes force the next answers, and then compare results
 * or read back the requests the relay recorded. Failures come back as values whose full() text is
 * compared word for word, so rewording a message breaks cases here. Each case builds its own
 * relay, store and directory, so their order does not matter.
 */
#include "core/sync/sync.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>
#include <curl/curl.h>

#include <regex>
#include <set>

#include "core/base/http_client.hpp"
#include "core/store/store.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/support.hpp"

using kiv_core::Json;
using kiv_core::store::Store;
namespace ks = kiv_core::sync;
using ks::Key;

namespace {

// Fills the key with 0, 1, 2 and so on, so every byte differs from its neighbours and a swapped or
// dropped byte would change the code and the derived values.
Key counting_key() {
  Key::Bytes b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return Key(b);
}

// A second valid key that shares no byte with the counting key, for checks that a different key
// gives different results.
Key other_key() {
  Key::Bytes b;
  b.fill(0xA5);
  return Key(b);
}

// The counting key in base32: its first five bytes 00 01 02 03 04 split into the 5-bit values 0 0
// 0 16 4 0 24 4, which read AAAQEAYE. The 52 characters hold 260 bits for a 256-bit key, so the
// last character carries one key bit and four zero bits.
constexpr const char* kCountingCode =
    "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPQ";

std::string decrypt_message() {
  return "Sync data could not be decrypted: is the sync code the same on every device?";
}

// Throws on failure instead of using ASSERT, because gtest's fatal assertions work only in
// functions that return void. The exception fails the calling test with the store's own message.
Store open_store(const kiv_test::TempDir& dir, const std::string& name = "kiv.db") {
  auto s = Store::open(dir.file(name));
  if (!s) throw std::runtime_error(s.error().full());
  return std::move(*s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Key and code

TEST(SyncKey, CodeIsThirteenGroupsOfFourBase32Characters) {
  EXPECT_EQ(counting_key().code(), kCountingCode);
  auto key = Key::generate();
  ASSERT_TRUE(key);
  std::string code = key->code();
  // 52 characters and 12 hyphens make 64.
  EXPECT_EQ(code.size(), 64u);
  EXPECT_TRUE(std::regex_match(code, std::regex("([A-Z2-7]{4}-){12}[A-Z2-7]{4}"))) << code;
  auto back = Key::from_code(code);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *key);
  // Two generated keys must differ, which catches a generator that returns a constant.
  EXPECT_NE(Key::generate()->code(), code);
}

TEST(SyncKey, CodeReadsLeniently) {
  std::string plain = std::regex_replace(kCountingCode, std::regex("-"), "");
  std::string lower = kCountingCode;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = std::regex_replace(kCountingCode, std::regex("-"), " \n");
  // Hyphens, line breaks, a UTF-8 no-break space and an exclamation mark must all be skipped, and
  // letter case ignored. Every variant has to give the same key as the canonical text.
  const std::string texts[] = {kCountingCode, plain, lower, spaced, "  " + plain + "\n",
                               "\xC2\xA0" + lower + "!"};
  for (const auto& text : texts) {
    auto key = Key::from_code(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(*key, counting_key()) << text;
  }
}

// The counterpart of lenient reading: characters may be skipped only if they cannot be a misread
// part of the code. The digits 0, 1, 8 and 9 are outside the base32 alphabet and must fail rather
// than be dropped.
TEST(SyncKey, UnreadableCodesFail) {
  std::string plain = std::regex_replace(kCountingCode, std::regex("-"), "");
  std::string with_digit = plain;
  // The lengths matter as well: 48 characters decode to 30 bytes and 56 to 35, neither a 32-byte
  // key, while 51 leaves a remainder of 3 modulo 8, which no whole number of bytes produces. In
  // the R case the last character is 10001 where the real Q is 10000, so a bit that must be zero
  // is set.
  const std::string texts[] = {
      "",
      plain.substr(0, 51) + "0",
      plain.substr(0, 51) + "1",
      "8" + plain.substr(1),
      plain.substr(0, 30) + "9" + plain.substr(31),
      plain.substr(0, 48),                 // one group missing
      plain.substr(0, 51) + "R",           // non-zero unused bits
      plain + "AAAA",                      // a group too many
      plain.substr(0, 51),                 // a length base32 cannot have
      "orvane",
  };
  for (const auto& text : texts) {
    auto key = Key::from_code(text);
    ASSERT_FALSE(key) << text;
    // All kinds of bad code share one message, so callers need not tell them apart.
    EXPECT_EQ(key.error().full(), "That sync code is not valid") << text;
  }
}

TEST(SyncKey, DerivationsAreFixedAndHex) {
  // These values pin the derivation labels: every device must agree on them.
  Key key = counting_key();
  // The account is 16 bytes as hex and the token 32. A change to either would make an existing
  // code point at a different account or present a different token.
  EXPECT_EQ(key.account(), "d359fa0f956be0d3d7e86f2f75d5813c");
  EXPECT_EQ(key.token(), "fc1e945fbca2d4d3e4d703af81a5abaeef1a9d4908f28b75851aa4e339f59662");
  // The lengths are pinned too: a label that took in its terminating zero would be one byte longer
  // and derive other values.
  EXPECT_EQ(ks::kAccountLabel.size(), 14u);
  EXPECT_EQ(ks::kTokenLabel.size(), 11u);
  EXPECT_EQ(ks::kCipherLabel.size(), 14u);
  EXPECT_EQ(ks::kAssociatedData.size(), 9u);
  // A key rebuilt from its text must derive the same identity, since the code is what a user
  // carries to the next device.
  Key copy = *Key::from_code(key.code());
  EXPECT_EQ(copy.account(), key.account());
  EXPECT_EQ(copy.token(), key.token());
  EXPECT_NE(other_key().account(), key.account());
}

// ---------------------------------------------------------------------------
// Sealing

TEST(SyncSeal, RoundTripsAndNeverRepeats) {
  Key key = counting_key();
  // Large enough to need more than one small output buffer, and every seventh byte is replaced by
  // a value from 0 to 250, so zero bytes and bytes above 127 must survive as well.
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i % 251);
  for (const std::string& plain : {std::string(), std::string("[]"), std::string("{\"a\":1}"), big}) {
    auto sealed = ks::seal_json(key, plain);
    ASSERT_TRUE(sealed);
    // 40 is the fixed cost of a payload, a 24-byte nonce plus a 16-byte tag. Even an empty text
    // cannot seal to less.
    EXPECT_GE(sealed->size(), 40u);
    auto opened = ks::open_json(key, *sealed);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(*opened, plain);
    // Sealing the same text twice must give different bytes, because each call needs a fresh
    // nonce; reusing one under the same key would break the cipher's guarantees.
    auto again = ks::seal_json(key, plain);
    EXPECT_NE(*again, *sealed);
  }
  // Compressed: a long repetitive text seals much smaller than itself.
  EXPECT_LT(ks::seal_json(key, std::string(100000, 'a'))->size(), 1000u);
}

TEST(SyncSeal, OpensWhatAPeerSealsByTheLayout) {
  // Built by hand: raw DEFLATE, nonce, XChaCha20-Poly1305 under the derived key.
  Key key = counting_key();
  std::string plain = "[{\"h\":\"x\"}]";
  z_stream z{};
  // Negative window bits select raw DEFLATE with a 32 KB window, without the zlib header and
  // checksum. A positive 15 here would produce a stream the raw format does not allow.
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string packed(256, '\0');
  z.next_in = reinterpret_cast<Bytef*>(plain.data());
  z.avail_in = plain.size();
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = packed.size();
  // One call with Z_FINISH ends the stream only if the output buffer is big enough; 256 bytes is
  // ample for this 11-byte text.
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  packed.resize(z.total_out);
  deflateEnd(&z);
  auto cipher = key.derive(ks::kCipherLabel);
  // The layout is nonce, ciphertext, tag. The ciphertext is as long as the packed data, so the
  // total is 24 + packed + 16.
  std::string sealed(24 + packed.size() + 16, '\0');
  // The nonce must be in place before encrypting, since the call below reads it from the front of
  // this same buffer.
  randombytes_buf(sealed.data(), 24);
  unsigned long long n = 0;
  // The associated data is passed as 9 bytes, without the terminating zero, and must match on both
  // sides or the tag will not verify. The null pointer is the secret nonce argument, which this
  // construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data() + 24), &n,
      reinterpret_cast<const unsigned char*>(packed.data()), packed.size(),
      reinterpret_cast<const unsigned char*>("orvane-v1"), 9, nullptr,
      reinterpret_cast<const unsigned char*>(sealed.data()), cipher.data());
  auto opened = ks::open_json(key, sealed);
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_EQ(*opened, plain);

  // And the other way: what we seal opens by hand.
  auto ours = ks::seal_json(key, plain);
  // Taking off nonce and tag leaves the size of the compressed text, which is what decryption
  // writes.
  std::string inner(ours->size() - 40, '\0');
  // The input starts after the nonce and its length includes the tag. A return of 0 means the tag
  // verified; otherwise the buffer holds nothing usable.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(inner.data()), &n, nullptr,
                reinterpret_cast<const unsigned char*>(ours->data() + 24), ours->size() - 24,
                reinterpret_cast<const unsigned char*>("orvane-v1"), 9,
                reinterpret_cast<const unsigned char*>(ours->data()), cipher.data()),
            0);
  std::string out(256, '\0');
  z_stream i{};
  ASSERT_EQ(inflateInit2(&i, -15), Z_OK);
  i.next_in = reinterpret_cast<Bytef*>(inner.data());
  i.avail_in = inner.size();
  i.next_out = reinterpret_cast<Bytef*>(out.data());
  i.avail_out = out.size();
  // Z_STREAM_END shows that the sealed stream was properly finished and not merely flushed.
  EXPECT_EQ(inflate(&i, Z_FINISH), Z_STREAM_END);
  out.resize(i.total_out);
  inflateEnd(&i);
  EXPECT_EQ(out, plain);
}

TEST(SyncSeal, ShortTamperedAndForeignPayloadsFail) {
  Key key = counting_key();
  // Up to 24 bytes there is at most a nonce and nothing to decrypt, which has its own message.
  for (size_t n : {0, 1, 24}) {
    auto r = ks::open_json(key, std::string(n, '\x01'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "sync data too short") << n;
  }
  // From 25 bytes on the payload counts as long enough to try. Below 40 it cannot hold a nonce and
  // a whole tag, so it must fail as undecryptable, not as too short.
  for (size_t n : {25, 30, 39}) {
    auto r = ks::open_json(key, std::string(n, '\x01'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), decrypt_message()) << n;
  }
  std::string sealed = *ks::seal_json(key, "[1,2,3]");
  auto foreign = ks::open_json(other_key(), sealed);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().full(), decrypt_message());
  // Flips one bit in each byte in turn, which covers nonce, ciphertext and tag. The message is the
  // same wherever the damage lies.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = ks::open_json(key, bad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().full(), decrypt_message()) << i;
  }
  auto cut = ks::open_json(key, sealed.substr(0, sealed.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().full(), decrypt_message());
}

TEST(SyncSeal, ChangeBatchIsAJsonArray) {
  Key key = counting_key();
  std::vector<kiv_core::store::RemoteChange> changes = {
      {"0000000005000-00000-ab12cd34", "ab12cd34", "task", "t1", "title", "Plan"},
      {"0000000005000-00001-ab12cd34", "ab12cd34", "task", "t1", "due", nullptr}};
  // The second change has a null value. It must be written as an explicit null and not left out,
  // so that a peer can tell a cleared field from a missing one.
  auto sealed = ks::seal(key, changes);
  ASSERT_TRUE(sealed);
  // Compared as exact text, so key names, their order and the absence of spaces are all pinned.
  EXPECT_EQ(*ks::open_json(key, *sealed),
            "[{\"h\":\"0000000005000-00000-ab12cd34\",\"d\":\"ab12cd34\",\"e\":\"task\","
            "\"i\":\"t1\",\"f\":\"title\",\"v\":\"Plan\"},"
            "{\"h\":\"0000000005000-00001-ab12cd34\",\"d\":\"ab12cd34\",\"e\":\"task\","
            "\"i\":\"t1\",\"f\":\"due\",\"v\":null}]");
}

TEST(SyncSeal, Base64IsStandardAndStrict) {
  EXPECT_EQ(ks::base64_encode(""), "");
  EXPECT_EQ(ks::base64_encode("f"), "Zg==");
  EXPECT_EQ(ks::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(ks::base64_encode("foo"), "Zm9v");
  // FB FF splits into the 6-bit values 62, 63 and 60, which gives "+/8" and one pad. It covers the
  // two characters in which the standard and URL-safe alphabets differ.
  EXPECT_EQ(ks::base64_encode("\xFB\xFF"), "+/8=");
  EXPECT_EQ(*ks::base64_decode("+/8="), "\xFB\xFF");
  // In turn: padding missing, a stray character, the URL-safe alphabet, data after padding, and
  // too much padding. Unlike the sync code reader, this decoder skips nothing.
  for (const char* bad : {"Zg", "Zm9v!", "-_8=", "Zg==Zg==", "Z==="})
    EXPECT_FALSE(ks::base64_decode(bad)) << bad;
}

// ---------------------------------------------------------------------------
// Relay client

TEST(SyncClient, RequestsCarryTheHeadersAndKeepTheBasePath) {
  kiv_test::Relay relay;
  Key key = counting_key();
  auto client = ks::Client::make(relay.url(), key, "ab12cd34");
  ASSERT_TRUE(client);
  auto sealed = *ks::seal_json(key, "[]");
  auto seq = client->push_changes(sealed);
  ASSERT_TRUE(seq) << seq.error().full();
  EXPECT_EQ(*seq, 1);
  auto file = client->push_file(sealed);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->full);
  // Files and change batches draw from one sequence, so this push gets 2 after the batch got 1. A
  // single cursor can therefore cover both.
  EXPECT_EQ(file->seq, 2);
  auto items = client->pull(0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].seq, 1);
  EXPECT_EQ((*items)[0].device, "ab12cd34");
  EXPECT_EQ(*ks::base64_decode((*items)[0].blob), sealed);
  // The cursor is exclusive: with 2 as the newest item, pulling after 2 gives an empty list and
  // not an error. The two waits below follow the same rule.
  EXPECT_TRUE(client->pull(2)->empty());
  EXPECT_TRUE(*client->wait(1));
  EXPECT_FALSE(*client->wait(2));

  auto log = relay.requests();
  // Two pushes, two pulls and two waits; the indexes below rely on that order.
  ASSERT_EQ(log.size(), 6u);
  for (const auto& r : log) {
    EXPECT_EQ(r.account, key.account());
    EXPECT_EQ(r.device, "ab12cd34");
    EXPECT_TRUE(r.bearer);
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/push");
  EXPECT_EQ(log[0].content_type, "application/octet-stream");
  // A change batch carries no kind, and the kind "file" is what marks an attachment.
  EXPECT_EQ(log[0].kind, "");
  EXPECT_EQ(log[1].kind, "file");
  EXPECT_EQ(log[2].path, "/v1/pull");
  EXPECT_EQ(log[2].query, "after=0");
  EXPECT_EQ(log[4].path, "/v1/wait");
  EXPECT_EQ(log[4].query, "after=1");

  // A base address with a path keeps it.
  auto based = ks::Client::make(relay.url() + "/base", key, "ab12cd34");
  relay.clear_requests();
  auto r = based->pull(0);
  ASSERT_FALSE(r);
  // The relay does not serve this path, so the pull fails. The recorded request is what proves
  // that the base path was kept.
  EXPECT_EQ(r.error().full(), "no such path");
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].path, "/base/v1/pull");
  EXPECT_EQ(relay.requests()[0].query, "after=0");
}

TEST(SyncClient, AnotherTokenForABoundAccountIsRefused) {
  kiv_test::Relay relay;
  auto a = ks::Client::make(relay.url(), counting_key(), "aaaaaaaa");
  // This pull has to come first, because it is the request that binds the account to its token.
  ASSERT_TRUE(a->pull(0));
  // The relay binds the account to the first token; a request with a
  // different token for the same account gets 401.
  kiv_core::http::Request other;
  // Built by hand because a Client derives its token from the key and so cannot send a mismatched
  // one.
  other.url = relay.url() + "/v1/pull?after=0";
  other.headers = {"X-Account: " + counting_key().account(), "Authorization: Bearer 00"};
  auto answer = kiv_core::http::send(other);
  // An HTTP error status still counts as a delivered answer at this level; turning it into an
  // error is left to the sync client.
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 401);
}

TEST(SyncClient, ErrorAnswersBecomeTheirMessages) {
  kiv_test::Relay relay;
  Key key = counting_key();
  auto client = ks::Client::make(relay.url(), key, "ab12cd34");
  std::string sealed = *ks::seal_json(key, "[]");
  // The order of precedence is: 401 has a fixed text whatever the body says, then a JSON "error"
  // string is shown as it stands, and anything else becomes the status and the raw body. The
  // number 5 is not a string, so that body falls through to the last form.
  struct Case {
    int status;
    const char* body;
    const char* type;
    std::string expected;
  } cases[] = {
      {401, "nope", "text/plain", "The sync server refused this sync code"},
      {401, "{\"error\":\"ignored\"}", "application/json", "The sync server refused this sync code"},
      {500, "{\"error\":\"The relay is being updated\"}", "application/json",
       "The relay is being updated"},
      {500, "boom", "text/plain", "Sync server error 500: boom"},
      {503, "{\"error\":5}", "application/json", "Sync server error 503: {\"error\":5}"},
      {400, "", "text/plain", "Sync server error 400: "},
  };
  for (const auto& c : cases) {
    // The forced answer stays in effect for all four calls, which must translate it in the same
    // way.
    relay.force(kiv_test::Relay::Forced{c.status, c.body, c.type, "", false});
    auto pull = client->pull(0);
    auto push = client->push_changes(sealed);
    auto file = client->push_file(sealed);
    auto wait = client->wait(0);
    ASSERT_FALSE(pull);
    ASSERT_FALSE(push);
    ASSERT_FALSE(file);
    ASSERT_FALSE(wait);
    EXPECT_EQ(pull.error().full(), c.expected);
    EXPECT_EQ(push.error().full(), c.expected);
    EXPECT_EQ(file.error().full(), c.expected);
    EXPECT_EQ(wait.error().full(), c.expected);
  }
}

TEST(SyncClient, UnreachableRelay) {
  std::string url = "http://127.0.0.1:" + std::to_string(kiv_test::unused_port());
  auto client = ks::Client::make(url, counting_key(), "ab12cd34");
  // Making a client does not contact the relay, so a dead address shows up at the first request.
  ASSERT_TRUE(client);
  auto r = client->pull(0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("Cannot reach the sync server (")) << r.error().full();
  EXPECT_TRUE(r.error().full().ends_with(")"));
  // Longer than the text with empty brackets, so some reason must stand between them. Its wording
  // is left open.
  EXPECT_GT(r.error().full().size(), std::string("Cannot reach the sync server ()").size());
}

TEST(SyncClient, FullAttachmentSpace) {
  kiv_test::Relay relay;
  Key key = counting_key();
  auto client = ks::Client::make(relay.url(), key, "ab12cd34");
  std::string sealed = *ks::seal_json(key, "{}");
  relay.set_files_full(true);
  auto full = client->push_file(sealed);
  // Full attachment space is a normal result with a flag set, so the caller can hold files back
  // while change batches go on.
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->full);
  EXPECT_TRUE(client->push_changes(sealed));  // change batches still go

  // The flag belongs to file pushes: the same 507 for a change batch is an ordinary error.
  relay.force(kiv_test::Relay::Forced{507, "attachment space full", "text/plain", "", false});
  auto batch = client->push_changes(sealed);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().full(), "Sync server error 507: attachment space full");
  // The status alone is not enough for the flag. A 507 with another body, JSON or plain, must stay
  // an error even for a file.
  relay.force(kiv_test::Relay::Forced{507, "{\"error\":\"quota\"}", "application/json", "", false});
  EXPECT_EQ(client->push_file(sealed).error().full(), "quota");
  relay.force(kiv_test::Relay::Forced{507, "disk", "text/plain", "", false});
  EXPECT_EQ(client->push_file(sealed).error().full(), "Sync server error 507: disk");
}

TEST(SyncClient, PushRepliesNeedAnIntegerSeq) {
  kiv_test::Relay relay;
  Key key = counting_key();
  auto client = ks::Client::make(relay.url(), key, "ab12cd34");
  std::string sealed = *ks::seal_json(key, "[]");
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, so it must be refused
  // rather than wrapped or rounded. The other bodies have a fraction, a string, a null, no seq at
  // all, or no object.
  for (const char* body : {"{\"seq\":1.5}", "{\"seq\":\"7\"}", "{}", "[1]",
                           "{\"seq\":9223372036854775808}", "{\"seq\":null}"}) {
    relay.force(kiv_test::Relay::Forced{200, body, "application/json", "", false});
    auto a = client->push_changes(sealed);
    ASSERT_FALSE(a) << body;
    EXPECT_EQ(a.error().full(), "bad reply from sync server") << body;
    auto b = client->push_file(sealed);
    ASSERT_FALSE(b) << body;
    EXPECT_EQ(b.error().full(), "bad reply from sync server") << body;
  }
  relay.force(kiv_test::Relay::Forced{200, "{\"seq\":-3}", "application/json", "", false});
  // The sign is not checked: whatever integer the relay names is passed on.
  EXPECT_EQ(*client->push_changes(sealed), -3);
  relay.force(kiv_test::Relay::Forced{200, "not json", "text/plain", "", false});
  auto r = client->push_changes(sealed);
  ASSERT_FALSE(r);
  // A body that is not JSON fails earlier, with a different message from JSON of the wrong shape.
  EXPECT_NE(r.error().full(), "bad reply from sync server");
  EXPECT_FALSE(r.error().full().empty());
}

TEST(SyncClient, PullAndWaitAnswersAreChecked) {
  kiv_test::Relay relay;
  auto client = ks::Client::make(relay.url(), counting_key(), "ab12cd34");
  struct Case {
    const char* body;
    bool ok;
  } pulls[] = {
      {"[]", true},
      {"[{\"seq\":3,\"device\":\"d\",\"blob\":\"AA==\",\"extra\":1}]", true},
      {"{}", false},
      {"[{\"seq\":3,\"device\":\"d\"}]", false},
      {"[{\"seq\":\"3\",\"device\":\"d\",\"blob\":\"\"}]", false},
      {"nonsense", false},
  };
  for (const auto& c : pulls) {
    relay.force(kiv_test::Relay::Forced{200, c.body, "application/json", "", false});
    EXPECT_EQ(client->pull(0).has_value(), c.ok) << c.body;
  }
  struct Wait {
    const char* body;
    // Waiting is more forgiving than pulling: any valid JSON without a boolean true under
    // "changed" means no news. Only a body that is not JSON, tried after the loop, is an error.
    bool changed;
  } waits[] = {{"{\"changed\":true}", true},
               {"{\"changed\":false}", false},
               {"{\"changed\":\"yes\"}", false},
               {"{}", false},
               {"[true]", false}};
  for (const auto& w : waits) {
    relay.force(kiv_test::Relay::Forced{200, w.body, "application/json", "", false});
    auto r = client->wait(0);
    ASSERT_TRUE(r) << w.body;
    EXPECT_EQ(*r, w.changed) << w.body;
  }
  relay.force(kiv_test::Relay::Forced{200, "x", "text/plain", "", false});
  EXPECT_FALSE(client->wait(0));
}

TEST(SyncClient, OversizedAnswersAreCutOff) {
  kiv_test::Relay relay;
  auto client = ks::Client::make(relay.url(), counting_key(), "ab12cd34");
  // The body is 5002 bytes, above the first limit and below the second. The limit can be changed
  // on a live client and applies to its next request.
  relay.force(kiv_test::Relay::Forced{200, "[" + std::string(5000, ' ') + "]", "application/json",
                                      "", false});
  client->set_answer_limit(1000);
  auto r = client->pull(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Cannot reach the sync server (the answer is larger than 1000 bytes)");
  client->set_answer_limit(10000);
  EXPECT_TRUE(client->pull(0));
}

TEST(SyncClient, RedirectsAreNotFollowed) {
  kiv_test::Relay relay;
  auto client = ks::Client::make(relay.url(), counting_key(), "ab12cd34");
  relay.force(kiv_test::Relay::Forced{302, "", "text/plain", "/v1/pull", false});
  EXPECT_FALSE(client->pull(0));
  // One recorded request shows that the redirect target, which is a real path on this relay, was
  // not visited.
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST(SyncClient, OnlyHttpsOrLoopbackHttp) {
  // Plain http is accepted for any 127.x.x.x address, for ::1 and for localhost in any letter
  // case. The scheme ignores case too.
  const char* allowed[] = {"https://relay.example.org",   "https://relay.example.org/base",
                           "http://127.0.0.1:8080",       "http://127.9.9.9",
                           "http://localhost:3000",       "http://LOCALHOST",
                           "http://[::1]:8080",           "HTTPS://relay.example.org"};
  for (const char* url : allowed) EXPECT_TRUE(ks::check_relay_url(url)) << url;
  struct Case {
    const char* url;
    const char* message;
  } refused[] = {
      {"http://relay.example.org", "The sync server address must use https:// (plain http:// only for this computer)"},
      {"http://10.0.0.1", "The sync server address must use https:// (plain http:// only for this computer)"},
      {"http://127.0.0.1@relay.example.org", "The sync server address must use https:// (plain http:// only for this computer)"},
      {"http://[::2]", "The sync server address must use https:// (plain http:// only for this computer)"},
      {"ftp://relay.example.org", "The sync server address must begin with https://"},
      {"file:///etc/passwd", "The sync server address must begin with https://"},
      {"relay.example.org", "The sync server address must begin with https://"},
      {"", "The sync server address must begin with https://"},
  };
  for (const auto& c : refused) {
    auto r = ks::check_relay_url(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().full(), c.message) << c.url;
    // Client::make has to apply the same check, so an address cannot skip it by going straight to
    // a client.
    auto client = ks::Client::make(c.url, counting_key(), "ab12cd34");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().full(), c.message);
  }
}

// ---------------------------------------------------------------------------
// Configuration and invitations

TEST(SyncConfig, EnableStoresCanonicalCodeAndDisableClears) {
  // Declared before the store so that it is destroyed after it, once the store is done with its
  // file.
  kiv_test::TempDir dir;
  Store store = open_store(dir);
  // The star unwraps the result of the call; what is tested is the optional inside, empty while
  // sync is off.
  EXPECT_FALSE(*ks::config(store));

  std::string lower = kCountingCode;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // All trailing slashes are cut, so appending "/v1/..." later does not double them, and the code
  // is stored in canonical form however it was typed.
  auto code = ks::enable(store, "https://relay.example.org///", lower);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kCountingCode);
  EXPECT_EQ(*store.meta("sync_url"), "https://relay.example.org");
  EXPECT_EQ(*store.meta("sync_code"), kCountingCode);
  EXPECT_EQ(*store.meta("sync_after"), "0");
  auto cfg = *ks::config(store);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->url, "https://relay.example.org");
  EXPECT_EQ(cfg->key, counting_key());

  ASSERT_TRUE(store.set_meta("sync_after", std::string("42")));
  ASSERT_TRUE(store.set_meta("sync_last", std::string("2026-01-01T00:00:00Z")));
  ASSERT_TRUE(store.set_meta("files_full_at", std::string("2026-01-01T00:00:00Z")));
  ASSERT_TRUE(store.set_meta("file_up:abc", std::string("1")));
  // Turning sync off removes the address, the code, the cursor and the last sync time. The file
  // markers set above are kept.
  ASSERT_TRUE(ks::disable(store));
  for (const char* k : {"sync_url", "sync_code", "sync_after", "sync_last"})
    EXPECT_FALSE(*store.meta(k)) << k;
  EXPECT_TRUE(*store.meta("files_full_at"));
  EXPECT_TRUE(*store.meta("file_up:abc"));
  EXPECT_FALSE(*ks::config(store));

  // A new key, and the address keeps a slash followed by a space.
  auto fresh = ks::enable(store, "https://relay.example.org/ ", std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, kCountingCode);
  EXPECT_EQ(*store.meta("sync_code"), *fresh);
  EXPECT_EQ(*store.meta("sync_url"), "https://relay.example.org/ ");
  EXPECT_EQ(*store.meta("sync_after"), "0");
  EXPECT_TRUE(*store.meta("file_up:abc"));
}

TEST(SyncConfig, BadCodeWritesNothingAndStoredBadCodeFails) {
  kiv_test::TempDir dir;
  Store store = open_store(dir);
  // The code is read before anything is stored, so a failure leaves no half-written configuration
  // behind.
  auto r = ks::enable(store, "https://relay.example.org", std::string_view("not a code"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "That sync code is not valid");
  EXPECT_FALSE(*store.meta("sync_url"));
  EXPECT_FALSE(*store.meta("sync_code"));

  ASSERT_TRUE(store.set_meta("sync_url", std::string("https://x.example")));
  EXPECT_FALSE(*ks::config(store));  // code missing
  // A missing code means sync is off, while a code that is present but unreadable is an error, so
  // damaged settings are not mistaken for unset ones.
  ASSERT_TRUE(store.set_meta("sync_code", std::string("broken")));
  auto cfg = ks::config(store);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().full(), "That sync code is not valid");
}

TEST(SyncConfig, InvitationsRead) {
  const std::string code = kCountingCode;
  const std::string def = ks::default_relay_url();
  struct Case {
    std::string text;
    std::string url;  // expected address; empty text means an error below
    std::string error;
  } cases[] = {
      {"orvane://sync?url=https://r.example&code=" + code, "https://r.example", ""},
      {"orvane://sync?code=" + code + "&url=https://r.example", "https://r.example", ""},
      {"orvane://sync?url=https://r.example&x=1&y&code=" + code, "https://r.example", ""},
      {"orvane://sync?url=https://old.example&code=" + code + "&url=https://new.example",
       "https://new.example", ""},
      {"orvane://sync?code=" + code, def, ""},
      {"orvane://sync?url=&code=" + code, "", ""},
      {"orvane://sync?url=https://r.example/a%20b&code=" + code, "https://r.example/a%20b", ""},
      {" \n orvane://sync?url=https://r.example&code=" + code + "\n\t", "https://r.example", ""},
      {"  " + code + "  ", def, ""},
      {"\xE2\x80\x83orvane://sync?url=https://r.example&code=" + code + "\xE3\x80\x80\xC2\xA0",
       "https://r.example", ""},
      {"orvane://sync?url=https://r.example", "", "That QR code is not a Orvane sync code"},
      {"orvane://sync?", "", "That QR code is not a Orvane sync code"},
      {"Orvane://sync?url=https://r.example&code=" + code, "", "That sync code is not valid"},
      {"orvane://sync?code=ABCD", "", "That sync code is not valid"},
      {"", "", "That sync code is not valid"},
  };
  for (const auto& c : cases) {
    auto r = ks::parse_invite(c.text);
    // A non-empty error text marks a case that must fail; its url field is then unused.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().full(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().full();
    EXPECT_EQ(r->url, c.url) << c.text;
    EXPECT_EQ(r->key, counting_key()) << c.text;
  }
  // What we write, we read.
  auto back = ks::parse_invite(ks::invite_text("https://r.example", counting_key()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, "https://r.example");
  EXPECT_EQ(ks::invite_text("https://r.example", counting_key()),
            "orvane://sync?url=https://r.example&code=" + code);
}

TEST(SyncConfig, QrCodeIsSquareModulesOfWholePixels) {
  // The second address adds over 300 characters, which forces a larger symbol and so a smaller
  // module size.
  for (const std::string& url : {std::string("https://relay.orvane.app"),
                                std::string("https://") + std::string(300, 'a') + ".example"}) {
    auto svg = ks::invite_qr_svg(url, counting_key());
    ASSERT_TRUE(svg) << svg.error().full();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*svg, m, std::regex("width=\"(\\d+)\" height=\"(\\d+)\"")));
    int width = std::stoi(m[1]);
    EXPECT_EQ(width, std::stoi(m[2]));
    EXPECT_GE(width, 220);
    // The viewBox lets the page draw the picture at any size (200 px on its tile).
    EXPECT_NE(svg->find("viewBox=\"0 0 " + m[1].str() + " " + m[1].str() + "\""), std::string::npos);
    EXPECT_NE(svg->find("fill=\"#fff\""), std::string::npos);
    EXPECT_NE(svg->find("fill=\"#000\""), std::string::npos);
    EXPECT_EQ(svg->find("CQKR"), std::string::npos);  // the code is not in the picture as text
    // Every move is a whole multiple of the module size; the picture is
    // (modules + 8) modules wide and the top-left finder sits at (4, 4).
    std::regex move("M(\\d+) (\\d+)h(\\d+)v(\\d+)h-(\\d+)z");
    int px = 0;
    std::set<int> xs;
    for (auto it = std::sregex_iterator(svg->begin(), svg->end(), move); it != std::sregex_iterator();
         ++it) {
      // The fourth capture is the height of a run, one module, so the first match sets the size
      // that all the others must agree with.
      if (px == 0) px = std::stoi((*it)[4]);
      EXPECT_EQ(std::stoi((*it)[4]), px);
      EXPECT_EQ(std::stoi((*it)[1]) % px, 0);
      EXPECT_EQ(std::stoi((*it)[2]) % px, 0);
      EXPECT_EQ(std::stoi((*it)[3]) % px, 0);
    }
    ASSERT_GT(px, 0);
    EXPECT_EQ(width % px, 0);
    int side = width / px;
    EXPECT_EQ((side - 8 - 17) % 4, 0) << "QR sides are 17 + 4n modules";
    // The module size is 220 divided by the side, rounded up. For a 41-module symbol the side is
    // 49, the size is 268 / 49 = 5 pixels and the width is 245, the first multiple that reaches
    // 220.
    EXPECT_EQ(px, std::max(1, (220 + side - 1) / side));
    // The top edge of a finder pattern is seven dark modules in a row. At 5 pixels a module the
    // path must contain "M20 20h35v".
    std::string finder = "M" + std::to_string(4 * px) + " " + std::to_string(4 * px) + "h" +
                         std::to_string(7 * px) + "v";
    EXPECT_NE(svg->find(finder), std::string::npos);
  }
}

TEST(SyncConfig, DefaultRelayIsTheBuildSetting) {
  EXPECT_EQ(ks::default_relay_url(), KIV_DEFAULT_RELAY_URL);
  // A build set to an address that fails this check would have a default no client accepts.
  EXPECT_TRUE(ks::check_relay_url(ks::default_relay_url()));
}

// ---------------------------------------------------------------------------
// The long poll

TEST(SyncWait, ReadsConfigAndCursorUnderTheLock) {
  kiv_test::TempDir dir;
  Store store = open_store(dir);
  std::mutex mu;
  bool poisoned = false;
  // The flag is captured by reference, so setting it at the end of the test is seen through the
  // same object.
  ks::LockedStore shared{mu, store, [&] { return poisoned; }};

  auto off = ks::wait_for_news(shared);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().full(), "Sync is not turned on");

  kiv_test::Relay relay;
  // Keeps each wait without news short, as the relay holds such a request before it answers.
  relay.set_wait_hold_ms(20);
  ASSERT_TRUE(ks::enable(store, relay.url(), std::string_view(kCountingCode)));
  // A cursor that is not entirely a number, or is too big for 64 bits, counts as 0. Starting over
  // is preferred to failing, and "1x" must not be read as 1.
  for (const char* cursor : {"abc", "", "99999999999999999999", "1x", "-"}) {
    ASSERT_TRUE(store.set_meta("sync_after", std::string(cursor)));
    relay.clear_requests();
    auto r = ks::wait_for_news(shared);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_FALSE(*r);
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].query, "after=0") << cursor;
  }
  // A leading sign is accepted, and the number is written afresh into the query, so "+7" is sent
  // as 7.
  for (auto [text, value] : {std::pair{"+7", "7"}, std::pair{"-3", "-3"}, std::pair{"12", "12"}}) {
    ASSERT_TRUE(store.set_meta("sync_after", std::string(text)));
    relay.clear_requests();
    ASSERT_TRUE(ks::wait_for_news(shared));
    EXPECT_EQ(relay.requests()[0].query, std::string("after=") + value);
  }

  // Another device on the same account pushes. This must come after the loops above, which wait at
  // cursor 0 and expect no news.
  auto client = ks::Client::make(relay.url(), counting_key(), "ffffffff");
  ASSERT_TRUE(client->push_changes(*ks::seal_json(counting_key(), "[]")));
  ASSERT_TRUE(store.set_meta("sync_after", std::string("0")));
  EXPECT_TRUE(*ks::wait_for_news(shared));

  // A poisoned lock must be reported even though the settings are valid and there is news to find.
  poisoned = true;
  auto p = ks::wait_for_news(shared);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().full(), "database lock poisoned");
}

TEST(SyncClient, TlsCertificatesAreVerified) {
  // A relay whose certificate no system trusts: the client refuses it
  // before anything is sent.
  kiv_test::Relay relay(/*tls=*/true);
  ASSERT_TRUE(relay.url().starts_with("https://"));
  auto client = ks::Client::make(relay.url(), counting_key(), "ab12cd34");
  ASSERT_TRUE(client);
  auto r = client->pull(0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("Cannot reach the sync server (")) << r.error().full();
  EXPECT_NE(r.error().full().find("certificate"), std::string::npos) << r.error().full();
  // Whatever the relay may have logged from the failed handshake, the pull itself must not be
  // there, so neither account nor token was sent.
  for (const auto& req : relay.requests()) EXPECT_NE(req.path, "/v1/pull");

  // The same relay answers a client that trusts its certificate.
  CURL* c = curl_easy_init();
  std::string url = relay.url() + "/v1/pull?after=0";
  std::string pem = kiv_test::Relay::certificate_pem();
  // CURL_BLOB_COPY makes curl keep its own copy of the certificate.
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  // The plus turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs. Returning the full size accepts and drops the body, which curl would
  // otherwise print to standard output.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  EXPECT_EQ(status, 401);  // reached: only the missing token is refused
}
