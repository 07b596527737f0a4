// kiv_test_portal: the desktop's settings portal on the session bus, for the
// end-to-end tests (see tests/support/portal.hpp).
//
//   kiv_test_portal
//
// Owns org.freedesktop.portal.Desktop with color-scheme 0 (no preference)
// and prints "ready" once it does. Then, per line on standard input:
//
//   color-scheme N    the value becomes N (0 none, 1 dark, 2 light) and
//                     SettingChanged is emitted; prints "changed color-scheme N"
//                     once the signal has left
//
// and prints "call METHOD ARGS" after answering each call of a program
// (ARGS in GVariant text form). Ends when its standard input ends; exits 1
// when it cannot own the name, 2 on a line it does not know.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/support/portal.hpp"

namespace {

struct Stand {
  kiv_test::Portal* portal;
  GMainLoop* loop;
};

gboolean on_input(GIOChannel* input, GIOCondition, gpointer data) {
  auto* stand = static_cast<Stand*>(data);
  gchar* line = nullptr;
  GIOStatus status = g_io_channel_read_line(input, &line, nullptr, nullptr, nullptr);
  if (status == G_IO_STATUS_AGAIN) return TRUE;
  if (status != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(stand->loop);
    return FALSE;
  }
  std::string text = g_strstrip(line);
  g_free(line);
  unsigned value = 0;
  char rest = 0;
  if (std::sscanf(text.c_str(), "color-scheme %u%c", &value, &rest) != 1) {
    std::fprintf(stderr, "kiv_test_portal: unknown line: %s\n", text.c_str());
    std::exit(2);
  }
  stand->portal->set_color_scheme(value);
  std::printf("changed color-scheme %u\n", value);
  std::fflush(stdout);
  return TRUE;
}

}  // namespace

int main() {
  try {
    kiv_test::Portal portal;
    portal.set_on_call([](const std::string& method, const std::string& args) {
      std::printf("call %s %s\n", method.c_str(), args.c_str());
      std::fflush(stdout);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    Stand stand{&portal, g_main_loop_new(nullptr, FALSE)};
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &stand);
    g_main_loop_run(stand.loop);
    g_io_channel_unref(input);
    g_main_loop_unref(stand.loop);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kiv_test_portal: %s\n", e.what());
    return 1;
  }
}
