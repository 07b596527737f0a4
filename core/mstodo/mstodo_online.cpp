/*
 * Signs a user in to Microsoft through their browser and reads their To Do data from Microsoft
 * Graph as JSON. sign_in listens on a loopback port, hands the browser an authorization address,
 * waits for the redirect and exchanges its code for an access token. The caller passes that token
 * to fetch, which walks the lists and calls get_all for their tasks and, where needed, for
 * checklist items. get_all follows the paging links and blots the token out of errors, while
 * request carries out the single HTTP exchanges for both halves. File-level state is constants
 * only, so what a later step needs travels as arguments and return values.
 */
#include "core/mstodo/mstodo_online.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "core/base/base64.hpp"
#include "core/base/http_client.hpp"
#include "core/base/os_random.hpp"
#include "core/base/unique_fd.hpp"

namespace kiv_core::mstodo_online {

namespace {

// Sent both in the authorization address and in the token exchange, so the two requests ask for
// the same permission.
constexpr std::string_view kScope = "Tasks.Read";
// Sleep between two looks at the listener when nobody has connected. A time-out can therefore be
// noticed up to about this much after the deadline.
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr int kRequestReadSeconds = 5;
// Checked before each read rather than after it, so a line without a line feed can end up to one 8
// KiB buffer longer than this.
constexpr size_t kMaxRequestLine = 64 * 1024;
constexpr long kTokenTimeoutSeconds = 30;
constexpr long kPageTimeoutSeconds = 60;
constexpr int kPageAttempts = 6;
// Upper limit for a single pause, whether the number came from the server or from the attempt
// count.
constexpr uint64_t kMaxWaitSeconds = 60;
constexpr size_t kMaxBody = 256u * 1024 * 1024;
// Graph pages hold 10 to 100 items: no real To Do list or account comes near
// this many pages, while a server inventing new next links never stops.
constexpr size_t kMaxPages = 10'000;

// Content-Length: 0 and Connection: close tell the browser that the answer is complete and that no
// further request will be read from this connection.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>Orvane</title>"
    "<body style=\"font:18px system-ui;margin:15vh auto;max-width:30em;text-align:center\">"
    "<h2>Signed in</h2><p>You can close this tab and go back to Orvane.</p>";
constexpr std::string_view kFailurePage =
    "<!doctype html><p>Sign-in was not completed. Go back to Orvane.";

std::string sys_error(int err) { return std::strerror(err); }

// Sends all bytes, ignoring failures (the browser may have gone).
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it the
    // process would get SIGPIPE, which ends it by default.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // send may take only part of the bytes, so the view is moved past what was accepted and the
    // loop sends the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Content-Length is the page's size in bytes, computed here so that the page texts can be edited
// without adjusting a number.
std::string page_answer(std::string_view page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + std::string(page);
}

// The first line of the request, up to and including its line feed; a read
// error or time-out ends it with what was read.
std::string read_first_line(int fd) {
  std::string line;
  char buf[8 * 1024];
  while (line.size() < kMaxRequestLine) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A signal that interrupts the read is no end of input. Zero (the peer closed) and other
    // errors, the receive time-out among them, do end the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      // One read can bring headers along with the request line. Cutting after the line feed keeps
      // them out of the words that query_of splits.
      line.resize(nl + 1);
      break;
    }
  }
  return line;
}

// The query of the request target: the second word of the line, after "?".
std::string query_of(std::string_view line) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  size_t i = 0;
  auto word = [&]() {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    return line.substr(start, i - start);
  };
  // Skips the method. The lambda keeps its position in i, so the next call returns the second
  // word.
  word();
  std::string_view target = word();
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// ---------------------------------------------------------------------------
// HTTP requests (one connection each)

// One request. The error is the client's own text (no answer at all); an
// answer with any status is a value.
Result<http::Answer> request(const std::string& url, std::vector<std::string> headers,
                             const std::optional<std::string>& form_body, long timeout_seconds) {
  http::Request r;
  r.url = url;
  r.headers = std::move(headers);
  if (form_body) r.body = *form_body;
  r.timeout_seconds = timeout_seconds;
  r.max_answer_bytes = kMaxBody;
  r.accept_compressed = true;
  auto answer = http::send(r);
  if (!answer) {
    // This case gets a fixed text of its own; for other failures the client's text is passed on.
    if (answer.error().kind == http::Failure::Kind::no_client)
      return fail("could not start an HTTP request");
    return fail(std::move(answer.error().text));
  }
  return std::move(*answer);
}

