// The assistant server's HTTP transport through the real executable on
// loopback: statuses, exact response bytes, batches and the connection
// limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

using kiv_test::Background;
using kiv_test::http_exchange;
using kiv_test::orvane_path;
using kiv_test::TempDir;

namespace {

// Each test starts the real program as a child process, sends it raw request bytes over loopback
// and compares the whole reply, and often the error output too, with exact strings. Server owns
// the process, its directory and its port, and builds ordinary requests with post(); answer()
// builds the reply to expect. Client and Trickle hold connections open in unfinished states, so
// that the limits on time and open connections can be seen from outside. This token ties the two
// sides together: the server is started with it, and it is the first segment of the endpoint's
// path.
const std::string kToken = "s3cret-token-of-32-bytes-exactly";

// One server on a fresh database and port for the test.
class Server {
 public:
  // The token on the command line, or with `token_in_env` in
  // ORVANE_MCP_TOKEN; listening on `host`.
  explicit Server(bool token_in_env = false, const std::string& host = "127.0.0.1")
      : port_(kiv_test::free_port()),
        proc_(orvane_path(), args(token_in_env, host),
              token_in_env ? std::map<std::string, std::string>{{"ORVANE_MCP_TOKEN", kToken}}
                           : std::map<std::string, std::string>{}) {
    // Waits until the server listens.
    http_exchange(port_, post(R"({"id":0,"method":"ping"})"));
  }
  int port() const { return port_; }
  std::string db() const { return dir_.file("kiv.db"); }
  Background& proc() { return proc_; }
  std::string exchange(const std::string& request, bool end_sending = false) {
    return http_exchange(port_, request, end_sending);
  }
  // What the server printed about the exchanges that have ended (it prints
  // before it closes a connection).
  std::string err() {
    // A ping round trip shows the server is still there.
    exchange(post(R"({"id":0,"method":"ping"})"));
    // Reading after the ping also means that successful exchanges must print nothing, since tests
    // compare this text whole.
    return proc_.err();
  }

  // Content-Length is taken from the body's size in bytes, so a malformed JSON body still arrives
  // as well-formed HTTP. Cases that need a wrong length or a missing header write out the request
  // by hand.
  static std::string post(const std::string& body, const std::string& path = "/" + kToken + "/mcp") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  // Runs inside the constructor's initializer list, so it may use only members declared before
  // proc_: dir_ and port_.
  std::vector<std::string> args(bool token_in_env, const std::string& host) const {
    std::vector<std::string> a = {"--mcp", "--db", dir_.file("kiv.db"), "--http",
                                  host + ":" + std::to_string(port_)};
    // With the token in the environment the option is left out altogether, so the server has one
    // source for it in either mode.
    if (!token_in_env) a.insert(a.end(), {"--token", kToken});
    return a;
  }

