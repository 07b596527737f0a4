/*
 * Answers GET requests on a thread of its own while the test's thread changes what it answers. The
 * two sides meet in Impl, where one mutex covers the maps and the delay. The constructor binds the
 * port before that thread starts, so url() is right as soon as an object exists.
 */
#include "tests/support/file_server.hpp"

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kiv_test {

struct FileServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;  // guards the maps
  std::map<std::string, std::pair<int, std::string>> files;
  std::map<std::string, int> hits;
  std::map<std::string, std::string> redirects;
  int delay_ms = 0;
};

FileServer::FileServer() : impl_(std::make_unique<Impl>()) {
  impl_->server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    int delay = 0;
    {
      // The lock is let go before the sleep, so that a slow answer holds up neither other requests
      // nor the test's own calls.
      std::lock_guard lock(impl_->mu);
      delay = impl_->delay_ms;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard lock(impl_->mu);
    ++impl_->hits[req.path];
    // Redirects are looked up before files, so a path in both maps answers 302. The hit is counted
    // by now whatever the answer, a 404 included.
    if (auto r = impl_->redirects.find(req.path); r != impl_->redirects.end()) {
      res.set_redirect(r->second, 302);
      return;
    }
    auto it = impl_->files.find(req.path);
    if (it == impl_->files.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = it->second.first;
    res.set_content(it->second.second, "application/octet-stream");
  });
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("file server: cannot bind a loopback port");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Waits up to about a second (500 times 2 ms) for the thread to start listening.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FileServer::~FileServer() {
  // stop() makes listen_after_bind() return; the join then keeps Impl alive until the handler no
  // longer uses it.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FileServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FileServer::put(const std::string& path, std::string body, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = {status, std::move(body)};
}

void FileServer::redirect(const std::string& path, const std::string& to) {
  std::lock_guard lock(impl_->mu);
  impl_->redirects[path] = to;
}

void FileServer::set_delay_ms(int ms) {
  std::lock_guard lock(impl_->mu);
  impl_->delay_ms = ms;
}

void FileServer::remove(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->files.erase(path);
}

int FileServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

}  // namespace kiv_test