// The text at value[a][b] when it is a text.
std::optional<std::string> text_at(const Json& value, const char* a, const char* b = nullptr) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(a);
  if (it == value.end()) return std::nullopt;
  if (b) {
    if (!it->is_object()) return std::nullopt;
    auto jt = it->find(b);
    if (jt == it->end() || !jt->is_string()) return std::nullopt;
    return jt->get<std::string>();
  }
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `text` with every copy of `secret` blotted out.
std::string redact(std::string text, const std::string& secret) {
  // An empty secret would be found at every position, so the replacing loop below would never
  // finish.
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[hidden]");
  return text;
}

// Rebuilds the chain from its last entry outwards, because context adds an outer layer. With three
// entries it starts from entry 2, then wraps 1 and then 0, which keeps the order. The chain must
// hold at least one entry.
Error redact(Error error, const std::string& secret) {
  if (secret.empty()) return error;
  const auto& chain = error.chain();
  Error out(redact(chain.back(), secret));
  for (size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).context(redact(chain[i], secret));
  return out;
}

void pause_for(const Microsoft& ms, std::chrono::seconds wait) {
  if (ms.pause)
    ms.pause(wait);
  else
    std::this_thread::sleep_for(wait);
}

// Reads page after page into one vector and returns it when a page has no next link. A failure on
// a later page drops the values already collected, so a caller never takes a partial list for a
// whole one. Errors may still contain the token here; get_all removes it.
Result<std::vector<Json>> get_all_inner(const std::string& token, const std::string& address,
                                        const Microsoft& ms) {
  const auto graph_origin = origin_of(ms.graph);
  std::vector<Json> values;
  std::string url = address;
  // Every address read so far, the first one too, in its exact text: a next
  // link back to any of them would read the same pages again without end.
  std::unordered_set<std::string> read{address};
  const std::vector<std::string> headers = {"Authorization: Bearer " + token};
  for (;;) {
    Json page;
    for (int attempt = 1;; ++attempt) {
      auto answer = request(url, headers, std::nullopt, kPageTimeoutSeconds);
      // Only an answer with status 429 or 500 and above is tried again. Getting no answer at all
      // ends the read at once.
      if (!answer) return fail("Could not reach Microsoft: " + answer.error().top());
      const long status = answer->status;
      if (status < 400) {
        page = KIV_TRY(parse_json(answer->body));
        break;
      }
      if (status == 429 || status >= 500) {
        auto header = answer->header("Retry-After");
        // A missing header, or one that is not a plain number such as an HTTP date, gives none,
        // and the wait then grows with the attempt: 5 s after the first, 15 s after the third.
        auto seconds = header ? retry_after_seconds(*header) : std::nullopt;
        uint64_t wait = seconds.value_or(static_cast<uint64_t>(attempt) * 5);
        // The limit is applied while the number is still unsigned 64-bit. A huge header value thus
        // becomes 60 before it is converted to the signed seconds type.
        pause_for(ms, std::chrono::seconds(std::min(wait, kMaxWaitSeconds)));
        if (attempt == kPageAttempts) return fail("Microsoft kept asking to wait; try again later");
        continue;
      }
      // The error body need not be JSON. If it does not parse or has no error.message text, the
      // status is still reported, with nothing after the colon.
      auto body = parse_json(answer->body);
      std::string message = body ? text_at(*body, "error", "message").value_or("") : "";
      return fail("Microsoft answered " + std::to_string(status) + ": " + message);
    }
    // The entries are moved out of the page, which is fine because only the separate next-link key
    // is read from it afterwards. A page without a "value" array adds nothing, and its next link
    // is still followed.
    if (auto it = page.find("value"); it != page.end() && it->is_array())
      for (auto& v : *it) values.push_back(std::move(v));
    auto next = text_at(page, "@odata.nextLink");
    if (!next) return values;
    // The token goes only to Microsoft Graph itself.
    if (!graph_origin || origin_of(*next) != graph_origin)
      return fail("Microsoft Graph sent a next page outside " + graph_origin.value_or(ms.graph) +
                  "; stopped reading");
    if (!read.insert(*next).second) return fail("Microsoft To Do sent a page it had already sent");
    // The set also holds the first address, so its size is the number of pages read plus the one
    // about to be read. At 10,000 the read goes on; at 10,001 it stops.
    if (read.size() > kMaxPages)
      return fail("Microsoft To Do sent more than " + std::to_string(kMaxPages) +
                  " pages; stopped reading");
    url = *next;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Build settings

std::string Microsoft::default_authority() { return KIV_MSTODO_AUTHORITY; }
std::string Microsoft::default_client_id() { return KIV_MSTODO_CLIENT_ID; }
std::string Microsoft::default_graph() { return KIV_MSTODO_GRAPH_URL; }

// ---------------------------------------------------------------------------
// Small pieces

std::string enc(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> param(std::string_view query, std::string_view name) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Setting start past the end finishes the loop after the last piece. A query ending in "&"
    // leaves start equal to the size, which gives one last empty piece that is skipped for lack of
    // "=".
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.substr(0, eq) != name) continue;
    std::string_view raw = piece.substr(eq + 1);
    std::string bytes;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        bytes += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
        bytes += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
        i += 2;
      } else {
        bytes += raw[i];
      }
    }
    // Repairing the text waits until all bytes are decoded, since a character such as "%C3%A9" is
    // valid UTF-8 only once both of its bytes are together.
    return utf8_lossy(bytes);
  }
  return std::nullopt;
}

