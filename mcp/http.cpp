#include "mcp/http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "mcp/json_text.hpp"
#include "mcp/os_error.hpp"
#include "mcp/rpc.hpp"
#include "mcp/text.hpp"

namespace kiv_mcp {

using kiv_core::Error;
using kiv_core::fail;
using kiv_core::Json;
using kiv_core::Result;
using kiv_core::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBufferBytes = 8192;
constexpr size_t kMaxBody = 1'000'000;
constexpr size_t kMaxLine = 8192;
constexpr int kMaxHeaders = 100;
constexpr auto kRequestTime = std::chrono::seconds(30);
// After an answer given before the request was read in full, how long the
// rest of the client's sending is read and dropped, so that closing does
// not reset the connection and lose the answer.
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr int kListenBacklog = 128;

// Reads a connection through one buffer, within one deadline for the
// whole request.
class Reader {
 public:
  Reader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // One line up to and including "\n" (or up to the end of input; "" at
  // the end). Fails when it grows beyond kMaxLine bytes.
  Result<std::string> line() {
    std::string out;
    for (;;) {
      if (pos_ == len_) {
        bool more = KIV_TRY(fill());
        if (!more) return out;
      }
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      size_t take = nl ? static_cast<size_t>(nl - start) + 1 : len_ - pos_;
      if (out.size() + take > kMaxLine) return fail("line longer than 8192 bytes");
      out.append(start, take);
      pos_ += take;
      if (nl) return out;
    }
  }

  // Exactly `n` bytes; an end of input before that is an error.
  Result<std::string> exact(size_t n) {
    std::string out(n, '\0');
    size_t have = 0;
    while (have < n) {
      if (pos_ == len_) {
        bool more = KIV_TRY(fill());
        if (!more) return fail("failed to fill whole buffer");
      }
      size_t take = std::min(n - have, len_ - pos_);
      std::memcpy(out.data() + have, buf_ + pos_, take);
      have += take;
      pos_ += take;
    }
    return out;
  }

 private:
  // Waits for more bytes until the deadline. False at the end of input.
  Result<bool> fill() {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return fail("the request took longer than 30 seconds");
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      if (r == 0) continue;  // the deadline check above ends the wait
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(os_error(errno));
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  Clock::time_point deadline_;
  char buf_[kBufferBytes];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// An unsigned decimal: an optional "+", then digits only, within 64 bits.
// Anything else counts as 0.
uint64_t content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Compares the request path with the endpoint in time that does not depend
// on where they first differ.
bool same_path(std::string_view path, std::string_view endpoint) {
  if (path.size() != endpoint.size()) return false;
  return sodium_memcmp(path.data(), endpoint.data(), path.size()) == 0;
}

// Splits at runs of ASCII white space.
std::vector<std::string_view> pieces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Reads and drops what the client still sends, for a short while, after our
// side was shut down for writing.
void drain(int fd) {
  auto until = Clock::now() + kDrainTime;
  char scratch[kBufferBytes];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Answers before the request was read in full (or when unread bytes may
// follow): write, stop sending, read what is still coming, then let the
// caller close.
Status answer_early(int fd, std::string_view status, std::string_view body = {},
                    std::string_view headers = {}) {
  KIV_TRY(write_response(fd, status, body, headers));
  ::shutdown(fd, SHUT_WR);
  drain(fd);
  return {};
}

// True for a loopback host: "localhost", 127.0.0.0/8 or "[::1]".
bool is_loopback_host(std::string_view host) {
  if (equals_ignoring_ascii_case(host, "localhost") || host == "[::1]") return true;
  in_addr a4{};
  return inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// True for an Origin header value "http://" or "https://" followed by a
// loopback host and an optional port; "null" and every other site are not.
bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) rest = origin.substr(7);
  else if (origin.starts_with("https://")) rest = origin.substr(8);
  else return false;
  std::string_view host = rest;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2) return false;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return false;
  }
  return is_loopback_host(host);
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  bool loopback() const {
    if (addr.ss_family == AF_INET)
      return (ntohl(reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr) >> 24) == 127;
    if (addr.ss_family == AF_INET6)
      return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
    return false;
  }
};

// A bound listening socket and whether it listens on loopback only.
struct Listener {
  int fd;
  bool loopback;
};

// The addresses `text` names: a literal "a.b.c.d:port" or "[v6]:port", or
// "host:port" looked up by name.
Result<std::vector<Endpoint>> resolve_address(std::string_view text) {
  std::vector<Endpoint> out;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size())
    return fail("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    Endpoint e;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1)
      return fail("invalid socket address");
    e.len = sizeof *a6;
    out.push_back(e);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0)
    return fail(std::string("failed to lookup address information: ") + gai_strerror(rc));
  for (addrinfo* a = found; a; a = a->ai_next) {
    Endpoint e;
    std::memcpy(&e.addr, a->ai_addr, a->ai_addrlen);
    e.len = a->ai_addrlen;
    if (a->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&e.addr)->sin_port = htons(port);
    else if (a->ai_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&e.addr)->sin6_port = htons(port);
    else
      continue;
    out.push_back(e);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return fail("could not resolve to any addresses");
  return out;
}

// A listening socket on the first address that binds.
Result<Listener> listen_on(std::string_view text) {
  auto endpoints = KIV_TRY(resolve_address(text));
  int last = 0;
  for (const Endpoint& e : endpoints) {
    int fd = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0 &&
        ::listen(fd, kListenBacklog) == 0)
      return Listener{fd, e.loopback()};
    last = errno;
    ::close(fd);
  }
  return fail(os_error(last));
}

// Messages read in full, waiting for the store, which handles them one at
// a time in the order they arrived.
class StoreQueue {
 public:
  // Called on a connection's thread: queues `message` and waits until the
  // store's thread has answered it.
  std::optional<Json> answer(const Json& message) {
    Job job(&message);
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    arrived_.notify_one();
    job.answered.wait(lock, [&] { return job.done; });
    return std::move(job.reply);
  }

