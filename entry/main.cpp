// The orvane executable: chooses between the assistant server and the
// desktop application.
//
// When any argument (the program path included) is exactly "--mcp", the
// whole process is the assistant server: it exits 0 when the server ends
// normally (its input ended, or a stop signal ended it in order), or
// prints the error chain ("outer: inner") on standard error and exits 1.
// It never loads the desktop libraries. Otherwise the desktop application
// runs until it quits.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry/desktop_mode.hpp"
#include "mcp/server.hpp"

namespace {

int run_mcp(const std::vector<std::string>& args) {
  auto done = kiv_mcp::serve(args);
  if (done) return 0;
  std::fprintf(stderr, "%s\n", done.error().full().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (std::find(args.begin(), args.end(), "--mcp") != args.end()) {
    kiv_mcp::hide_token(argc, argv);
    std::fflush(stdout);
    std::exit(run_mcp(args));
  }
  // Background threads end with the process; every write was committed
  // when its command ended, and the store was closed as the app quit.
  int code = kiv_desktop_lib::run_desktop(argc, argv);
  std::fflush(nullptr);
  std::_Exit(code);
}
