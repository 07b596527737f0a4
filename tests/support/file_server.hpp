// A small HTTP server on loopback that answers fixed files by path, for
// tests of downloads (the update server among them).
#pragma once

#include <memory>
#include <string>

namespace kiv_test {

class FileServer {
 public:
  // Starts listening on 127.0.0.1 at a free port; throws when it cannot.
  FileServer();
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // "http://127.0.0.1:{port}".
  std::string url() const;

  // Answers GET `path` with `body` and `status` from now on; replaces an
  // earlier answer for the same path. Unknown paths answer 404.
  void put(const std::string& path, std::string body, int status = 200);
  // Answers GET `path` with 302 and the Location `to` from now on.
  void redirect(const std::string& path, const std::string& to);
  // Every answer waits this long first.
  void set_delay_ms(int ms);
  // Forgets the answer for `path` (it answers 404 again).
  void remove(const std::string& path);
  // How many GET requests `path` has had.
  int hits(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv_test
