// The desktop's dark or light preference as the shell reads and follows it.
#include "desktop/shell/color_scheme.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "tests/support/support.hpp"

using kiv_desktop_lib::dark_from_gnome;
using kiv_desktop_lib::dark_from_portal;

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

  std::vector<std::optional<bool>> seen;
  kiv_desktop_lib::follow_color_scheme([&](std::optional<bool> dark) { seen.push_back(dark); });
  ASSERT_EQ(seen, std::vector<std::optional<bool>>{std::nullopt});

  GSettings* other = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_string(other, "color-scheme", "prefer-dark");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < 2 && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  g_object_unref(other);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), true);
}
