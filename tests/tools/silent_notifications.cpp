// kiv_silent_notifications: a notification service on the session bus that
// takes every call and never answers, as a hung notification daemon does.
//
//   kiv_silent_notifications
//
// Owns org.freedesktop.Notifications and prints "ready" once it does; then
// prints one JSON line per Notify call it receives, in the order received:
// {"app_name", "app_icon", "summary", "body", "hints"} (hints: each hint's
// value in GVariant text form). No call ever gets a reply, so a caller that
// waits for one waits until its own time limit. Runs until it is stopped;
// exits 1 when it cannot own the name.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/json.hpp"

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The methods a notification client may call; none is ever answered.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

std::string text_of(GVariant* v) {
  gchar* t = g_variant_print(v, FALSE);
  std::string out = t;
  g_free(t);
  return out;
}

kiv_core::Json notify_record(GVariant* parameters) {
  const gchar *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  gint32 timeout = 0;
  GVariant* actions = nullptr;
  GVariant* hints = nullptr;
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body,
                &actions, &hints, &timeout);
  kiv_core::Json hint_texts = kiv_core::Json::object();
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, hints);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    hint_texts[key] = text_of(value);
    g_variant_unref(value);
  }
  g_variant_unref(actions);
  g_variant_unref(hints);
  return {{"app_name", app_name}, {"app_icon", app_icon}, {"summary", summary}, {"body", body},
          {"hints", hint_texts}};
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Notify") == 0) {
    std::printf("%s\n", kiv_core::compact(notify_record(parameters)).c_str());
    std::fflush(stdout);
  }
  // Kept for good and never returned: the caller gets no reply at all, not
  // even an error.
  g_object_ref(invocation);
}

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "kiv_silent_notifications: could not own %s\n", kName);
  std::exit(1);
}

}  // namespace

int main() {
  g_bus_own_name(G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_name_lost,
                 nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
