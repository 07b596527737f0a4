#include "desktop/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/base/paths.hpp"
#include "desktop/shell/color_scheme.hpp"
#include "desktop/shell/grab_focus.hpp"
#include "desktop/login_item.hpp"
#include "desktop/shell/page_assets.hpp"

namespace kiv_desktop_lib {
namespace {

using kiv_core::Json;

// Main-loop hand-over: runs `fn` on the main thread (at once when called
// there, else from the main loop).
void on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

struct PageWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

class GtkServices final : public DesktopServices {
 public:
  void emit(std::string_view event, const Json& payload) override;
  void notify(std::string_view title, std::string_view body) override;
  kiv_core::Status set_badge(int64_t count) override;
  void open(std::string_view url_or_path) override;
};

// The shell's state. Touched on the main thread only.
struct Shell {
  ShellOptions options;
  ShellHooks hooks;
  GtkApplication* app = nullptr;
  std::string app_data;
  std::string icon_path;
  WebKitWebContext* context = nullptr;
  PageWindow main;
  PageWindow capture;
  AppIndicator* tray = nullptr;
  bool started = false;
  bool start_hidden = false;
  int exit_code = 0;
  GtkServices services;
};

Shell* g_shell = nullptr;

// ---------------------------------------------------------------------------
// The logo, drawn rather than shipped: a rounded square with a green
// gradient carrying a white disc with a check mark.

cairo_surface_t* draw_logo(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  double s = size / 1024.0;
  cairo_scale(cr, s, s);
  double x = 64, y = 64, w = 896, h = 896, r = 200;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* grad = cairo_pattern_create_linear(x, y, x + w, y + h);
  cairo_pattern_add_color_stop_rgb(grad, 0, 0x2f / 255.0, 0x7d / 255.0, 0x6d / 255.0);
  cairo_pattern_add_color_stop_rgb(grad, 1, 0x1d / 255.0, 0x5b / 255.0, 0x50 / 255.0);
  cairo_set_source(cr, grad);
  cairo_fill(cr);
  cairo_pattern_destroy(grad);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_arc(cr, 512, 512, 280, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0x2f / 255.0, 0x7d / 255.0, 0x6d / 255.0);
  cairo_set_line_width(cr, 70);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 390, 520);
  cairo_line_to(cr, 480, 610);
  cairo_line_to(cr, 650, 420);
  cairo_stroke(cr);
  cairo_destroy(cr);
  return surface;
}

void install_icons(Shell& sh) {
  cairo_surface_t* big = draw_logo(128);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(big, 0, 0, 128, 128);
  if (pixbuf) {
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  // The tray and the notifications take the icon as a file.
  std::string dir = sh.app_data + "/icons";
  if (kiv_core::paths::make_private_dir(dir)) {
    std::string path = dir + "/orvane.png";
    if (cairo_surface_write_to_png(big, path.c_str()) == CAIRO_STATUS_SUCCESS) sh.icon_path = path;
  }
  cairo_surface_destroy(big);
}

// ---------------------------------------------------------------------------
// DesktopServices on GTK

std::string event_script(std::string_view event, const Json& payload) {
  return "window.__orvaneEvent && window.__orvaneEvent(" + kiv_core::compact(Json(std::string(event))) +
         ", " + kiv_core::compact(payload) + ");";
}

void emit_now(std::string_view event, const Json& payload) {
  if (!g_shell) return;
  std::string script = event_script(event, payload);
  for (PageWindow* w : {&g_shell->main, &g_shell->capture}) {
    if (!w->view) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

void GtkServices::emit(std::string_view event, const Json& payload) {
  on_main([e = std::string(event), payload] { emit_now(e, payload); });
}

// Notifications are org.freedesktop.Notifications.Notify calls sent without
// waiting for the answer: a notification service that hangs would otherwise
// freeze the main loop for the bus's 25-second reply limit per notification.
// The calls leave in the order they were handed to the main loop; only a
// failure is reported, on standard error.
void notify_answered(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  std::fprintf(stderr, "notification not shown: %s\n", error ? error->message : "no answer");
  g_clear_error(&error);
}

void notify_now(const std::string& title, const std::string& body) {
  if (!g_shell) return;
  // The application's own session-bus connection, made when it registered:
  // taking it never waits on anything.
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(g_shell->app));
  if (!bus) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(getpid()));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(std::string(kAppId).c_str()));
  constexpr guint32 kNewNotification = 0;  // replaces no earlier notification
  constexpr gint32 kServerTimeout = -1;    // the service decides how long it stays
  constexpr int kReplyLimit = -1;          // the bus's default; an unanswered call ends logged
  GVariant* args = g_variant_new("(susss@asa{sv}i)", std::string(kProductName).c_str(), kNewNotification,
                                 g_shell->icon_path.c_str(), title.c_str(), body.c_str(),
                                 g_variant_new_strv(nullptr, 0), &hints, kServerTimeout);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kReplyLimit, nullptr, notify_answered, nullptr);
}

