#include "entry/desktop_mode.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/body_call.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shell/shell.hpp"
#include "entry/shell_module.hpp"

namespace kiv_desktop_lib {
namespace {

// Both live until the process ends: threads and calls in flight use them
// while the process exits.
Runtime* g_runtime = nullptr;
Dispatcher* g_dispatcher = nullptr;
const ShellModule* g_shell = nullptr;

// Raw bytes (attachment_data) reach the page as an array of byte values.
std::string answer_text(const Answer& a) {
  if (a.kind != Answer::Kind::bytes) return a.body;
  std::string out = "[";
  for (size_t i = 0; i < a.body.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(a.body[i]));
  }
  return out + "]";
}

void handle_command(const std::string& name, const kiv_core::Json& args, CommandDone done) {
  if (!g_dispatcher) {
    done({false, "Command " + name + " not found"});
    return;
  }
  Responder respond([done](Answer a) { done({a.ok(), answer_text(a)}); });
  if (!g_dispatcher->handle(name, args, std::move(respond))) {
    respond.answer(Answer::error("Command " + name + " not found"));
  }
}

void handle_body_call(const std::string& path, const std::string& query, std::string body,
                      CommandDone done) {
  Responder respond([done](Answer a) { done({a.ok(), answer_text(a)}); });
  if (!g_dispatcher) {
    respond.answer(Answer::error("the app is not ready"));
    return;
  }
  dispatch_body_call(*g_dispatcher, path, query, std::move(body), std::move(respond));
}

kiv_core::Status setup(DesktopServices& services) {
  SetupHooks hooks;
  hooks.background_setup = [](const std::string& app_data) {
    return g_shell->background_setup(app_data);
  };
  hooks.quick_capture_setup = [] { return g_shell->quick_capture_setup(); };
  hooks.set_title = [](std::string_view title) { g_shell->set_main_title(title); };
  auto runtime = KIV_TRY(Runtime::setup(services, hooks));
  g_runtime = runtime.release();
  g_dispatcher = new Dispatcher(g_runtime->states());
  return {};
}

}  // namespace

int run_desktop(int argc, char** argv) {
  auto shell = load_shell();
  if (!shell) {
    std::fprintf(stderr, "Orvane could not start: %s\n", shell.error().full().c_str());
    return 1;
  }
  g_shell = *shell;
  ShellOptions options;
  options.development = development_mode();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--hidden") options.hidden = !options.development;
    if (arg == "--automation") options.automation = options.development;
  }
  ShellHooks hooks;
  hooks.setup = setup;
  hooks.commands = handle_command;
  hooks.body_calls = handle_body_call;
  int code = g_shell->run_shell(options, std::move(hooks));
  // The app quits: its store's close folds the write-ahead log back into
  // the database file, so that the file alone holds every change.
  if (g_runtime) g_runtime->close_store();
  return code;
}

}  // namespace kiv_desktop_lib
