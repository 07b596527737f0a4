// The relay's HTTP API as the program uses it, and the answers it reads.

#include "core/sync/relay_client.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace kiv_core::sync {

namespace {

// Speaks the relay's HTTP API over one session. Client::make checks the address and derives the
// account and bearer header from the key; the pull, push and wait calls then all go through send,
// which turns an answer or a transport failure into an HttpAnswer. Status 0 there means that no
// answer came, and callers turn it and statuses from 400 up into errors before they read a JSON
// body. The JSON readers check a value's type before taking it, so a malformed answer does not
// throw.
std::string body_text(const std::string& body) { return utf8_lossy(body); }

// The "error" string of a JSON object body, if it has one.
std::optional<std::string> json_error(const std::string& body) {
  // A body that is not JSON simply has no message here; http_err then shows its text instead.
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
  // Tested first because is_number_integer is true for unsigned values too, and get<int64_t> would
  // turn 9223372036854775808 into a negative number.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return fail(std::string(kBadReply));
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return fail(std::string(kBadReply));
}

}  // namespace

Error http_err(const HttpAnswer& answer) {
  if (answer.status == 0) return Error("Cannot reach the sync server (" + answer.failure + ")");
  // Decided before the body is looked at, so the relay's own message does not replace this fixed
  // text.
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
  // Code that takes C strings would see only the part before a NUL, so the address checked and the
  // address used could differ.
  if (text.find('\0') != std::string::npos) return fail(std::string(kNeedsHttps));
  auto address = http::parse_address(text);
  if (!address) return fail(std::string(kNeedsHttps));
  // Schemes ignore case, so "HTTPS" is compared as "https".
  std::string scheme = address->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (address->host.empty() || (scheme != "https" && scheme != "http"))
    return fail(std::string(kNeedsHttps));
  // Requests carry the bearer token in a header, and plain http does not encrypt it, so http is
  // accepted only where the traffic stays on this computer.
  if (scheme == "http" && !http::is_loopback_host(address->host))
    return fail(std::string(kHttpOnlyLocal));
  return {};
}

Result<Client> Client::make(std::string url, const Key& key, std::string device) {
  // Comes before the session is opened and the token made, so no Client exists for a refused
  // address.
  KIV_TRY(check_relay_url(url));
  Client c(KIV_TRY(http::Session::open()));
  c.url_ = std::move(url);
  c.account_ = key.account();
  std::string token = key.token();
  c.auth_header_ = "Authorization: Bearer " + token;
  // The header now has its own copy of the token; this one is wiped at once, the header's in the
  // destructor.
  sodium_memzero(token.data(), token.size());
  c.device_ = std::move(device);
  return c;
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// auth_header_ holds the bearer token for the client's whole life, so its bytes are wiped before
// the string gives up its memory.
Client::~Client() { sodium_memzero(auth_header_.data(), auth_header_.size()); }

HttpAnswer Client::send(const std::string& path, const std::string* body, bool file_kind) {
  http::Request r;
  r.url = url_ + path;
  // The order matters: the authorization header must stay third, because index 2 is wiped after
  // the request.
  r.headers = {"X-Account: " + account_, "X-Device: " + device_, auth_header_};
  if (body) {
    r.headers.push_back("Content-Type: application/octet-stream");
    // An empty Expect keeps libcurl from waiting for "100 Continue" before a large body.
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
  // Only the failure text is filled in here. The callers recognise a missing answer by status 0,
  // and http_err puts this text into its message.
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
  // Statuses below 400 go on to the parser, which still refuses a body that is not an array of
  // complete items.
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
  // Handled before the general errors because a full space is an outcome for the caller, not a
  // failure: it gets PushOutcome{true, 0} and no seq is read. A 507 for another reason remains an
  // error.
  if (a.status == 507) {
    // Searches the raw body, so the text is found whether or not it is wrapped in JSON.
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
  // An answer that parses but has no boolean "changed" means no change; a failed request or broken
  // JSON is an error.
  if (!answer.is_object()) return false;
  auto it = answer.find("changed");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

Result<std::vector<PullItem>> parse_pull_items(const Json& answer) {
  if (!answer.is_array()) return fail("invalid type: expected a sequence of items");
  std::vector<PullItem> items;
  items.reserve(answer.size());
  // One bad item fails the whole list, so a caller cannot mistake part of an answer for all of it.
  for (const auto& v : answer) {
    if (!v.is_object()) return fail("invalid type: expected struct PullItem");
    PullItem item;
    auto seq = v.find("seq");
    if (seq == v.end()) return fail("missing field `seq`");
    // The same upper limit as in read_seq. A number written as 3.0 is a float and fails the next
    // test instead.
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

// Writes the three names that from_json requires. data stays base64 text here; save_file decodes
// it.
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
  // Pairs each name with the member it fills, so all three share the same checks. They run in this
  // order: an object lacking both "path" and "data" is reported for "path".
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

}  // namespace kiv_core::sync