void GtkServices::notify(std::string_view title, std::string_view body) {
  on_main([t = std::string(title), b = std::string(body)] { notify_now(t, b); });
}

// The launcher badge: the Unity LauncherEntry "Update" signal on the
// session bus, which docks and launchers that show counts listen for.
kiv_core::Status GtkServices::set_badge(int64_t count) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return kiv_core::fail(text);
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  std::string uri = "application://" + std::string(kAppId) + ".desktop";
  gboolean sent = g_dbus_connection_emit_signal(
      bus, nullptr, "/com/vexum/kiv/LauncherEntry", "com.canonical.Unity.LauncherEntry", "Update",
      g_variant_new("(sa{sv})", uri.c_str(), &props), &error);
  if (sent) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!sent) {
    std::string text = error ? error->message : "the badge could not be sent";
    g_clear_error(&error);
    return kiv_core::fail(text);
  }
  return {};
}

void GtkServices::open(std::string_view url_or_path) {
  on_main([target = std::string(url_or_path)] {
    std::string uri = target;
    if (!target.empty() && target.front() == '/') {
      GFile* file = g_file_new_for_path(target.c_str());
      char* u = g_file_get_uri(file);
      uri = u;
      g_free(u);
      g_object_unref(file);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) g_clear_error(&error);
  });
}

// ---------------------------------------------------------------------------
// Serving the page

void finish_with(WebKitURISchemeRequest* request, const std::string& body, const char* mime,
                 SoupMessageHeaders* headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::string reply_json(const CommandAnswer& answer);
void take_body_call(WebKitURISchemeRequest* request);

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "POST") {
    take_body_call(request);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  kiv_core::Result<PageAsset> asset =
      is_page_uri(uri ? uri : "") ? page_asset(path ? path : "")
                                  : kiv_core::Result<PageAsset>(kiv_core::fail("not a page address"));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().top().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              "default-src 'self'; img-src 'self' data: blob:; "
                              "style-src 'self' 'unsafe-inline'; connect-src 'self'");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  finish_with(request, asset->bytes, asset->mime.c_str(), headers);
}

// A command call posted with a raw body (a dropped or pasted file): the body
// is read, the call runs like any other, and the answer is the bridge's JSON
// reply ({"ok": result} or {"error": text}). The page posts the bytes
// themselves (never a file reference), so the body is already in memory and
// is read here in large pieces; small asynchronous reads cost a trip through
// the main loop per few kilobytes, seconds for a large file.
constexpr gsize kBodyPiece = 1 << 20;

void answer_body_call(WebKitURISchemeRequest* request, const CommandAnswer& answer) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  finish_with(request, reply_json(answer), "application/json", headers);
  g_object_unref(request);
}

