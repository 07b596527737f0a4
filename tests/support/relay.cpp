#include "tests/support/relay.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/store/sqlite.hpp"

namespace kiv_test {

namespace {

std::string sha256_hex(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Standard base64 with padding, written here on its own so that the relay
// does not share the program's encoder.
std::string to_base64(const std::string& bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// A JSON string literal for ASCII text (device ids, base64).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A throwaway self-signed certificate for 127.0.0.1 and its key, for the
// TLS relay only.
constexpr const char* kCertPem = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUPq5a2MthExhH+QyvXwb4gmUH7YAwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNjEwMTEwOVoYDzIxMjYxMTIy
MTAxMTA5WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATZcV4IimSUryh0EwnYk624hn7H5l/+xGaKOBgzXInBMI5WxqomGqhp
Sraeh0hkv2Tr3/AaxVbwxCVMiceijOEao2QwYjAdBgNVHQ4EFgQU3Ku5R3ZhjOmX
ZHvTZ7vs65HL4wUwHwYDVR0jBBgwFoAU3Ku5R3ZhjOmXZHvTZ7vs65HL4wUwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQDoUG3d1c7+0xnMWcZoZYCVY4SEmpzJ96J+Pw1cdtylUAIgVz9ThPfJ01lBJq57
5k+tuweRCWRU5Plo3316RAeTAQ4=
-----END CERTIFICATE-----
)";
constexpr const char* kKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1uAWtqZjx7S4QGLL
eTpd2Q1Akujt5DCEWA34A1bisEehRANCAATZcV4IimSUryh0EwnYk624hn7H5l/+
xGaKOBgzXInBMI5WxqomGqhpSraeh0hkv2Tr3/AaxVbwxCVMiceijOEa
-----END PRIVATE KEY-----
)";

void write_text(const std::string& path, const char* text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("test relay: cannot write " + path);
  std::fputs(text, f);
  std::fclose(f);
}

void must(kiv_core::Status s) {
  if (!s) throw std::runtime_error("test relay: " + s.error().full());
}

}  // namespace

struct Relay::Impl {
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;  // guards everything below
  kiv_core::sql::Connection db;
  std::vector<Request> log;
  std::optional<Forced> forced;
  bool files_full = false;
  int delay_ms = 0;
  int page_size = 0;
  bool reserve = false;
  int wait_hold_ms = 200;
  std::function<void(const Request&)> on_request;

  explicit Impl(kiv_core::sql::Connection conn) : db(std::move(conn)) {}

  // Checks the bearer token against the account; binds a new account.
  bool authorised(const std::string& account, const std::string& auth) {
    static const std::string kBearer = "Bearer ";
    if (account.empty() || auth.rfind(kBearer, 0) != 0 || auth.size() == kBearer.size())
      return false;
    std::string hash = sha256_hex(auth.substr(kBearer.size()));
    auto st = db.cached("SELECT token_hash FROM accounts WHERE account = ?1");
    if (!st) return false;
    st->bind(1, account);
    auto row = st->step();
    if (!row) return false;
    if (*row) return st->text(0) == hash;
    auto ins = db.cached("INSERT INTO accounts (account, token_hash) VALUES (?1, ?2)");
    if (!ins) return false;
    ins->bind(1, account).bind(2, hash);
    return ins->run().has_value();
  }

  int64_t max_seq(const std::string& account) {
    auto st = db.cached("SELECT COALESCE(MAX(seq), 0) FROM items WHERE account = ?1");
    if (!st) return 0;
    st->bind(1, account);
    auto row = st->step();
    return row && *row ? st->int64(0) : 0;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    int delay;
    {
      std::lock_guard<std::mutex> g(mu);
      delay = delay_ms;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    Request entry;
    entry.method = req.method;
    entry.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) entry.query = req.target.substr(q + 1);
    entry.account = req.get_header_value("X-Account");
    entry.device = req.get_header_value("X-Device");
    entry.kind = req.get_header_value("X-Kind");
    entry.content_type = req.get_header_value("Content-Type");
    std::string auth = req.get_header_value("Authorization");
    entry.bearer = auth.rfind("Bearer ", 0) == 0;
    std::function<void(const Request&)> hook;
    {
      std::lock_guard<std::mutex> g(mu);
      hook = on_request;
    }
    if (hook) hook(entry);

    answer(req, entry, auth, res);
    entry.status = res.status;
    std::lock_guard<std::mutex> g(mu);
    log.push_back(std::move(entry));
  }

