// The desktop's dark or light preference as the shell reads and follows it.
#include "desktop/shell/color_scheme.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/portal.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

using kiv_desktop_lib::dark_from_gnome;
using kiv_desktop_lib::dark_from_portal;

namespace {

using Seen = std::vector<std::optional<bool>>;

// The session bus of this test process, on first use: a dbus-daemon of its
// own that starts no services (so no portal installed on the machine
// answers). It stays until the process ends, as every follower keeps its
// connection to it; then the daemon is stopped and its folder removed (and
// should the process be killed instead, the daemon dies with it). False when
// it did not come up.
bool own_session_bus() {
  struct Bus {
    kiv_test::TempDir dir;
    std::optional<kiv_test::Background> daemon;
    GDBusConnection* connection = nullptr;
  };
  static Bus bus;
  static const bool up = [] {
    std::string socket = bus.dir.file("bus");
    kiv_test::write_file(bus.dir.path() / "bus.conf",
                         "<busconfig><type>session</type><listen>unix:path=" + socket +
                             "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    gchar* daemon = g_find_program_in_path("dbus-daemon");
    if (!daemon) return false;
    bus.daemon.emplace(daemon, std::vector<std::string>{"--nofork", "--config-file=" + bus.dir.file("bus.conf")});
    g_free(daemon);
    if (!kiv_test::eventually([&] { return std::filesystem::exists(socket); })) return false;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), TRUE);
    bus.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The daemon is stopped while the process ends; losing the bus then
    // must not end the process first.
    if (bus.connection) g_dbus_connection_set_exit_on_close(bus.connection, FALSE);
    return bus.connection != nullptr;
  }();
  return up;
}

// Follows the preference into a list of what was seen; the list outlives
// the test, as the follower does.
std::shared_ptr<Seen> follow() {
  auto seen = std::make_shared<Seen>();
  kiv_desktop_lib::follow_color_scheme([seen](std::optional<bool> dark) { seen->push_back(dark); });
  return seen;
}

// Runs the main context (where the follower and the stand-in portal get
// their calls and signals) until `seen` has `n` entries, for at most 10 s.
bool seen_reaches(const Seen& seen, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < n && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  return seen.size() >= n;
}

}  // namespace

TEST(ColorScheme, PortalAndGnomeValues) {
  EXPECT_EQ(dark_from_portal(1), true);
  EXPECT_EQ(dark_from_portal(2), false);
  EXPECT_EQ(dark_from_portal(0), std::nullopt);
  EXPECT_EQ(dark_from_portal(7), std::nullopt);
  EXPECT_EQ(dark_from_gnome("prefer-dark"), true);
  EXPECT_EQ(dark_from_gnome("prefer-light"), false);
  EXPECT_EQ(dark_from_gnome("default"), std::nullopt);
  EXPECT_EQ(dark_from_gnome(""), std::nullopt);
}

// Without a session bus (so without a portal), GNOME's setting is followed
// live: a change made through another settings object arrives as a call.
TEST(ColorScheme, FollowsGnomesSettingLive) {
  kiv_test::TempDir dir;
  kiv_test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
  kiv_test::EnvGuard backend("GSETTINGS_BACKEND", "keyfile");
  kiv_test::EnvGuard config("XDG_CONFIG_HOME", dir.path().string());
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
                                   : nullptr;
  if (!schema || !g_settings_schema_has_key(schema, "color-scheme")) {
    if (schema) g_settings_schema_unref(schema);
    GTEST_SKIP() << "GNOME's interface settings are not installed";
  }
  g_settings_schema_unref(schema);

  std::shared_ptr<Seen> seen = follow();
  ASSERT_EQ(*seen, Seen{std::nullopt});

  GSettings* other = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_string(other, "color-scheme", "prefer-dark");
  bool changed = seen_reaches(*seen, 2);
  g_object_unref(other);
  ASSERT_TRUE(changed);
  EXPECT_EQ(seen->back(), true);
}

// With a portal on the bus, its value is followed live, each change once:
// no preference, dark, light, and no preference again.
TEST(ColorScheme, FollowsThePortalLive) {
  ASSERT_TRUE(own_session_bus());
  kiv_test::Portal portal(0);
  std::shared_ptr<Seen> seen = follow();
  ASSERT_TRUE(seen_reaches(*seen, 1));
  EXPECT_EQ(*seen, Seen{std::nullopt});

  struct Step {
    uint32_t value;
    std::optional<bool> dark;
  };
  for (Step step : {Step{1, true}, Step{2, false}, Step{0, std::nullopt}}) {
    size_t before = seen->size();
    portal.set_color_scheme(step.value);
    ASSERT_TRUE(seen_reaches(*seen, before + 1)) << "color-scheme " << step.value;
    EXPECT_EQ(seen->back(), step.dark) << "color-scheme " << step.value;
  }
  EXPECT_EQ(*seen, (Seen{std::nullopt, true, false, std::nullopt}));
}

// The user switches from dark to light while the app starts: the portal
// answers the first read with dark and sends the change right after it. The
// change is not lost.
TEST(ColorScheme, TakesAChangeMadeRightAfterTheFirstRead) {
  ASSERT_TRUE(own_session_bus());
  kiv_test::Portal portal(1);
  portal.change_after_next_read(2);
  std::shared_ptr<Seen> seen = follow();
  ASSERT_TRUE(seen_reaches(*seen, 2)) << "seen " << seen->size() << " value(s)";
  EXPECT_EQ(*seen, (Seen{true, false}));
}
