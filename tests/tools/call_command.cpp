// kiv_call: calls one desktop command on a database file and prints the
// answer, for trying commands by hand and for end-to-end tests.
//
//   kiv_call DB COMMAND [ARGS]
//
// ARGS is the JSON argument object (default {}). A JSON answer is printed
// on standard output followed by a line feed, a bytes answer as raw bytes;
// an error is printed as "error: {text}" on standard error with exit
// status 1. Usage errors exit with 2. slow.log is written next to DB.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "core/files/attach.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"
#include "desktop/commands/commands.hpp"

int main(int argc, char** argv) {
  using namespace kiv_desktop_lib;
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: kiv_call DB COMMAND [ARGS-JSON]\n";
    return 2;
  }
  std::string db = argv[1];
  std::string name = argv[2];
  kiv_core::Json args = kiv_core::Json::object();
  if (argc == 4) {
    auto parsed = kiv_core::parse_json(argv[3]);
    if (!parsed) {
      std::cerr << "bad ARGS: " << parsed.error().top() << "\n";
      return 2;
    }
    args = std::move(*parsed);
  }

  auto store = kiv_core::store::Store::open(db);
  if (!store) {
    std::cerr << "error: " << store.error().full() << "\n";
    return 1;
  }
  std::filesystem::path folder = std::filesystem::path(db).parent_path();
  set_slow_log((folder / "slow.log").string());

  States states;
  states.manage(std::make_shared<AppState>(std::move(*store)));
  states.manage(std::make_shared<FilesDir>(FilesDir{kiv_core::attach::files_dir(db)}));
  Answer answer;
  {
    Dispatcher dispatcher(states, 1);
    answer = dispatcher.call(name, std::move(args));
  }
  switch (answer.kind) {
    case Answer::Kind::json: std::cout << answer.body << "\n"; return 0;
    case Answer::Kind::bytes: std::cout.write(answer.body.data(), answer.body.size()); return 0;
    case Answer::Kind::error: std::cerr << "error: " << answer.body << "\n"; return 1;
  }
  return 1;
}
