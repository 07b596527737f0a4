#include "desktop/shell/color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

namespace kiv_desktop_lib {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
constexpr const char* kColorScheme = "color-scheme";
// A portal that is there answers at once; one that is not fails at once.
constexpr int kPortalTimeoutMs = 3000;

using Apply = std::function<void(std::optional<bool>)>;

// Lives as long as the process: the follower stays subscribed to the end.
struct Follower {
  Apply apply;
  GDBusConnection* bus = nullptr;
  guint portal_changes = 0;  // the subscription to the portal's change signal
  GSettings* gnome = nullptr;
};

// The portal wraps the value in one or two variants ("Read" answers v
// holding v; "ReadOne" and the change signal answer v).
std::optional<bool> dark_of_variant(GVariant* v) {
  GVariant* inner = g_variant_ref(v);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<bool> dark;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) dark = dark_from_portal(g_variant_get_uint32(inner));
  g_variant_unref(inner);
  return dark;
}

void on_portal_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant* params, gpointer data) {
  auto* f = static_cast<Follower*>(data);
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (std::string_view(ns) == kAppearance && std::string_view(key) == kColorScheme) {
    f->apply(dark_of_variant(value));
  }
  g_variant_unref(value);
}

void read_gnome(Follower& f) {
  char* value = g_settings_get_string(f.gnome, kColorScheme);
  f.apply(dark_from_gnome(value ? value : ""));
  g_free(value);
}

void on_gnome_changed(GSettings*, const char*, gpointer data) { read_gnome(*static_cast<Follower*>(data)); }

// No portal: GNOME's setting when its schema is installed; otherwise the
// desktop states nothing and GTK keeps its own default.
void follow_gnome(Follower& f) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kGnomeInterface, TRUE) : nullptr;
  if (!schema) return;
  bool has_key = g_settings_schema_has_key(schema, kColorScheme);
  g_settings_schema_unref(schema);
  if (!has_key) return;
  f.gnome = g_settings_new(kGnomeInterface);
  g_signal_connect(f.gnome, "changed::color-scheme", G_CALLBACK(on_gnome_changed), &f);
  read_gnome(f);
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<Follower*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    g_clear_error(&error);
    g_dbus_connection_signal_unsubscribe(f->bus, f->portal_changes);
    follow_gnome(*f);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  f->apply(dark_of_variant(value));
  g_variant_unref(value);
  g_variant_unref(reply);
}

}  // namespace

std::optional<bool> dark_from_portal(uint32_t value) {
  if (value == 1) return true;
  if (value == 2) return false;
  return std::nullopt;
}

std::optional<bool> dark_from_gnome(std::string_view value) {
  if (value == "prefer-dark") return true;
  if (value == "prefer-light") return false;
  return std::nullopt;
}

void follow_color_scheme(Apply apply) {
  auto* f = new Follower{std::move(apply)};
  GError* error = nullptr;
  f->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!f->bus) {
    g_clear_error(&error);
    follow_gnome(*f);
    return;
  }
  // Subscribed before the first read: a change that the portal makes just
  // after answering it reaches the bus before the answer reaches this
  // process, and a subscription made on the answer would miss it. The
  // portal sends both in order, so a change never arrives before the answer
  // that it follows.
  f->portal_changes = g_dbus_connection_signal_subscribe(f->bus, kPortalName, kPortalSettings, "SettingChanged",
                                                         kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         on_portal_changed, f, nullptr);
  g_dbus_connection_call(f->bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, on_portal_read, f);
}

void apply_color_scheme(std::optional<bool> dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  if (dark) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
  } else {
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  }
}

}  // namespace kiv_desktop_lib