// The whole body, or the stream's error text.
kiv_core::Result<std::string> read_body(WebKitURISchemeRequest* request) {
  std::string body;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers) {
    goffset length = soup_message_headers_get_content_length(headers);
    if (length > 0) body.reserve(static_cast<size_t>(length));
  }
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  std::vector<char> piece(kBodyPiece);
  GError* error = nullptr;
  for (;;) {
    gssize n = g_input_stream_read(in, piece.data(), piece.size(), nullptr, &error);
    if (n < 0) {
      std::string text = error ? error->message : "the body could not be read";
      g_clear_error(&error);
      g_object_unref(in);
      return kiv_core::fail(text);
    }
    if (n == 0) break;
    body.append(piece.data(), static_cast<size_t>(n));
  }
  g_input_stream_close(in, nullptr, nullptr);
  g_object_unref(in);
  return body;
}

void take_body_call(WebKitURISchemeRequest* request) {
  g_object_ref(request);
  const char* uri_c = webkit_uri_scheme_request_get_uri(request);
  std::string uri = uri_c ? uri_c : "";
  if (!is_page_uri(uri) || !g_shell || !g_shell->hooks.body_calls) {
    answer_body_call(request, {false, "not a command address"});
    return;
  }
  const char* path_c = webkit_uri_scheme_request_get_path(request);
  std::string path = path_c ? path_c : "";
  std::string query;
  if (size_t q = uri.find('?'); q != std::string::npos) query = uri.substr(q + 1, uri.find('#', q) - q - 1);
  auto body = read_body(request);
  if (!body) {
    answer_body_call(request, {false, body.error().top()});
    return;
  }
  g_shell->hooks.body_calls(path, query, std::move(*body), [request](CommandAnswer a) {
    on_main([request, a = std::move(a)] { answer_body_call(request, a); });
  });
}

// ---------------------------------------------------------------------------
// The page bridge

