// The one HTTP client against a real server on loopback.
#include "core/base/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/relay.hpp"
#include "tests/support/support.hpp"

namespace http = kiv_core::http;
using Kind = http::Failure::Kind;

namespace {

// A loopback server with a few fixed routes; it remembers the client ports
// it has seen, so a test can tell whether a connection was reused.
class Server {
 public:
  // The constructor returns with the server already running: the routes are set first, then the
  // port is bound, and then the thread starts. port_ is therefore written before a handler can
  // read it through url().
  Server() {
    server_.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      seen(req);
      res.set_header("Retry-After", "7");
      res.set_content("hello " + req.get_header_value("X-Name"), "text/plain");
    });
    // Content type and body come back joined by a bar, so one comparison in the test covers both.
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      seen(req);
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server_.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("why " + req.matches[1].str(), "text/plain");
    });
    // set_content knows the whole body, so the answer announces its length up front.
    server_.Get("/sized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    // No length announced: only the bytes that arrive can tell.
    server_.Get("/chunked/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      size_t total = std::stoul(req.matches[1]);
      // The provider is called again and again, with offset telling how many bytes have been sent.
      // For 4096 it writes four pieces of 1000 and one of 96, and the call at offset 4096 ends the
      // body.
      res.set_chunked_content_provider("text/plain", [total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        std::string piece(std::min<size_t>(1000, total - offset), 'y');
        return sink.write(piece.data(), piece.size());
      });
    });
    // The sleep must stay well above the one-second limit that the timeout test sets.
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      res.set_content("late", "text/plain");
    });
    // This route does not call seen(), so client_ports() stays 0 unless the client goes on to
    // /hello.
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(url() + "/hello", 302);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // listen_after_bind() blocks on its own thread, so the constructor waits here until requests
    // can be answered.
    if (!kiv_test::eventually([this] { return server_.is_running(); }))
      throw std::runtime_error("the loopback server did not start");
  }
  // stop() makes listen_after_bind() return. Joining first would wait forever.
  ~Server() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts distinct client ports, not requests: a kept connection keeps its port and counts once,
  // however many requests it carries.
  size_t client_ports() const {
    std::lock_guard lock(mu_);
    return ports_.size();
  }

 private:
  // Handlers run on the server's threads while the test reads the count on its own, so both sides
  // take the lock.
  void seen(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    ports_.insert(req.remote_port);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::set<int> ports_;
};

// GoogleTest builds a new fixture for each test, so the set of seen ports starts empty every time.
class HttpClient : public ::testing::Test {
 protected:
  // Sets the URL and leaves the other fields at their defaults; a test changes just what it is
  // about.
  http::Request get(const std::string& path) {
    http::Request r;
    r.url = server_.url() + path;
    return r;
  }
  Server server_;
};

TEST_F(HttpClient, GetSendsHeadersAndReadsTheAnswer) {
  http::Request r = get("/hello");
  r.headers = {"X-Name: Ada"};
  auto answer = http::send(r);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello Ada");
  // The server sends "Retry-After"; both spellings must find it, as header names ignore case.
  EXPECT_EQ(answer->header("retry-after"), "7");
  EXPECT_EQ(answer->header("Retry-After"), "7");
  EXPECT_EQ(answer->header("X-Absent"), std::nullopt);
}

TEST_F(HttpClient, BodyMakesAPost) {
  http::Request r = get("/echo");
  r.headers = {"Content-Type: application/octet-stream", "Expect:"};
  // The explicit length keeps the zero byte. Built from the literal alone, the string would end
  // after "a".
  std::string bytes("a\0b", 3);
  // No method is named anywhere: setting the body is what turns the request into a POST, and /echo
  // is registered for POST alone.
  r.body = bytes;
  auto answer = http::send(r);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body, "application/octet-stream|" + bytes);
}

TEST_F(HttpClient, ErrorStatusesAreAnswers) {
  // A status of 400 or above is still a successful send with a readable body; Failure is kept for
  // requests that got no usable answer.
  for (int status : {401, 404, 429, 500, 507}) {
    auto answer = http::send(get("/status/" + std::to_string(status)));
    ASSERT_TRUE(answer) << status;
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, "why " + std::to_string(status));
  }
}

