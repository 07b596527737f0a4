// The desktop shell on GTK 3 and WebKitGTK: the GtkApplication (one
// instance per user outside development mode), the main and quick-capture
// windows showing the embedded page, the bridge between the page and the
// command handler, the tray icon, the capture hotkey, the launcher badge,
// notifications and the start-at-login entry.
//
// Everything here runs on the main thread, where GTK runs; requests from
// other threads (DesktopServices) are handed to the main loop.
//
// This header holds no GTK: desktop mode reaches the shell through the
// module table at its end (the shell is a module loaded at run time, so
// that the assistant server never maps the desktop libraries).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "desktop/services.hpp"

namespace kiv_desktop_lib {

inline constexpr std::string_view kAppId = "com.vexum.kiv";
inline constexpr std::string_view kProductName = "Orvane";
// The hotkey that opens the capture window, in the key binder's notation.
inline constexpr std::string_view kCaptureHotkey = "<Ctrl><Alt>space";

// The answer of one page command: the result as JSON text, or the error.
struct CommandAnswer {
  bool ok = false;
  std::string text;  // ok: the result's JSON text; else the error text
};
using CommandDone = std::function<void(CommandAnswer)>;
// Handles one page command: `done` is called exactly once, from any thread.
using CommandHandler =
    std::function<void(const std::string& name, const kiv_core::Json& args, CommandDone done)>;
// Handles one command call that the page posted with a raw body on its own
// scheme: the request's path and query (without "?") and the body bytes.
// `done` is called exactly once, from any thread.
using BodyCallHandler = std::function<void(const std::string& path, const std::string& query,
                                           std::string body, CommandDone done)>;

// How the shell was started.
struct ShellOptions {
  bool development = false;  // ORVANE_DB set: non-unique, closing quits
  bool hidden = false;       // "--hidden" (no effect in development mode)
  bool automation = false;   // "--automation" in development mode: WebDriver may drive the views
};

// What the shell needs from the runtime once its main window exists.
struct ShellHooks {
  // The setup step; its failure ends the process with exit code 1.
  // `quick_capture_setup` and `background_setup` are the shell's pieces the
  // setup step calls in its order.
  std::function<kiv_core::Status(DesktopServices& services)> setup;
  CommandHandler commands;
  BodyCallHandler body_calls;
};

// Runs the desktop application until it quits; returns the exit code.
int run_shell(const ShellOptions& options, ShellHooks hooks);

// The shell's pieces that the setup step calls (main thread only).
// Tray icon, start at login once, and the "--hidden" start.
kiv_core::Status background_setup(const std::string& app_data_dir);
// The capture window and its hotkey.
kiv_core::Status quick_capture_setup();
// Sets the main window's title.
void set_main_title(std::string_view title);
// Shows, un-minimises and focuses the main window.
void show_main();

// The shell's entry points as the loaded module hands them out.
struct ShellModule {
  int (*run_shell)(const ShellOptions& options, ShellHooks hooks);
  kiv_core::Status (*background_setup)(const std::string& app_data_dir);
  kiv_core::Status (*quick_capture_setup)();
  void (*set_main_title)(std::string_view title);
};

// The name of the module's one exported function, which returns its table:
// extern "C" const ShellModule* kiv_shell_module(void).
inline constexpr char kShellModuleEntry[] = "kiv_shell_module";
using ShellModuleEntry = const ShellModule* (*)();

}  // namespace kiv_desktop_lib