  void answer(const httplib::Request& req, const Request& entry, const std::string& auth,
              httplib::Response& res) {
    std::unique_lock<std::mutex> g(mu);
    bool is_file = entry.kind == "file";
    if (forced && entry.path.rfind(forced->path_prefix, 0) == 0 && (!forced->files_only || is_file)) {
      res.status = forced->status;
      res.set_content(forced->body, forced->content_type.c_str());
      return;
    }
    if (!authorised(entry.account, auth)) {
      res.status = 401;
      res.set_content("{\"error\":\"unauthorized\"}", "application/json");
      return;
    }
    if (entry.method == "GET" && entry.path == "/v1/pull") {
      int64_t after = 0;
      try {
        after = std::stoll(req.get_param_value("after"));
      } catch (...) {
        res.status = 400;
        res.set_content("{\"error\":\"bad cursor\"}", "application/json");
        return;
      }
      if (reserve) after = INT64_MIN;
      std::string sql =
          "SELECT seq, device, blob FROM items WHERE account = ?1 AND seq > ?2 ORDER BY seq";
      if (page_size > 0) sql += " LIMIT " + std::to_string(page_size);
      auto st = db.prepare(sql);
      if (!st) throw std::runtime_error("test relay: " + st.error().full());
      st->bind(1, entry.account).bind(2, after);
      std::string body = "[";
      bool first = true;
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        if (!first) body += ",";
        first = false;
        auto blob = st->value(2);
        std::string bytes = std::get_if<kiv_core::sql::Blob>(&blob)
                                ? std::get<kiv_core::sql::Blob>(blob).bytes
                                : st->text(2);
        body += "{\"seq\":" + std::to_string(st->int64(0)) + ",\"device\":" + quoted(st->text(1)) +
                ",\"blob\":" + quoted(to_base64(bytes)) + "}";
      }
      body += "]";
      res.status = 200;
      res.set_content(body, "application/json");
      return;
    }
    if (entry.method == "POST" && entry.path == "/v1/push") {
      if (is_file && files_full) {
        res.status = 507;
        res.set_content("attachment space full", "text/plain");
        return;
      }
      auto st = db.cached("INSERT INTO items (account, device, kind, blob) VALUES (?1, ?2, ?3, ?4)");
      if (!st) throw std::runtime_error("test relay: " + st.error().full());
      st->bind(1, entry.account)
          .bind(2, entry.device)
          .bind(3, is_file ? "file" : "changes")
          .bind(4, kiv_core::sql::Value(kiv_core::sql::Blob{req.body}));
      must(st->run());
      res.status = 200;
      res.set_content("{\"seq\":" + std::to_string(sqlite3_last_insert_rowid(db.handle())) + "}",
                      "application/json");
      return;
    }
    if (entry.method == "GET" && entry.path == "/v1/wait") {
      int64_t after = 0;
      try {
        after = std::stoll(req.get_param_value("after"));
      } catch (...) {
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_hold_ms);
      bool changed = max_seq(entry.account) > after;
      while (!changed && std::chrono::steady_clock::now() < until) {
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        g.lock();
        changed = max_seq(entry.account) > after;
      }
      res.status = 200;
      res.set_content(changed ? "{\"changed\":true}" : "{\"changed\":false}", "application/json");
      return;
    }
    res.status = 404;
    res.set_content("{\"error\":\"no such path\"}", "application/json");
  }
};

Relay::Relay(bool tls) {
  auto conn = kiv_core::sql::Connection::open(
      ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) throw std::runtime_error("test relay: " + conn.error().full());
  impl_ = std::make_unique<Impl>(std::move(*conn));
  must(impl_->db.exec(
      "CREATE TABLE accounts (account TEXT PRIMARY KEY, token_hash TEXT NOT NULL);"
      "CREATE TABLE items (seq INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL,"
      " device TEXT NOT NULL, kind TEXT NOT NULL, blob BLOB NOT NULL);"
      "CREATE INDEX items_account ON items (account, seq);"));
  impl_->tls = tls;
  if (tls) {
    std::string dir = (std::filesystem::temp_directory_path() / "orvane-relay-XXXXXX").string();
    if (!mkdtemp(dir.data())) throw std::runtime_error("test relay: mkdtemp failed");
    write_text(dir + "/cert.pem", kCertPem);
    write_text(dir + "/key.pem", kKeyPem);
    impl_->server = std::make_unique<httplib::SSLServer>((dir + "/cert.pem").c_str(),
                                                         (dir + "/key.pem").c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!impl_->server->is_valid()) throw std::runtime_error("test relay: TLS set-up failed");
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  httplib::Server& server = *impl_->server;
  server.set_payload_max_length(64u << 20);
  server.Get(R"(/.*)", handler);
  server.Post(R"(/.*)", handler);
  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("test relay: cannot bind a loopback port");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  for (int i = 0; i < 500 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

Relay::~Relay() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Relay::certificate_pem() { return kCertPem; }

int Relay::port() const { return impl_->port; }
std::string Relay::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::vector<Relay::Request> Relay::requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log;
}
void Relay::clear_requests() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->log.clear();
}
void Relay::force(std::optional<Forced> answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->forced = std::move(answer);
}
void Relay::set_files_full(bool full) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->files_full = full;
}
void Relay::set_delay_ms(int ms) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->delay_ms = ms;
}
void Relay::set_page_size(int n) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->page_size = n;
}
void Relay::set_reserve(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->reserve = on;
}
void Relay::set_wait_hold_ms(int ms) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->wait_hold_ms = ms;
}

void Relay::set_on_request(std::function<void(const Request&)> hook) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->on_request = std::move(hook);
}

int64_t Relay::item_count() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto st = impl_->db.prepare("SELECT COUNT(*) FROM items");
  if (!st) return -1;
  auto row = st->step();
  return row && *row ? st->int64(0) : -1;
}

int64_t Relay::file_count() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto st = impl_->db.prepare("SELECT COUNT(*) FROM items WHERE kind = 'file'");
  if (!st) return -1;
  auto row = st->step();
  return row && *row ? st->int64(0) : -1;
}

int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 9;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 9;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace kiv_test