  // The order of these members matters. args() reads the directory and the port while proc_ is
  // being initialized, and destruction runs in reverse, so the process object goes before the
  // directory that holds its database.
  TempDir dir_;
  int port_;
  Background proc_;
};

// Builds the full reply, byte for byte, so header order counts: status line, `headers`,
// Content-Type, Content-Length, Connection. Text passed in `headers` must end with its own CRLF.
std::string answer(const std::string& status, const std::string& body = "",
                   const std::string& headers = "") {
  std::string out = "HTTP/1.1 " + status + "\r\n" + headers;
  // An empty body carries no Content-Type, but still a Content-Length of 0.
  if (!body.empty()) out += "Content-Type: application/json\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The ping below has no "jsonrpc" member and is answered all the same; the reply carries one, with
// its keys in alphabetical order.
const std::string kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// Exactly 24 bytes long. The hand-written requests rely on that: they say Content-Length: 24, or
// 18 in hexadecimal as a chunk size, so changing this text means changing those numbers too.
const std::string kPing = R"({"id":1,"method":"ping"})";
const std::string kNotAllowed = answer("405 Method Not Allowed", "", "Allow: POST\r\n");
// The JSON parser's message for a body of no bytes. It is expected wherever the request gives no
// usable length: header missing, not a number, negative, too large to represent, or a chunked
// body.
const std::string kEmptyBody =
    R"({"error":{"code":-32700,"message":"EOF while parsing a value at line 1 column 0"},"id":null,"jsonrpc":"2.0"})";

}  // namespace

// The table pins the order of the checks as well as their results: GET on an unknown path is 404
// and on the endpoint 405, so the path is judged before the method. A query string is ignored,
// while a trailing slash or an absolute URL does not match.
TEST(McpHttp, StatusesAndExactBytes) {
  Server server;
  const std::string ep = "/" + kToken + "/mcp";
  // Some rows sit on an edge. In the batch of three, the entry without an id gets no reply, so two
  // come back. With Content-Length given as 3 and then 24, the later one counts. 1000001 is one
  // byte over the limit and gives 413, while a twenty-digit length does not fit in 64 bits and
  // gives 400 like other unreadable lengths.
  struct Case {
    std::string request, response;
  } cases[] = {
      {Server::post(kPing), answer("200 OK", kPong)},
      {Server::post(kPing, ep + "?session=1"), answer("200 OK", kPong)},
      {Server::post(R"({"method":"notifications/initialized"})"), answer("202 Accepted")},
      {Server::post("[]"), answer("202 Accepted")},
      {Server::post(R"([{"id":2,"method":"ping"},{"method":"x"},{"id":1,"method":"nope"}])"),
       answer("200 OK",
              R"([{"id":2,"jsonrpc":"2.0","result":{}},{"error":{"code":-32601,"message":"unknown method nope"},"id":1,"jsonrpc":"2.0"}])")},
      {Server::post("{"),
       answer("400 Bad Request",
              R"({"error":{"code":-32700,"message":"EOF while parsing an object at line 1 column 1"},"id":null,"jsonrpc":"2.0"})")},
      {Server::post(kPing, ep + "/"), answer("404 Not Found")},
      {Server::post(kPing, "http://127.0.0.1" + ep), answer("404 Not Found")},
      {Server::post(kPing, "/wrong-token-of-32-bytes-exactly!/mcp"), answer("404 Not Found")},
      {Server::post(kPing, "/short/mcp"), answer("404 Not Found")},
      {"GET " + ep + " HTTP/1.1\r\n\r\n", kNotAllowed},
      {"GET /other HTTP/1.1\r\n\r\n", answer("404 Not Found")},
      {"post " + ep + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]", kNotAllowed},
      {"POST " + ep + " HTTP/1.1\r\n\r\n", answer("400 Bad Request", kEmptyBody)},
      {"POST " + ep + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n18\r\n" + kPing + "\r\n0\r\n\r\n",
       answer("400 Bad Request", kEmptyBody)},
      {"POST " + ep + " HTTP/1.1\r\nContent-Length: abc\r\n\r\n", answer("400 Bad Request", kEmptyBody)},
      {"POST " + ep + " HTTP/1.1\r\nContent-Length: -5\r\n\r\n", answer("400 Bad Request", kEmptyBody)},
      {"POST " + ep + " HTTP/1.1\r\nContent-Length: +\r\n\r\n", answer("400 Bad Request", kEmptyBody)},
      {"POST " + ep + " HTTP/1.1\r\n  CoNtEnT-LeNgTh  :  +24 \r\n\r\n" + kPing, answer("200 OK", kPong)},
      {"POST " + ep + " HTTP/1.1\r\nContent-Length: 3\r\nno colon here\r\nContent-Length: 24\r\n\r\n" + kPing,
       answer("200 OK", kPong)},
      {"POST " + ep + " HTTP/1.1\r\nContent-Length: 1000001\r\n\r\n", answer("413 Payload Too Large")},
      {"POST " + ep + " HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       answer("400 Bad Request", kEmptyBody)},
      {"POST " + ep + "\n\n", answer("400 Bad Request", kEmptyBody)},
  };
  for (const auto& c : cases) EXPECT_EQ(server.exchange(c.request), c.response) << c.request;
  // The largest accepted body.
  std::string big = "[]" + std::string(1'000'000 - 2, ' ');
  // Two bytes of "[]" and 999,998 spaces make exactly 1,000,000. JSON allows trailing whitespace,
  // so this is an empty batch and gets 202, as the short one does.
  EXPECT_EQ(server.exchange(Server::post(big)), answer("202 Accepted"));
  // Replies with an error status, such as 404 or 413, are ordinary answers and leave no line in
  // the error output.
  EXPECT_EQ(server.err(), "");
}

// The server can decide from the head alone while the client is still sending. Closing a TCP
// socket with unread input can reset the connection and destroy a reply already on its way, so
// each case checks that the whole reply arrives.
TEST(McpHttp, EarlyAnswersSurviveAClientStillSending) {
  Server server;
  const std::string ep = "/" + kToken + "/mcp";
  // Twice the largest accepted body, and far more than the server needs to read to choose its
  // answer.
  std::string flood(2'000'000, 'x');
  EXPECT_EQ(server.exchange("POST " + ep + " HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + flood),
            answer("413 Payload Too Large"));
  EXPECT_EQ(server.exchange("POST /nope/mcp HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + flood),
            answer("404 Not Found"));
  EXPECT_EQ(server.exchange("PUT " + ep + " HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + flood),
            kNotAllowed);
  // The chunked body is not decoded: the request counts as having an empty body, and the flood
  // behind it must not disturb that answer.
  EXPECT_EQ(server.exchange("POST " + ep + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + flood),
            answer("400 Bad Request", kEmptyBody));
}

TEST(McpHttp, OverlongOrBrokenRequestsAreDroppedWithOneLine) {
  Server server;
  const std::string ep = "/" + kToken + "/mcp";
  // 101 headers plus the Content-Length line make 102, over the limit of 100.
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  // 99 headers plus Content-Length make exactly 100, the most that is accepted, so this request
  // gets a normal answer.
  std::string hundred;
  for (int i = 0; i < 99; ++i) hundred += "X-H" + std::to_string(i) + ": v\r\n";
  // An empty response means that the connection is closed without any HTTP reply.
  struct Case {
    std::string request, response;
  } cases[] = {
      {"POST /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", ""},
      {"POST " + ep + " HTTP/1.1\r\nX-Long: " + std::string(8200, 'b') + "\r\n\r\n", ""},
      {"POST " + ep + " HTTP/1.1\r\n" + many + "Content-Length: 24\r\n\r\n" + kPing, ""},
      {"POST " + ep + " HTTP/1.1\r\n" + hundred + "Content-Length: 24\r\n\r\n" + kPing, answer("200 OK", kPong)},
      {"POST /\xff" + ep + " HTTP/1.1\r\n\r\n", ""},
      {"POST " + ep + " HTTP/1.1\r\nContent-Length: 24\r\n\r\n{\"id\"", ""},
  };
  // The last request promises 24 bytes and sends 5, so end_sending is passed here to let the
  // server see the end of input instead of waiting for the rest. A failure message shows only the
  // first 80 characters, as some requests run to thousands.
  for (const auto& c : cases)
    EXPECT_EQ(server.exchange(c.request, true), c.response) << c.request.substr(0, 80);
  std::string err = server.err();
  // One line for each dropped request, in the order sent. The request with exactly 100 headers
  // succeeds and adds none.
  EXPECT_EQ(err,
            "request failed: reading the request line: line longer than 8192 bytes\n"
            "request failed: reading a header line: line longer than 8192 bytes\n"
            "request failed: reading a header line: more than 100 header lines\n"
            "request failed: reading the request line: stream did not contain valid UTF-8\n"
            "request failed: reading the body: failed to fill whole buffer\n");
  // Several of the dropped requests carried the token in their path; it must not be copied into
  // the output.
  EXPECT_EQ(err.find(kToken), std::string::npos);
}

// A timeout on each read would start again with every byte that arrives. The slow sender here
// shows that the limit covers the request as a whole.
TEST(McpHttp, AWholeRequestGetsThirtySeconds) {
  Server server;
  int fd = kiv_test::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  std::string head = "POST /" + kToken + "/mcp HTTP/1.1\r\n";
  // The request line goes out complete, so the time runs out while a header is being read, which
  // is what the expected message names.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // A header sent one byte every two seconds never completes in time.
  auto start = std::chrono::steady_clock::now();
  std::string reply;
  for (;;) {
    // Sending fails once the server has dropped the connection; MSG_NOSIGNAL turns that into an
    // error return instead of a SIGPIPE that would kill the test.
    if (::send(fd, "X", 1, MSG_NOSIGNAL) != 1) break;
    // The receive timeout sets the pace: with nothing to read, recv blocks for two seconds and
    // returns -1, and the loop sends its next byte.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close by the server. A negative result may be just the timeout, so it
    // does not end the loop.
    if (n == 0) break;
    if (n > 0) reply.append(buf, static_cast<size_t>(n));
    // Keeps the test from running forever if the server never drops the client.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) break;
  }
  ::close(fd);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "");
  // The clock starts after the connection is made and the request line sent, so slightly under 30
  // seconds can be measured; the upper bound leaves room for the two-second steps and a busy
  // machine.
  EXPECT_GE(took, std::chrono::seconds(28));
  EXPECT_LT(took, std::chrono::seconds(45));
  EXPECT_EQ(server.err(),
            "request failed: reading a header line: the request took longer than 30 seconds\n");
}

namespace {

// An open client connection that sends `request` and then nothing more.
struct Client {
  // Owned by this object; negative if the connection could not be made, in which case nothing is
  // sent or closed.
  int fd;
  Client(int port, const std::string& request) : fd(kiv_test::connect_loopback(port)) {
    if (fd >= 0 && !request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been reused
  // for another connection.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // True when the server closes the connection within `limit`.
  bool closed_within(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // Waits at most 100 ms at a time, so the deadline is checked often even when the server
      // stays silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Both an orderly close (0) and a reset (-1) count as closed. Data that arrives first, such
      // as an error reply, is read and thrown away.
      if (n <= 0) return true;
    }
    return false;
  }
};

// A client that sends a request's head one byte a second, until dropped.
class Trickle {
 public:
  // The client is opened with an empty request, because the thread does all the sending itself.
  explicit Trickle(int port)
      : client_(port, ""), thread_([this](std::stop_token stop) {
          const std::string head = "POST /" + kToken + "/mcp HTTP/1.1\r\nX-Slow: ";
          std::mutex m;
          std::condition_variable_any tick;
          for (size_t i = 0; !stop.stop_requested(); ++i) {
            // After the head come endless 'x' bytes for the value of X-Slow. No line end ever
            // follows, so the request never completes.
            char c = i < head.size() ? head[i] : 'x';
            if (::send(client_.fd, &c, 1, MSG_NOSIGNAL) != 1) return;
            std::unique_lock lock(m);
            // The predicate is always false, so the wait ends after one second or at once when a
            // stop is requested. Destroying a Trickle therefore does not have to sit out the
            // second.
            tick.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
          }
        }) {}

 private:
  // Must stay before thread_: the thread uses this descriptor from its first step, and on
  // destruction the jthread is stopped and joined before the descriptor is closed.
  Client client_;
  std::jthread thread_;
};

// How long a real client's ping takes to be answered, and the answer.
std::pair<std::chrono::milliseconds, std::string> timed_ping(Server& server) {
  // The time covers the whole exchange, connecting included, so a delay before the server accepts
  // the connection counts too.
  auto start = std::chrono::steady_clock::now();
  std::string reply = server.exchange(Server::post(kPing));
  return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
          reply};
}

}  // namespace

// Clients that send nothing, send slowly or come with the wrong token and
// stay connected never hold up another client's answer; beyond the bound
// of open connections the oldest idle one makes room.
TEST(McpHttp, StalledClientsNeverDelayAnother) {
  Server server;
  const std::string ep = "/" + kToken + "/mcp";
  // Far below the 30 s a stalled client may take, far above a ping's time.
  const auto prompt = std::chrono::seconds(5);

  std::vector<std::unique_ptr<Client>> stalled;
  std::vector<std::unique_ptr<Trickle>> trickles;
  // Together with the loops and single clients below, 12 connections are open before the first
  // ping: 3 trickling, 3 silent, one cut off inside a header name, one cut off inside its body,
  // and 4 with a wrong token.
  for (int i = 0; i < 3; ++i) trickles.push_back(std::make_unique<Trickle>(server.port()));
  for (int i = 0; i < 3; ++i) stalled.push_back(std::make_unique<Client>(server.port(), ""));
  stalled.push_back(std::make_unique<Client>(server.port(), "POST " + ep + " HTTP/1.1\r\nContent-Le"));
  stalled.push_back(std::make_unique<Client>(
      server.port(), "POST " + ep + " HTTP/1.1\r\nContent-Length: 24\r\n\r\n{\"id\""));
  // The first wrong token is as long as the real one, so it differs in content only; the second is
  // far too short. Each is tried with a complete request and with only its request line.
  for (std::string wrong : {"/wrong-token-of-32-bytes-exactly!/mcp", "/x/mcp"}) {
    stalled.push_back(std::make_unique<Client>(
        server.port(), "POST " + wrong + " HTTP/1.1\r\nContent-Length: 24\r\n\r\n" + kPing));
    stalled.push_back(std::make_unique<Client>(server.port(), "POST " + wrong + " HTTP/1.1\r\n"));
  }
  auto [took, reply] = timed_ping(server);
  EXPECT_EQ(reply, answer("200 OK", kPong));
  EXPECT_LT(took, prompt);

  // Many more idle connections than the server keeps open at once.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Client>(server.port(), ""));
  std::tie(took, reply) = timed_ping(server);
  EXPECT_EQ(reply, answer("200 OK", kPong));
  EXPECT_LT(took, prompt);
  // The oldest idle ones were closed to make room.
  EXPECT_TRUE(stalled.front()->closed_within(prompt));
  // Polls, because the line may reach the captured output a little after the connection is seen to
  // close.
  EXPECT_TRUE(kiv_test::eventually([&] {
    return server.proc().err().find("request failed: closed to make room for a newer connection\n") !=
           std::string::npos;
  }));
}

TEST(McpHttp, AnAddressInUseEndsTheServer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname then tells which. The
  // socket listens until the program has run, which keeps the port taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  TempDir dir;
  auto o = kiv_test::run_program(orvane_path(), {"--mcp", "--db", dir.file("kiv.db"), "--http",
                                                 address, "--token", kToken});
  ::close(fd);
  EXPECT_EQ(o.exit_code, 1);
  // Error 98 is EADDRINUSE on Linux.
  EXPECT_EQ(o.err, "listening on " + address + ": Address already in use (os error 98)\n");
  // 99999 is above 65535, the highest port, so the address already fails to parse and the message
  // differs from a failed bind.
  o = kiv_test::run_program(orvane_path(), {"--mcp", "--db", dir.file("kiv.db"), "--http",
                                            "127.0.0.1:99999", "--token", kToken});
  EXPECT_EQ(o.err, "listening on 127.0.0.1:99999: invalid port value\n");
}

// The server never maps the desktop libraries: they belong to the shell,
// which only desktop mode loads.
TEST(McpHttp, ServesWithoutTheDesktopLibraries) {
  Server server;
  // One request is served first, so the list is taken from a server that has done real work, not
  // one still starting.
  ASSERT_EQ(server.exchange(Server::post(kPing)), answer("200 OK", kPong));
  std::ifstream maps("/proc/" + std::to_string(server.proc().pid()) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // Guards the checks below: with an empty or unreadable list, every search for an unwanted
  // library would pass.
  ASSERT_NE(text.find("libstdc++"), std::string::npos) << "the maps list no libraries:\n" << text;
  for (std::string_view lib : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "orvane-shell"}) {
    EXPECT_EQ(text.find(lib), std::string::npos) << lib << " is mapped:\n" << text;
  }
}

TEST(McpHttp, OnlyLoopbackOriginsAreServed) {
  Server server;
  const std::string ep = "/" + kToken + "/mcp";
  auto with_origin = [&](const std::string& origin) {
    return "POST " + ep + " HTTP/1.1\r\nOrigin: " + origin + "\r\nContent-Length: " +
           std::to_string(kPing.size()) + "\r\n\r\n" + kPing;
  };
  // The refused names include ones that merely begin with an allowed host, such as
  // localhost.evil.example, so a comparison by prefix would fail here. Any port and any 127.x.x.x
  // address is accepted. An Origin header that is present but empty is refused, unlike one that is
  // absent.
  struct Case {
    std::string request, response;
  } cases[] = {
      {Server::post(kPing), answer("200 OK", kPong)},  // no Origin: an ordinary client
      {with_origin("http://localhost:6274"), answer("200 OK", kPong)},
      {with_origin("http://127.0.0.1"), answer("200 OK", kPong)},
      {with_origin("https://127.8.9.10:443"), answer("200 OK", kPong)},
      {with_origin("http://[::1]:3000"), answer("200 OK", kPong)},
      {with_origin("https://evil.example"), answer("403 Forbidden")},
      {with_origin("http://localhost.evil.example"), answer("403 Forbidden")},
      {with_origin("http://127.0.0.1.evil.example:80"), answer("403 Forbidden")},
      {with_origin("http://192.168.1.5:8080"), answer("403 Forbidden")},
      {with_origin("null"), answer("403 Forbidden")},
      {with_origin(""), answer("403 Forbidden")},
  };
  for (const auto& c : cases) EXPECT_EQ(server.exchange(c.request), c.response) << c.request;
  EXPECT_EQ(server.err(), "");
}

// Other local users can read every process's command line.
std::string cmdline_of(pid_t pid) {
  // The arguments in this file are separated by NUL bytes; std::string keeps them, so a search
  // covers all the arguments and not just the first.
  return kiv_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
}

TEST(McpHttp, TheTokenLeavesTheCommandLineAndMayComeFromTheEnvironment) {
  for (bool in_env : {false, true}) {
    SCOPED_TRACE(in_env ? "ORVANE_MCP_TOKEN" : "--token");
    Server server(in_env);
    EXPECT_EQ(server.exchange(Server::post(kPing)), answer("200 OK", kPong));
    std::string cmdline = cmdline_of(server.proc().pid());
    // Shows that the command line was really read and still holds the other arguments; otherwise
    // the two checks below would pass on empty text.
    EXPECT_NE(cmdline.find("--http"), std::string::npos);
    EXPECT_EQ(cmdline.find(kToken), std::string::npos);
    // Looks for the token's beginning alone, in case only part of it was overwritten.
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
  }
  // Neither way: refused as before.
  TempDir dir;
  // A variable that is set but empty counts as no token at all.
  auto o = kiv_test::run_program(orvane_path(), {"--mcp", "--db", dir.file("kiv.db"), "--http", "127.0.0.1:1"},
                                 "", {{"ORVANE_MCP_TOKEN", ""}});
  EXPECT_EQ(o.err,
            "--http needs --token (or the environment variable ORVANE_MCP_TOKEN, set and not empty)\n");
  // Five characters, below the minimum of 24: the length rule holds for a token from the
  // environment too.
  o = kiv_test::run_program(orvane_path(), {"--mcp", "--db", dir.file("kiv.db"), "--http", "127.0.0.1:1"},
                            "", {{"ORVANE_MCP_TOKEN", "short"}});
  EXPECT_EQ(o.err, "the token must be at least 24 characters\n");
}

TEST(McpHttp, AnAddressBeyondLoopbackGetsAWarning) {
  Server quiet;
  EXPECT_EQ(quiet.err(), "");
  // This address covers all interfaces, loopback among them, so the constructor's ping and err()
  // still reach the server.
  Server open(false, "0.0.0.0");
  EXPECT_EQ(open.err(), "warning: 0.0.0.0:" + std::to_string(open.port()) +
                            " is not a loopback address; this server speaks plain HTTP, so the token "
                            "and every task cross the network unencrypted\n");
}

// The database file removed under the running server: each write answers a
// tool error that names the file and says what to do, nothing is made at
// the path, and reads still answer from the file the server has open.
TEST(McpHttp, WritesToARemovedDatabaseAnswerAToolErrorReadsGoOn) {
  Server s;
  // `arguments` is pasted in as raw JSON, so it must be a complete object, "{}" if there are none.
  auto call = [&](const std::string& name, const std::string& arguments) {
    return s.exchange(Server::post(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
        R"(","arguments":)" + arguments + "}}"));
  };
  const std::string kGone =
      "kiv.db was moved or deleted while Orvane had it open; nothing was saved. Restart Orvane "
      "to use the file now at that path.";
  // Gives the later listing something to find, and shows that writing works before the file is
  // removed.
  std::string before = call("add_task", R"({"title":"Before"})");
  ASSERT_EQ(before.find(R"("isError")"), std::string::npos) << before;
  // On Linux this removes only the name; the data stays reachable through the descriptor the
  // server holds, which is why reads can go on.
  ASSERT_TRUE(std::filesystem::remove(s.db()));

  // undo is tried as well as add_task, because it writes too and must be refused with the same
  // message under its own name.
  for (auto [name, arguments] : {std::pair{"add_task", R"({"title":"After"})"},
                                 std::pair{"undo", "{}"}}) {
    std::string out = call(name, arguments);
    EXPECT_NE(out.find(R"("isError":true)"), std::string::npos) << name << ": " << out;
    EXPECT_NE(out.find(std::string(name) + " failed: " + kGone), std::string::npos) << out;
  }
  std::string listed = call("list_tasks", R"({"view":"inbox"})");
  EXPECT_EQ(listed.find(R"("isError")"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Before"), std::string::npos) << listed;
  // The refused task must not show up in the open file either: the error says nothing was saved.
  EXPECT_EQ(listed.find("After"), std::string::npos) << listed;
  // Checked last, so that it covers both refused writes and the read.
  EXPECT_FALSE(std::filesystem::exists(s.db()));
}