  // Runs on the store's thread for good; each message is handled with
  // `handling` held.
  [[noreturn]] void serve(kiv_core::store::Store& store, std::mutex& handling) {
    for (;;) {
      std::unique_lock lock(mutex_);
      arrived_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      std::optional<Json> reply;
      {
        std::lock_guard handled(handling);
        reply = kiv_mcp::answer(store, *job->message);
      }
      lock.lock();
      job->reply = std::move(reply);
      job->done = true;
      job->answered.notify_one();
    }
  }

 private:
  struct Job {
    explicit Job(const Json* m) : message(m) {}
    const Json* message;
    std::optional<Json> reply;
    bool done = false;
    std::condition_variable answered;
  };

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Job*> jobs_;
};

// One open connection as the acceptor keeps track of it.
struct Connection {
  int fd;
  // Still reading its request, or draining after an early answer: it may be
  // closed to make room for a newer connection.
  bool idle = true;
  // Closed to make room; its reads end and its message never reaches the
  // store.
  bool dropped = false;
};

// The open connections, oldest first, at most kMaxConnections.
class Connections {
 public:
  // Keeps track of `c`, making room when the bound is reached by shutting
  // the oldest idle connection down. False, and `c` not kept, when every
  // one is busy.
  bool admit(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    if (open_.size() >= kMaxConnections) {
      auto oldest_idle = std::ranges::find_if(open_, [](const auto& o) { return o->idle; });
      if (oldest_idle == open_.end()) return false;
      (*oldest_idle)->dropped = true;
      // Its fd is still open: the connection's thread closes it only after
      // leave(), which needs this lock.
      ::shutdown((*oldest_idle)->fd, SHUT_RDWR);
      open_.erase(oldest_idle);
    }
    open_.push_back(c);
    return true;
  }

  // Marks `c` as busy with the store from now on; false when it was
  // already dropped.
  bool claim(Connection& c) {
    std::lock_guard lock(mutex_);
    if (c.dropped) return false;
    c.idle = false;
    return true;
  }

