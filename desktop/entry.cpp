#include "desktop/entry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
  // The desktop application is assembled here (shell, setup step, command
  // handler, window events). Until it exists, say so and fail.
  std::fprintf(stderr, "the desktop application is not built yet; start with --mcp\n");
  std::exit(1);
  // ---- end of desktop mode ------------------------------------------------
}

}  // namespace kiv_desktop_lib
