// Running the real orvane executable from tests, and talking to it over
// loopback TCP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv_test {

// The orvane executable of this build.
std::string orvane_path();

struct Outcome {
  int exit_code = -1;  // -1 when the process was killed by a signal
  std::string out;
  std::string err;
};

// Called in a child between fork and exec: the child gets `signal` when the
// thread that forked it ends, so at the latest when the test process ends,
// however it ends; and it ends at once, with exit code 127, when `parent`
// (the pid that forked it) is already gone.
void die_with_parent(pid_t parent, int signal);

// Runs `program` with `args` (argv[1..]), feeds it `input` on standard input
// and waits for it to end. `env` entries are set (an empty value unsets).
// The program is killed when the calling thread ends first.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& input = "",
                    const std::map<std::string, std::string>& env = {});

// A program running in the background, stopped (SIGTERM, then SIGKILL) when
// dropped, and killed when the thread that started it ends first: it never
// outlives the test process, even one that crashes or is killed. Its
// standard error goes to a file without a name, readable with err(). Its
// standard input and output are /dev/null, or with `piped` pipes that
// write() and read_line() use.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {}, bool piped = false);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  // What the program has written to standard error so far.
  std::string err() const;
  // True while the program runs.
  bool running();
  // Waits up to `limit` for the program to end: its exit code (-1 when a
  // signal ended it), or none while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  // With `piped`: writes all of `text` to the program's standard input
  // (false when it cannot), and reads one line of its standard output
  // without the "\n", waiting up to `limit` (none at the end of output or
  // after `limit`).
  bool write(const std::string& text);
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // With `piped`: true when the program has written to its standard output
  // something that read_line() has not returned yet, without waiting.
  bool has_output();
  // With `piped`: closes the program's standard input (its end of input).
  void close_input();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int err_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string out_buffer_;
};

// A process as /proc shows it.
struct ProcessEntry {
  pid_t pid;
  pid_t ppid;
  char state;  // 'Z' once it has ended, until its parent reaps it
};

// Every process on the machine now; those that end while /proc is read are
// left out.
std::vector<ProcessEntry> processes();

// The processes below `root` (its children, theirs, and so on) that have
// not ended.
std::vector<pid_t> processes_below(pid_t root);

// True while process `pid` exists and has not ended.
bool is_running(pid_t pid);

// The command line of process `pid`, its arguments joined by spaces; ""
// once it has ended.
std::string command_line(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Connects to 127.0.0.1:port, retrying for up to `wait` while nothing
// listens yet. Returns the socket or -1. The default wait is for a server
// just started: under the sanitizers on a busy machine the executable can
// take more than ten seconds to listen.
int connect_loopback(int port, std::chrono::milliseconds wait = std::chrono::seconds(60));

// Sends `request` as it stands and reads until the server closes; "" when
// the connection failed. With `end_sending` the client shuts its sending
// side after the request.
std::string http_exchange(int port, const std::string& request, bool end_sending = false);

}  // namespace kiv_test