  // Forgets `c`, whose thread is done with it; true when it had been
  // dropped to make room.
  bool leave(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    std::erase(open_, c);
    return c->dropped;
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> open_;
};

constexpr char kDropped[] = "closed to make room for a newer connection";

// One connection's thread: reads and answers its request, reports a
// failure in one line, closes.
void serve_connection(std::shared_ptr<Connection> c, std::shared_ptr<Connections> open,
                      const std::string& endpoint, std::shared_ptr<StoreQueue> queue) {
  Dispatch dispatch = [&](const Json& message) -> Result<std::optional<Json>> {
    if (!open->claim(*c)) return fail(std::string(kDropped));
    return queue->answer(message);
  };
  Status done = http_one(c->fd, endpoint, dispatch);
  bool dropped = open->leave(c);
  if (!done)
    std::fprintf(stderr, "request failed: %s\n",
                 dropped ? kDropped : done.error().full().c_str());
  ::close(c->fd);
}

// The acceptor's thread: accepts connections for good and gives each a
// thread of its own.
void accept_connections(int listener, std::string endpoint, std::shared_ptr<StoreQueue> queue) {
  auto open = std::make_shared<Connections>();
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or similar: wait a moment instead of spinning.
      if (errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto c = std::make_shared<Connection>(fd);
    if (!open->admit(c)) {
      ::close(fd);
      continue;
    }
    try {
      std::thread(serve_connection, c, open, endpoint, queue).detach();
    } catch (const std::system_error&) {
      open->leave(c);
      ::close(fd);
    }
  }
}

}  // namespace

Status write_response(int fd, std::string_view status, std::string_view body,
                      std::string_view headers) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\n";
  out += headers;
  if (!body.empty()) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(os_error(errno)).context("writing the answer"));
    }
    sent += static_cast<size_t>(n);
  }
  return {};
}

Status http_one(int fd, std::string_view endpoint, const Dispatch& dispatch) {
  // Each single read may wait 30 s; so may the whole request.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  Reader reader(fd, Clock::now() + kRequestTime);

  std::string request_line = KIV_TRY_CTX(reader.line(), "reading the request line");
  if (!kiv_core::is_utf8(request_line))
    return fail(Error("stream did not contain valid UTF-8").context("reading the request line"));
  auto words = pieces(request_line);
  std::string_view method = words.size() > 0 ? words[0] : std::string_view();
  std::string_view target = words.size() > 1 ? words[1] : std::string_view();

  uint64_t length = 0;
  std::optional<std::string> origin;
  for (int count = 0;; ++count) {
    std::string header = KIV_TRY_CTX(reader.line(), "reading a header line");
    if (!kiv_core::is_utf8(header))
      return fail(Error("stream did not contain valid UTF-8").context("reading a header line"));
    if (trim(header).empty()) break;
    if (count >= kMaxHeaders)
      return fail(Error("more than 100 header lines").context("reading a header line"));
    auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string_view h(header);
    std::string_view name = trim(h.substr(0, colon));
    if (equals_ignoring_ascii_case(name, "content-length"))
      length = content_length(trim(h.substr(colon + 1)));
    else if (equals_ignoring_ascii_case(name, "origin"))
      origin = std::string(trim(h.substr(colon + 1)));
  }

  std::string_view path = target.substr(0, target.find('?'));
  if (!same_path(path, endpoint)) return answer_early(fd, "404 Not Found");
  // A browser page of another site (or a DNS-rebound name) may reach a
  // loopback port; browsers always name the page's origin, ordinary
  // assistant clients send none.
  if (origin && !is_loopback_origin(*origin)) return answer_early(fd, "403 Forbidden");
  if (method != "POST") return answer_early(fd, "405 Method Not Allowed", {}, "Allow: POST\r\n");
  if (length > kMaxBody) return answer_early(fd, "413 Payload Too Large");

  std::string body = KIV_TRY_CTX(reader.exact(static_cast<size_t>(length)), "reading the body");
  auto message = read_json(body);
  if (!message)
    return answer_early(fd, "400 Bad Request",
                        write_compact(parse_error_reply(message.error().top())));

  auto reply = KIV_TRY(dispatch(*message));
  if (!reply) return write_response(fd, "202 Accepted", "");
  return write_response(fd, "200 OK", write_compact(*reply));
}

Status serve_http(std::string_view address, std::string_view token, kiv_core::store::Store& store,
                  std::mutex& handling) {
  if (sodium_init() < 0) return fail("the crypto library could not start");
  Listener bound = KIV_TRY_CTX(listen_on(address), "listening on " + std::string(address));
  if (!bound.loopback)
    std::fprintf(stderr,
                 "warning: %.*s is not a loopback address; this server speaks plain HTTP, so the "
                 "token and every task cross the network unencrypted\n",
                 static_cast<int>(address.size()), address.data());
  // Shared with threads that outlive no one: the process ends with the server.
  auto queue = std::make_shared<StoreQueue>();
  try {
    std::thread(accept_connections, bound.fd, "/" + std::string(token) + "/mcp", queue).detach();
  } catch (const std::system_error& e) {
    ::close(bound.fd);
    return fail(Error(e.what()).context("starting to accept connections"));
  }
  queue->serve(store, handling);
}

}  // namespace kiv_mcp
