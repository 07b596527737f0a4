// kiv_test_server: one of the test stand-ins on loopback, for end-to-end
// tests written in other languages.
//
//   kiv_test_server relay
//   kiv_test_server microsoft EXPORT_FOLDER
//
// Prints one JSON line describing where it listens, then serves until its
// standard input ends (or it is stopped). The relay line is {"url"}; the
// Microsoft line is {"authority", "graph", "client_id"}, the settings that
// point the app's sign-in and Graph reads at it.
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "core/base/json.hpp"
#include "tests/support/fake_microsoft.hpp"
#include "tests/support/relay.hpp"

namespace {

void serve_until_stdin_ends(const kiv_core::Json& where) {
  std::cout << kiv_core::compact(where) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc >= 2 ? argv[1] : "";
  try {
    if (mode == "relay" && argc == 2) {
      kiv_test::Relay relay;
      serve_until_stdin_ends(kiv_core::Json{{"url", relay.url()}});
      return 0;
    }
    if (mode == "microsoft" && argc == 3) {
      kiv_test::FakeMicrosoft microsoft{std::filesystem::path(argv[2])};
      auto ms = microsoft.microsoft();
      serve_until_stdin_ends(
          kiv_core::Json{{"authority", ms.authority}, {"graph", ms.graph}, {"client_id", ms.client_id}});
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "kiv_test_server: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: kiv_test_server relay | kiv_test_server microsoft EXPORT_FOLDER\n";
  return 2;
}