std::string b64url(std::string_view bytes) { return base64_text(bytes, Base64::url_unpadded); }

Result<std::string> random(size_t count) {
  auto bytes = os_random(count);
  if (!bytes) return fail("random: " + bytes.error().top());
  return bytes;
}

std::optional<uint64_t> retry_after_seconds(std::string_view header) {
  if (header.starts_with('+')) header.remove_prefix(1);
  // Also covers a lone "+", which is empty once its sign is removed.
  if (header.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161 the digit 5 still fits
    // and gives exactly UINT64_MAX, while the digit 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::string> origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
  // closing bracket. The brackets stay part of the host.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  // Only plain host names and addresses: no credentials, escapes or oddities.
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '[' && c != ']' &&
        !(host.starts_with('[') && c == ':'))
      return std::nullopt;
  unsigned long port_number = scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    port_number = std::stoul(std::string(port));
    if (port_number > 65535) return std::nullopt;
  }
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme + "://" + h + ":" + std::to_string(port_number);
}

// ---------------------------------------------------------------------------
// Sign-in

namespace {

// Waits on `listener_fd` until the browser brings the redirect with a
// code and the expected state, or until ms.sign_in_wait has passed. Other
// requests (a browser asking for its icon) get 404 and the wait goes on.
Result<std::string> wait_for_redirect(int listener_fd, const std::string& state,
                                      const Microsoft& ms) {
  // Accepting without blocking lets the wait end at its deadline.
  int flags = ::fcntl(listener_fd, F_GETFL);
  if (flags < 0 || ::fcntl(listener_fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return fail(sys_error(errno));
  const auto deadline = std::chrono::steady_clock::now() + ms.sign_in_wait;
  for (;;) {
    UniqueFd conn(::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // The deadline is looked at when no connection is waiting, so a redirect already queued is
        // still answered.
        if (std::chrono::steady_clock::now() >= deadline) return fail("Sign-in timed out. Try again.");
        std::this_thread::sleep_for(kPoll);
        continue;
      }
      return fail(sys_error(errno));
    }
    // The request itself is read blocking, bounded by a receive timeout.
    int cflags = ::fcntl(conn.get(), F_GETFL);
    if (cflags < 0 || ::fcntl(conn.get(), F_SETFL, cflags & ~O_NONBLOCK) < 0) return fail(sys_error(errno));
    timeval tv{kRequestReadSeconds, 0};
    if (::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return fail(sys_error(errno));

    // query_of returns its own string, so the result stays valid after the temporary request line
    // is gone.
    const std::string query = query_of(read_first_line(conn.get()));
    auto got_code = param(query, "code");
    auto error = param(query, "error_description");
    // The description is preferred because it is the fuller text; the short error code is used
    // only when there is none. Either one takes precedence over a code in the same redirect.
    if (!error) error = param(query, "error");
    if (!got_code && !error) {
      send_all(conn.get(), kNotFound);
      continue;
    }
    if (error) {
      send_all(conn.get(), page_answer(kFailurePage));
      return fail("Microsoft sign-in did not complete: " + *error);
    }
    // The state is checked before the browser is told anything good.
    if (param(query, "state") != state) {
      send_all(conn.get(), page_answer(kFailurePage));
      return fail("Sign-in answer did not match. Try again.");
    }
    send_all(conn.get(), page_answer(kSuccessPage));
    return std::move(*got_code);
  }
}

}  // namespace

Result<std::string> sign_in(const BrowserOpener& open, const Microsoft& ms) {
  // The listener on the IPv4 loopback address, port chosen by the system.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(sys_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listener.get(), 16) < 0)
    return fail(sys_error(errno));
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system choose, so the real port has to be read back before the
  // redirect address can be built.
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    return fail(sys_error(errno));
  const std::string redirect = "http://localhost:" + std::to_string(ntohs(addr.sin_port));

  // The verifier and its challenge (PKCE), and the state that ties the
  // redirect to this request.
  const std::string verifier = b64url(KIV_TRY(random(32)));
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash is taken over the encoded verifier text, not the 32 raw bytes, because the server
  // hashes the text it receives as code_verifier and compares the result with the challenge.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  const std::string challenge = b64url(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  const std::string state = b64url(KIV_TRY(random(16)));

  // The browser shows the sign-in page; its redirect brings the code.
  open(ms.authority + "/authorize?client_id=" + ms.client_id +
       "&response_type=code&response_mode=query&redirect_uri=" + enc(redirect) +
       "&scope=" + enc(kScope) + "&state=" + state + "&code_challenge=" + challenge +
       "&code_challenge_method=S256&prompt=select_account");

  std::string code = KIV_TRY(wait_for_redirect(listener.get(), state, ms));

  // The code is exchanged for a token.
  const std::string form = "client_id=" + enc(ms.client_id) + "&grant_type=authorization_code" +
                           "&code=" + enc(code) + "&redirect_uri=" + enc(redirect) +
                           "&code_verifier=" + enc(verifier) + "&scope=" + enc(kScope);
  auto answer = request(ms.authority + "/token",
                        {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
                        form, kTokenTimeoutSeconds);
  if (!answer) return fail("Could not reach Microsoft: " + answer.error().top());

  // The token answer.
  if (answer->status < 400) {
    Json body = KIV_TRY(parse_json(answer->body));
    if (auto token = text_at(body, "access_token")) return *token;
    return fail("Microsoft sent no access token");
  }
  auto body = parse_json(answer->body);
  std::string why = body ? text_at(*body, "error_description").value_or("unknown error") : "unknown error";
  return fail("Microsoft refused the sign-in: " + why);
}

// ---------------------------------------------------------------------------
// Graph reads

Result<std::vector<Json>> get_all(const std::string& token, const std::string& address,
                                  const Microsoft& ms) {
  auto values = get_all_inner(token, address, ms);
  // The text can come from the server or the HTTP client and might repeat the token, so it is
  // cleaned before any caller sees it.
  if (!values) return fail(redact(std::move(values.error()), token));
  return values;
}

Result<import_mstodo::Lists> fetch(const std::string& token, const Progress& progress,
                                   const Microsoft& ms) {
  std::vector<Json> lists = KIV_TRY(get_all(token, ms.graph + "/me/todo/lists", ms));
  import_mstodo::Lists out;
  out.reserve(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    const Json& list = lists[i];
    import_mstodo::SrcList src;
    src.name = text_at(list, "displayName").value_or("Untitled");
    // The progress function may be empty, and calling an empty std::function would throw.
    if (!src.name.empty() && progress)
      progress("Reading list " + std::to_string(i + 1) + " of " + std::to_string(lists.size()) +
               ": " + src.name);
    const std::string tasks_address =
        ms.graph + "/me/todo/lists/" + text_at(list, "id").value_or("") + "/tasks";
    // Asks for tasks and checklist items together, which saves one read per task. Any failure
    // here, whatever its cause, leads to the slower way below, so its error text is dropped.
    auto expanded = get_all(token, tasks_address + "?$expand=checklistItems", ms);
    if (expanded) {
      src.tasks = std::move(*expanded);
    } else {
      src.tasks = KIV_TRY(get_all(token, tasks_address, ms));
      for (Json& task : src.tasks) {
        std::vector<Json> items = KIV_TRY(get_all(
            token, tasks_address + "/" + text_at(task, "id").value_or("") + "/checklistItems", ms));
        // A key can be set only on an object or on a null, which turns into an object. Other
        // values stay as they are, since indexing them by key would throw.
        if (task.is_object() || task.is_null()) task["checklistItems"] = Json(std::move(items));
      }
    }
    out.push_back(std::move(src));
  }
  return out;
}

}  // namespace kiv_core::mstodo_online