// The text goes to the page as a string made from its bytes and length: made
// from a C string, a list's answer of 750 KB took 10-50 ms to become a
// string, from bytes about 1 ms. A reply carries only strings and plain
// values: an array buffer arrives as an empty object.
void reply_text(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(ctx, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

std::string reply_json(const CommandAnswer& answer) {
  if (answer.ok) return "{\"ok\":" + (answer.text.empty() ? std::string("null") : answer.text) + "}";
  return "{\"error\":" + kiv_core::compact(Json(answer.text)) + "}";
}

gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  JSCContext* ctx = jsc_value_get_context(value);
  char* text = jsc_value_to_json(value, 0);
  auto parsed = kiv_core::parse_json(text ? text : "null");
  g_free(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    reply_text(reply, ctx, reply_json({false, "bad command message"}));
    return TRUE;
  }
  std::string name = (*parsed)["cmd"].get<std::string>();
  Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
  if (!g_shell || !g_shell->hooks.commands) {
    reply_text(reply, ctx, reply_json({false, "Command " + name + " not found"}));
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  g_shell->hooks.commands(name, args, [reply, ctx](CommandAnswer answer) {
    on_main([reply, ctx, answer = std::move(answer)] {
      reply_text(reply, ctx, reply_json(answer));
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
  return TRUE;
}

void hide_window(GtkWidget* window) {
  if (window) gtk_widget_hide(window);
}

void copy_text(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                         static_cast<gint>(text.size()));
}

// The native open-file dialog over the page's window. Answers the reply with
// the JSON text of the chosen paths (a list), or "null" when cancelled.
struct FileDialog {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialog> d(static_cast<FileDialog*>(data));
  Json paths = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths = Json::array();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) paths.push_back(static_cast<const char*>(n->data));
    g_slist_free_full(names, g_free);
  }
  reply_text(d->reply, d->ctx, kiv_core::compact(paths));
  webkit_script_message_reply_unref(d->reply);
  g_object_unref(d->ctx);
  g_object_unref(dialog);
}

void open_file_dialog(GtkWidget* parent, const std::string& title, bool multiple,
                      WebKitScriptMessageReply* reply, JSCContext* ctx) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
      "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  auto* pending = new FileDialog{reply, ctx};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Window requests of the page: {op: "emit", event, payload}, {op: "hide"},
// {op: "copy", text} (to the clipboard), {op: "version"} (answers the
// application's version text) and {op: "openFiles", multiple, title}
// (answered when the dialog closes).
gboolean on_shell_message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<PageWindow*>(data);
  JSCContext* ctx = jsc_value_get_context(value);
  char* text = jsc_value_to_json(value, 0);
  auto parsed = kiv_core::parse_json(text ? text : "null");
  g_free(text);
  std::string op;
  if (parsed && parsed->is_object() && parsed->contains("op") && (*parsed)["op"].is_string()) {
    op = (*parsed)["op"].get<std::string>();
  }
  if (op == "emit" && parsed->contains("event") && (*parsed)["event"].is_string()) {
    Json payload = parsed->contains("payload") ? (*parsed)["payload"] : Json();
    emit_now((*parsed)["event"].get<std::string>(), payload);
  } else if (op == "hide") {
    hide_window(window->window);
  } else if (op == "copy" && parsed->contains("text") && (*parsed)["text"].is_string()) {
    copy_text((*parsed)["text"].get<std::string>());
  } else if (op == "version") {
    JSCValue* version = jsc_value_new_string(ctx, KIV_VERSION);
    webkit_script_message_reply_return_value(reply, version);
    g_object_unref(version);
    return TRUE;
  } else if (op == "openFiles") {
    bool multiple = parsed->contains("multiple") && (*parsed)["multiple"].is_boolean() &&
                    (*parsed)["multiple"].get<bool>();
    std::string title = parsed->contains("title") && (*parsed)["title"].is_string()
                            ? (*parsed)["title"].get<std::string>()
                            : std::string();
    open_file_dialog(window->window, title, multiple, reply, ctx);
    return TRUE;
  } else {
    JSCValue* err = jsc_value_new_string(ctx, "bad shell message");
    webkit_script_message_reply_return_value(reply, err);
    g_object_unref(err);
    return TRUE;
  }
  JSCValue* null = jsc_value_new_null(ctx);
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
  return TRUE;
}

bool outside_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

// The views show our page and nothing else: a link, a drop or a redirect to
// any other address is refused; a link the user clicked opens in the
// browser instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (outside_link(target) && webkit_navigation_action_is_user_gesture(action) && g_shell) {
    g_shell->services.open(target);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

WebKitWebView* make_view(Shell& sh, PageWindow* window, std::string_view page) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orvane", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "shell", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::orvane", G_CALLBACK(on_command), window);
  g_signal_connect(ucm, "script-message-with-reply-received::shell", G_CALLBACK(on_shell_message),
                   window);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sh.context,
                                            "user-content-manager", ucm,
                                            "is-controlled-by-automation",
                                            sh.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, sh.options.automation);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (sh.options.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
  webkit_web_view_load_uri(view, std::string(page).c_str());
  return view;
}

// ---------------------------------------------------------------------------
// Windows

void centre(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    return;
  }
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  gtk_window_move(GTK_WINDOW(window), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

void tray_hint_once() {
  if (!g_shell) return;
  std::string marker = g_shell->app_data + "/tray-hint-shown";
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) return;
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "shown";
  }
  g_shell->services.notify("Orvane is still running",
                           "It keeps syncing and reminding you from the system tray. Quit it from there.");
}

gboolean on_main_delete(GtkWidget* window, GdkEvent*, gpointer) {
  if (!g_shell || g_shell->options.development) return FALSE;  // closes; destroy quits
  gtk_widget_hide(window);
  tray_hint_once();
  return TRUE;
}

void on_main_destroy(GtkWidget*, gpointer) {
  if (!g_shell) return;
  g_shell->main = {};
  g_application_quit(G_APPLICATION(g_shell->app));
}

gboolean on_capture_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

void make_main_window(Shell& sh) {
  GtkWidget* window = gtk_application_window_new(sh.app);
  gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GdkGeometry hints{};
  hints.min_width = 760;
  hints.min_height = 500;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_role(GTK_WINDOW(window), "main");
  sh.main.window = window;
  sh.main.view = make_view(sh, &sh.main, kMainPage);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(sh.main.view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_main_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_main_destroy), nullptr);
  gtk_widget_realize(window);
  gtk_widget_show(GTK_WIDGET(sh.main.view));
}

