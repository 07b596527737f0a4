#include "desktop/entry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "desktop/desktop_mode.hpp"
#include "mcp/server.hpp"

namespace kiv_desktop_lib {

int run_mcp(const std::vector<std::string>& args) {
  auto done = kiv_mcp::serve(args);
  if (done) return 0;
  std::fprintf(stderr, "%s\n", done.error().full().c_str());
  return 1;
}

void run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (std::find(args.begin(), args.end(), "--mcp") != args.end()) {
    std::fflush(stdout);
    std::exit(run_mcp(args));
  }

  // ---- desktop mode -------------------------------------------------------
  // Background threads are detached and end with the process; every write
  // was committed when its command ended, so nothing needs flushing.
  int code = run_desktop(argc, argv);
  std::fflush(nullptr);
  std::_Exit(code);
  // ---- end of desktop mode ------------------------------------------------
}

}  // namespace kiv_desktop_lib
