/*
 * Sends HTTP requests through libcurl and returns either an answer or a failure with its kind. A
 * Session owns one easy handle; its send resets the options, fills them from the request, and lets
 * two callbacks collect headers and body while the transfer runs. An HTTP error status still
 * counts as an answer, so callers must look at the status themselves. The free send opens a
 * Session for one request and closes it, so it reuses no connection. The address helpers at the
 * end send nothing.
 */
#include "core/base/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace kiv_core::http {

namespace {

// libcurl's global set-up has to come before its other calls; call_once makes threads that arrive
// together wait until it is done.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr std::string_view kNoClient = "cannot start the HTTP client";
// The slowest transfer a stall limit still counts as moving.
constexpr long kStallBytesPerSecond = 1024;

struct BodySink {
  std::string* body;
  size_t limit;
  // Tells a stop at the limit apart from other failures, since libcurl reports a short write only
  // as a write error.
  bool over = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  // Checked before appending, so the body stays within the limit even when no length was declared:
  // with a limit of 10 and 8 bytes held, a chunk of 3 ends the transfer.
  if (sink->body->size() + n > sink->limit) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * count);
  // A new status line (a redirect's target, or after an interim answer)
  // starts a fresh header set.
  if (line.starts_with("HTTP/")) headers->clear();
  // Splits at the first colon only, so a value may hold colons itself; the blank line that ends
  // the headers has none and is skipped.
  if (auto colon = line.find(':'); colon != std::string_view::npos)
    headers->emplace_back(std::string(line.substr(0, colon)),
                          std::string(trim(line.substr(colon + 1))));
  return size * count;
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Names compare without regard to case; when a header is repeated, the first one received wins.
std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  return std::nullopt;
}

Result<Session> Session::open() {
  init_once();
  Session s;
  s.curl_ = curl_easy_init();
  if (!s.curl_) return fail(std::string(kNoClient));
  return s;
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
    // Leaves the other session null, so its destructor does not free the handle now owned here.
    curl_ = std::exchange(other.curl_, nullptr);
  }
  return *this;
}

Session::~Session() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Outcome Session::send(const Request& r) {
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);  // keeps the connection cache for the next request
  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.protocols.c_str());
  if (r.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, r.max_redirects);
    // A redirect may only lead to https, even when the request's own protocols allow more.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which would affect the whole process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  if (r.timeout_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, r.timeout_seconds);
  if (r.connect_timeout_seconds > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, r.connect_timeout_seconds);
  // Ends a transfer that stays below the rate for this many seconds, while a long but moving one
  // may go on.
  if (r.stall_seconds > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, r.stall_seconds);
  }
  // Refuses a declared length over the limit early; collect_body covers answers that declare none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_answer_bytes));
  if (r.accept_compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (!r.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, r.user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  BodySink sink{&answer.body, r.max_answer_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);
  if (r.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must live until the transfer ends;
    // the explicit size lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);  // the list may hold a bearer token: free it at once
  // The handle outlives this call, so it must not keep pointers to the freed list or to errbuf on
  // this stack.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(Failure{Failure::Kind::too_large,
                                   "the answer is larger than " +
                                       std::to_string(r.max_answer_bytes) + " bytes"});
  if (rc != CURLE_OK)
    return std::unexpected(Failure{Failure::Kind::unreachable,
                                   errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)});
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

Outcome send(const Request& r) {
  auto session = Session::open();
  if (!session) return std::unexpected(Failure{Failure::Kind::no_client, session.error().top()});
  return session->send(r);
}

Result<Address> parse_address(const std::string& url) {
  init_once();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail("out of memory");
  // With no flags set, libcurl rejects a URL without a scheme instead of guessing one.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  Address out;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) out.scheme = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part) out.host = part;
  curl_free(part);
  return out;
}

// Judges the text alone, without a name lookup: another name that resolves to this machine still
// gives false.
bool is_loopback_host(std::string host) {
  host = lowered(std::move(host));
  if (host == "localhost") return true;
  // A URL writes an IPv6 host in brackets, which inet_pton does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  in_addr v4{};
  // The whole 127 block is loopback, so only the top byte counts: 0x7F000001 >> 24 is 127.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace kiv_core::http
