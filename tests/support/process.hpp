// Running the real orvane executable from tests, and talking to it over
// loopback TCP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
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
// dropped. Its standard error goes to a file readable with err().
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  // What the program has written to standard error so far.
  std::string err() const;
  // True while the program runs.
  bool running();

 private:
  pid_t pid_ = -1;
  std::string err_file_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Connects to 127.0.0.1:port, retrying for up to `wait` while nothing
// listens yet. Returns the socket or -1.
int connect_loopback(int port, std::chrono::milliseconds wait = std::chrono::seconds(10));

// Sends `request` as it stands and reads until the server closes; "" when
// the connection failed. With `end_sending` the client shuts its sending
// side after the request.
std::string http_exchange(int port, const std::string& request, bool end_sending = false);

}  // namespace kiv_test