TEST_F(HttpClient, AnswerSizeLimit) {
  struct Case {
    std::string path;
    bool fits;
  };
  // Announced lengths are refused before the body; chunked ones as the
  // bytes arrive.
  for (const Case& c : {Case{"/sized/4096", true}, Case{"/sized/4097", false},
                        Case{"/chunked/4096", true}, Case{"/chunked/20000", false}}) {
    http::Request r = get(c.path);
    // The limit is inclusive: 4096 bytes pass and 4097 are refused.
    r.max_answer_bytes = 4096;
    auto answer = http::send(r);
    if (c.fits) {
      ASSERT_TRUE(answer) << c.path << ": " << answer.error().text;
      EXPECT_EQ(answer->body.size(), 4096u) << c.path;
    } else {
      ASSERT_FALSE(answer) << c.path;
      EXPECT_EQ(answer.error().kind, Kind::too_large) << c.path;
      EXPECT_EQ(answer.error().text, "the answer is larger than 4096 bytes") << c.path;
    }
  }
}

TEST_F(HttpClient, TimeLimitEndsASlowAnswer) {
  http::Request r = get("/slow");
  r.timeout_seconds = 1;
  auto answer = http::send(r);
  ASSERT_FALSE(answer);
  // A timeout shares its kind with other connection failures, so only the text tells them apart.
  EXPECT_EQ(answer.error().kind, Kind::unreachable);
  EXPECT_TRUE(answer.error().text.starts_with("Operation timed out")) << answer.error().text;
}

TEST_F(HttpClient, RedirectsAreAnswersUnlessFollowedAndThenOnlyToHttps) {
  // With max_redirects left at its default, the 302 itself is the answer.
  auto answer = http::send(get("/moved"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("Location"), server_.url() + "/hello");

  http::Request r = get("/moved");
  // Five redirects are allowed here, yet the target is plain http, so following it fails instead
  // of returning the 302.
  r.max_redirects = 5;
  answer = http::send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::unreachable);
  EXPECT_EQ(server_.client_ports(), 0u);  // /hello was never asked
}

TEST_F(HttpClient, RefusesSchemesNotAllowed) {
  http::Request r = get("/hello");
  // The URL is http, so the request has to fail before it reaches the server; the port count below
  // confirms that.
  r.protocols = "https";
  auto answer = http::send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::unreachable);
  EXPECT_FALSE(answer.error().text.empty());
  EXPECT_EQ(server_.client_ports(), 0u);
}

TEST_F(HttpClient, VerifiesTls) {
  kiv_test::Relay relay(true);  // a certificate nobody trusts
  http::Request r;
  r.url = relay.url() + "/v1/wait?after=0";
  r.timeout_seconds = 30;
  auto answer = http::send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::unreachable);
  // The relay saw no request, so the path and query were not handed over before the certificate
  // was refused.
  EXPECT_TRUE(relay.requests().empty());
}

// A plain TEST without the fixture, because no server may be listening here.
TEST(HttpClientNoServer, NoListenerIsUnreachable) {
  int port;
  {
    httplib::Server closed;  // binds a free port, then gives it back
    port = closed.bind_to_any_port("127.0.0.1");
  }
  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  r.timeout_seconds = 10;
  auto answer = http::send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::unreachable);
  EXPECT_FALSE(answer.error().text.empty());
}

TEST_F(HttpClient, SessionKeepsTheConnection) {
  auto session = http::Session::open();
  ASSERT_TRUE(session);
  for (int i = 0; i < 3; ++i) {
    auto answer = session->send(get("/hello"));
    ASSERT_TRUE(answer) << answer.error().text;
    // No X-Name header is sent, so nothing follows the space.
    EXPECT_EQ(answer->body, "hello ");
  }
  // Three requests from one port mean one connection. A new connection for each would normally
  // show three.
  EXPECT_EQ(server_.client_ports(), 1u);
}

TEST(HttpAddress, ParsesSchemeAndHost) {
  auto a = http::parse_address("https://Example.org:8443/x?y");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  // The host keeps its letter case and loses the port.
  EXPECT_EQ(a->host, "Example.org");
  a = http::parse_address("http://[::1]:9/");
  ASSERT_TRUE(a);
  // An IPv6 host keeps its brackets, which is why is_loopback_host() below has to accept "[::1]"
  // as well as "::1".
  EXPECT_EQ(a->host, "[::1]");
  // Nothing at all, no scheme, and a scheme without a host.
  for (const char* bad : {"", "no address", "http://"}) {
    auto r = http::parse_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().top().empty()) << bad;
  }
}

TEST(HttpAddress, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // The whole 127.x.x.x range counts, but only as a numeric address: "127.example.org" is an
  // ordinary name that could point anywhere, as is "localhost.example.org".
  for (const Case& c : {Case{"localhost", true}, Case{"LocalHost", true}, Case{"127.0.0.1", true},
                        Case{"127.200.3.4", true}, Case{"::1", true}, Case{"[::1]", true},
                        Case{"128.0.0.1", false}, Case{"127.example.org", false},
                        Case{"localhost.example.org", false}, Case{"[::2]", false},
                        Case{"", false}})
    EXPECT_EQ(http::is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
