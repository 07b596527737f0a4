/*
 * Starts programs with fork and execv, talks to them through pipes, looks processes up in /proc
 * and makes small TCP exchanges on loopback. run_program() does a whole run in one call, with a
 * poll loop that feeds and drains the three pipes together. Background keeps its child between
 * calls: pid_ is the child's pid until it has been reaped and -1 after that, which wait_exit() and
 * the destructor both rely on. In either case the child calls die_with_parent() before execv.
 */
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kiv_test {

namespace {

void apply_env(const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) {
    if (v.empty())
      ::unsetenv(k.c_str());
    else
      ::setenv(k.c_str(), v.c_str(), 1);
  }
}

// The pointers lead into the caller's strings, which must outlive the result; execv needs the null
// at the end.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string orvane_path() { return std::string(KIV_BINARY_DIR) + "/orvane"; }

void die_with_parent(pid_t parent, int signal) {
  ::prctl(PR_SET_PDEATHSIG, signal);
  // A parent that ended before the line above sent nothing and never will.
  if (::getppid() != parent) ::_exit(127);
}

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& input, const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  // O_CLOEXEC closes these descriptors at execv, while the copies that dup2 makes on 0, 1 and 2
  // stay open. Otherwise the program would hold the write end of its own input and never see it
  // end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  auto argv = argv_of(program, args);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    die_with_parent(parent, SIGKILL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    apply_env(env);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  Outcome o;
  size_t written = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  // A blocking write could wait for the program to read while the program waits for its full
  // output pipe to be drained, and neither would go on. Of 100000 input bytes, an empty pipe of
  // 65536 takes 65536 at first, and later writes send the other 34464.
  if (in[1] >= 0) ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true;
  // Ends when both outputs are at their end, not when the input is sent; a descendant that still
  // holds either output open keeps it going.
  while (out_open || err_open) {
    pollfd p[3];
    int n = 0;
    if (out_open) p[n++] = {out[0], POLLIN, 0};
    if (err_open) p[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Any event counts, as a closed pipe may report POLLHUP without POLLIN; the read then
      // returns 0 and ends that output.
      if (!p[i].revents) continue;
      if (p[i].fd == in[1]) {
        ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          ::close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      std::string& sink = p[i].fd == out[0] ? o.out : o.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        (p[i].fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  o.exit_code = wait_exit(pid);
  return o;
}

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, bool piped) {
  // The file loses its name at once, so that nothing is left of it however
  // the test ends; the program appends to it, err() reads it from the start.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bg-err-XXXXXX").string();
  err_ = ::mkostemp(tmpl.data(), O_CLOEXEC | O_APPEND);
  if (err_ >= 0) ::unlink(tmpl.c_str());
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (piped && (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC))) return;
  auto argv = argv_of(program, args);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    die_with_parent(parent, SIGKILL);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(piped ? in[0] : devnull, 0);
    ::dup2(piped ? out[1] : devnull, 1);
    ::dup2(err_, 2);
    apply_env(env);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // The parent must drop the child's ends: with a write end still open here, read_line() would
  // never see the end of the output.
  if (piped) {
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
}

Background::~Background() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // A reaped pid may belong to another process by now, and kill(-1) would signal every process it
  // is allowed to, so only a positive pid_ is used.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Gives the program about two seconds (100 times 20 ms) to act on SIGTERM. SIGKILL cannot be
    // caught, so the wait after it may block.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (err_ >= 0) ::close(err_);
}

std::string Background::err() const {
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(err_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// An exit code of 0 still counts as ended, because the test is whether a code exists, not its
// value.
bool Background::running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

std::optional<int> Background::wait_exit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child can be reaped only once, so its code is kept in exit_code_ for later calls.
      pid_ = -1;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

bool Background::write(const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::write(in_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    // Covers a program that no longer reads (EPIPE, as the constructor ignores SIGPIPE) and an
    // input already closed, where in_ is -1.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void Background::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// One read may bring several lines or part of one, so the rest stays in out_buffer_: from "a\nb"
// this returns "a" and keeps "b" until its newline comes. The buffer is searched before the time
// is checked, so a line already there is returned even with a limit of 0.
std::optional<std::string> Background::read_line(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    // Worked out anew each round, so that output in small pieces does not extend the limit. The
    // cast drops fractions: 0.9 ms left counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buf, static_cast<size_t>(n));
  }
}

bool Background::has_output() {
  // poll would not show bytes that read_line() has already taken from the pipe.
  if (!out_buffer_.empty()) return true;
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

std::string read_proc(pid_t pid, const char* what) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<ProcessEntry> entry_of(pid_t pid) {
  // "PID (NAME) STATE PPID ...", where NAME may hold spaces and parentheses.
  std::string stat = read_proc(pid, "stat");
  // The last ')' ends NAME. In "42 (a) b) S 7 ..." it is at index 8, so the state S is at 10 and
  // the parent's pid starts at 12.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  return ProcessEntry{pid, static_cast<pid_t>(std::atoi(stat.c_str() + close + 4)), stat[close + 2]};
}

}  // namespace

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    char* end = nullptr;
    long pid = std::strtol(name.c_str(), &end, 10);
    if (*end || pid <= 0) continue;
    if (auto entry = entry_of(static_cast<pid_t>(pid))) out.push_back(*entry);
  }
  return out;
}

std::vector<pid_t> processes_below(pid_t root) {
  // Works on one snapshot of parent links. A process whose parent has ended is given a new one, so
  // it is found only if that one is `root` or below it.
  std::multimap<pid_t, ProcessEntry> children;
  for (const ProcessEntry& p : processes()) children.emplace(p.ppid, p);
  std::vector<pid_t> out;
  std::vector<pid_t> parents = {root};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    auto [from, to] = children.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      if (it->second.state != 'Z') out.push_back(it->second.pid);
      parents.push_back(it->second.pid);
    }
  }
  return out;
}

bool is_running(pid_t pid) {
  auto entry = entry_of(pid);
  return entry && entry->state != 'Z';
}

std::string command_line(pid_t pid) {
  std::string line = read_proc(pid, "cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname() tells which it chose. Closing gives the port
  // back, so another process can take it before the caller does.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_loopback(int port, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string http_exchange(int port, const std::string& request, bool end_sending) {
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns an early close by the server into an error here instead of a SIGPIPE; a
    // reply is still read after that.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[65536];
  // Only the server's close or an error ends this loop, so a server that keeps the connection open
  // holds the caller here.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace kiv_test
