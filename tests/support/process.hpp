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

// Runs `program` with `args` (argv[1..]), feeds it `input` on standard input
// and waits for it to end. `env` entries are set (an empty value unsets).
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& input = "",
                    const std::map<std::string, std::string>& env = {});

// A program running in the background, stopped (SIGTERM, then SIGKILL) when
// dropped. Its standard error goes to a file readable with err(). Its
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
  // With `piped`: closes the program's standard input (its end of input).
  void close_input();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string err_file_;
  int in_ = -1;
  int out_ = -1;
  std::string out_buffer_;
};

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
