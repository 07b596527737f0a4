/*
 * Serves one color-scheme value over D-Bus with GDBus. The constructor connects, registers the
 * object and then asks for the name; the destructor takes this back. Incoming calls pass through
 * on_method() to call(), which answers, then applies a change armed by change_after_next_read(),
 * then runs the hook. Impl holds its state without a lock, so a test's calls and the main context
 * that answers D-Bus belong on one thread.
 */
#include "tests/support/portal.hpp"

#include <gio/gio.h>

#include <optional>
#include <stdexcept>
#include <utility>

namespace kiv_test {
namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kNotFound = "org.freedesktop.portal.Error.NotFound";
// The interface's version with ReadOne.
constexpr uint32_t kVersion = 2;
// RequestName's flag and answer, as D-Bus numbers them.
constexpr uint32_t kDoNotQueue = 4;
constexpr uint32_t kPrimaryOwner = 1;

// GDBus checks incoming calls against this description before on_method() runs: methods not listed
// and arguments of other types are refused there, so call() can unpack two strings without
// checking.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

std::string text_of(GVariant* v) {
  gchar* t = g_variant_print(v, FALSE);
  std::string out = t;
  g_free(t);
  return out;
}

}  // namespace

struct Portal::Impl {
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  uint32_t color_scheme = 0;
  std::optional<uint32_t> after_read;
  std::function<void(const std::string&, const std::string&)> on_call;

  void emit_change() {
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kSettings, "SettingChanged",
                                  g_variant_new("(ssv)", kAppearance, kColorScheme,
                                                g_variant_new_uint32(color_scheme)),
                                  nullptr);
    // Emitting only queues the message; the flush waits until it has been written out.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  void call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::string args = text_of(parameters);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    // "&s" borrows the strings from `parameters`, so they are not freed here.
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, kAppearance) != 0 || g_strcmp0(key, kColorScheme) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, kNotFound, "Requested setting not found");
    } else {
      GVariant* value = g_variant_new_uint32(color_scheme);
      // Read answers the value inside one more variant than ReadOne does.
      if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
      // "(v)" adds one variant by itself: with color_scheme 1, ReadOne sends the number 1 inside
      // one variant and Read sends it inside two.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      if (after_read) {
        // The exchange disarms the switch, so it works once. With 0 held and 1 armed, this call
        // has answered 0, the signal carries 1 and the next read answers 1. A call answered with
        // NotFound leaves the switch armed.
        color_scheme = *std::exchange(after_read, std::nullopt);
        emit_change();
      }
    }
    // Runs for settings that were not found too, and last, so a hook that asks for color_scheme()
    // sees the changed value.
    if (on_call) on_call(method, args);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<Impl*>(data)->call(method, parameters, invocation);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GError**, gpointer) {
    return g_variant_new_uint32(kVersion);
  }
};

Portal::Portal(uint32_t color_scheme) : impl_(std::make_unique<Impl>()) {
  impl_->color_scheme = color_scheme;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    // A private connection, not the one the process shares, so that closing it in the destructor
    // cuts off no other user of the bus.
    impl_->bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (!impl_->bus) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    throw std::runtime_error("the stand-in portal found no session bus: " + text);
  }
  // Registered before the name is owned, so that the first caller finds it.
  static const GDBusInterfaceVTable vtable{Impl::on_method, Impl::on_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  // GDBus keeps the bare Impl pointer, so the object has to be unregistered before Impl is
  // destroyed.
  impl_->registration = g_dbus_connection_register_object(impl_->bus, kPath, node->interfaces[0], &vtable,
                                                          impl_.get(), nullptr, nullptr);
  g_dbus_node_info_unref(node);
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  uint32_t answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  // `answer` stays 0 when the call itself fails, so this covers both a bus error and a name that
  // is taken. The destructor does not run after a throw from here, so the cleanup is done by hand.
  if (answer != kPrimaryOwner) {
    std::string text = error ? error->message : "another program owns it";
    g_clear_error(&error);
    g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
    g_object_unref(impl_->bus);
    throw std::runtime_error(std::string("the stand-in portal could not own ") + kName + ": " + text);
  }
}

Portal::~Portal() {
  g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
  // Closing the connection gives the name up.
  g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
  g_object_unref(impl_->bus);
}

uint32_t Portal::color_scheme() const { return impl_->color_scheme; }

void Portal::set_color_scheme(uint32_t value) {
  // Stored first, because emit_change() sends the held value. The signal goes out even when the
  // value is the same as before.
  impl_->color_scheme = value;
  impl_->emit_change();
}

void Portal::change_after_next_read(uint32_t value) { impl_->after_read = value; }

void Portal::set_on_call(std::function<void(const std::string&, const std::string&)> hook) {
  impl_->on_call = std::move(hook);
}

}  // namespace kiv_test
