// The executable's entry: chooses between the assistant server and the
// desktop application.
#pragma once

#include <string>
#include <vector>

namespace kiv_desktop_lib {

// Looks at the command line once (`argc`/`argv` as main() got them; GTK
// wants them too). When any argument (the program path
// included) is exactly "--mcp", the whole process becomes the assistant
// server: it exits 0 when the server ends normally, or prints the error
// chain ("outer: inner") on standard error and exits 1. Otherwise the
// desktop application runs, and run() returns when it ends.
void run(int argc, char** argv);

// The exit code of the assistant-server mode for `args`; the error chain is
// printed to standard error. Separate from run() so that tests need not
// end their own process.
int run_mcp(const std::vector<std::string>& args);

}  // namespace kiv_desktop_lib