// WebDriver asks the automation session for a browsing context: it gets the
// real main view.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
  return g_shell ? g_shell->main.view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

void make_context(Shell& sh) {
  std::string data = sh.app_data + "/webdata";
  std::string cache = sh.app_data + "/webcache";
  (void)kiv_core::paths::make_private_dir(data);
  (void)kiv_core::paths::make_private_dir(cache);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  sh.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(sh.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(sh.context, std::string(kPageScheme).c_str(), serve_page,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(sh.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kPageScheme).c_str());
  if (sh.options.automation) {
    webkit_web_context_set_automation_allowed(sh.context, TRUE);
    g_signal_connect(sh.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Tray and hotkey

void on_tray_open(GtkMenuItem*, gpointer) { show_main(); }
void on_tray_quit(GtkMenuItem*, gpointer) {
  if (g_shell) g_application_quit(G_APPLICATION(g_shell->app));
}

// SIGTERM (logout, a plain kill), SIGINT (Control+C in a terminal) and
// SIGHUP (the terminal closed) quit as the tray's Quit does, so that the app
// closes its store on the way out instead of dying with it open.
gboolean on_stop_signal(gpointer) {
  on_tray_quit(nullptr, nullptr);
  return G_SOURCE_CONTINUE;
}

void on_hotkey(const char*, void*) {
  if (!g_shell || !g_shell->capture.window) return;
  GtkWidget* window = g_shell->capture.window;
  centre(window);
  gtk_widget_show(window);
  gtk_window_present_with_time(GTK_WINDOW(window), keybinder_get_current_event_time());
  emit_now("capture-open", Json());
}

// A stop signal while the start-failure dialog waits closes it, as its
// Close button does: a logout or a service stop must not hang on it.
gboolean close_dialog_on_signal(gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_CONTINUE;
}

// Says that the app could not start: the line "Orvane could not start:
// {error chain}" on standard error and, when a display can be opened, the
// same text in an error dialog, which this waits on until it is closed or
// a stop signal (SIGINT, SIGTERM, SIGHUP) comes. A person who started the
// app from the menu or at login sees no terminal.
void report_start_failure(const kiv_core::Error& error) {
  const std::string text = std::string(kProductName) + " could not start: " + error.full();
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWindow* parent = g_shell && g_shell->main.window ? GTK_WINDOW(g_shell->main.window) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), (std::string(kProductName) + " could not start").c_str());
  // Beside the app's own handlers of these signals, which only ask the
  // main loop to quit, and that cannot end the dialog's loop.
  std::vector<guint> watches;
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    watches.push_back(g_unix_signal_add(signal, close_dialog_on_signal, dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  for (guint watch : watches) g_source_remove(watch);
  gtk_widget_destroy(dialog);
}

void on_activate(GtkApplication*, gpointer) {
  Shell& sh = *g_shell;
  if (sh.started) {  // a second launch handed over
    show_main();
    return;
  }
  sh.started = true;
  follow_color_scheme(apply_color_scheme);
  install_icons(sh);
  make_context(sh);
  make_main_window(sh);
  auto status = sh.hooks.setup ? sh.hooks.setup(sh.services) : kiv_core::Status{};
  if (!status) {
    report_start_failure(status.error());
    sh.exit_code = 1;
    g_application_quit(G_APPLICATION(sh.app));
    return;
  }
  if (sh.main.window && !sh.start_hidden) gtk_widget_show(sh.main.window);
}

}  // namespace

// ---------------------------------------------------------------------------

kiv_core::Status background_setup(const std::string& app_data_dir) {
  if (!g_shell) return kiv_core::fail("the shell is not running");
  Shell& sh = *g_shell;
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Open Orvane");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Orvane");
  g_signal_connect(open, "activate", G_CALLBACK(on_tray_open), nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_tray_quit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  sh.tray = app_indicator_new(std::string(kAppId).c_str(),
                              sh.icon_path.empty() ? "task-due" : sh.icon_path.c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!sh.tray) return kiv_core::fail("the tray icon could not be made");
  app_indicator_set_title(sh.tray, std::string(kProductName).c_str());
  app_indicator_set_menu(sh.tray, GTK_MENU(menu));
  // Indicators give no plain left click to the program; a middle click (the
  // secondary activation) opens the window like the menu's first item.
  app_indicator_set_secondary_activate_target(sh.tray, open);
  app_indicator_set_status(sh.tray, APP_INDICATOR_STATUS_ACTIVE);

  std::string marker = app_data_dir + "/autostart-set";
  std::error_code ec;
  if (!std::filesystem::exists(marker, ec)) {
    (void)kiv_core::paths::make_private_dir(app_data_dir);
    if (enable_login_item()) {
      std::ofstream out(marker, std::ios::binary | std::ios::trunc);
      out << "Orvane turned on start-at-login once (2026-11-26 change).";
    }
  }
  if (sh.options.hidden) {
    sh.start_hidden = true;
    if (sh.main.window) gtk_widget_hide(sh.main.window);
  }
  return {};
}

kiv_core::Status quick_capture_setup() {
  if (!g_shell) return kiv_core::fail("the shell is not running");
  Shell& sh = *g_shell;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_application_add_window(sh.app, GTK_WINDOW(window));
  gtk_window_set_title(GTK_WINDOW(window), "Capture");
  gtk_window_set_role(GTK_WINDOW(window), "capture");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 64);
  gtk_widget_set_size_request(window, 600, 64);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  sh.capture.window = window;
  sh.capture.view = make_view(sh, &sh.capture, kCapturePage);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(sh.capture.view));
  gtk_widget_show(GTK_WIDGET(sh.capture.view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_capture_delete), nullptr);
  gtk_widget_realize(window);
  // The page hides the window when it loses the focus; pressing the hotkey
  // again must not count as that.
  keep_focus_through_key_grabs(window);

  GdkDisplay* display = gdk_display_get_default();
  if (!display || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") {
    return kiv_core::fail("the global hotkey needs an X11 display");
  }
  keybinder_init();
  if (!keybinder_bind(std::string(kCaptureHotkey).c_str(), on_hotkey, nullptr)) {
    return kiv_core::fail("Control+Alt+Space is taken by another program");
  }
  return {};
}

void set_main_title(std::string_view title) {
  if (g_shell && g_shell->main.window) {
    gtk_window_set_title(GTK_WINDOW(g_shell->main.window), std::string(title).c_str());
  }
}

void show_main() {
  if (!g_shell || !g_shell->main.window) return;
  GtkWindow* window = GTK_WINDOW(g_shell->main.window);
  gtk_widget_show(g_shell->main.window);
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

int run_shell(const ShellOptions& options, ShellHooks hooks) {
  // Centring, keep-above and the global hotkey need X11; Wayland only when
  // there is no X server.
  gdk_set_allowed_backends("x11,*");
  auto app_data = kiv_core::paths::app_data_dir();
  if (!app_data) {
    report_start_failure(app_data.error());
    return 1;
  }
  if (auto made = kiv_core::paths::make_private_dir(*app_data); !made) {
    report_start_failure(made.error());
    return 1;
  }
  // Lives until the process ends: background threads may still hand events
  // to it while the process exits.
  Shell& sh = *new Shell;
  sh.options = options;
  sh.hooks = std::move(hooks);
  sh.app_data = *app_data;
  GApplicationFlags flags = options.development ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  sh.app = gtk_application_new(std::string(kAppId).c_str(), flags);
  g_shell = &sh;
  g_signal_connect(sh.app, "activate", G_CALLBACK(on_activate), nullptr);
  // Handled by the main loop: a signal that comes while the app starts
  // quits it once its start is over.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, on_stop_signal, nullptr);
  char arg0[] = "orvane";
  char* argv[] = {arg0, nullptr};
  int code = g_application_run(G_APPLICATION(sh.app), 1, argv);
  if (sh.exit_code != 0) code = sh.exit_code;
  return code;
}

}  // namespace kiv_desktop_lib
