#include "desktop/shell/grab_focus.hpp"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace kiv_desktop_lib {
namespace {

// Whether a key grab began while the window had the focus and the report
// of that was dropped; owned by the window.
struct GrabState {
  bool held = false;
};

// The mode of a focus event, core or XInput 2 (GTK selects the latter when
// the server has it), with whether it is a focus-out; null for every other
// event. Both name the modes with the same numbers (NotifyGrab is
// XINotifyGrab, and so on).
int* focus_mode(XEvent* e, bool& out) {
  if (e->type == FocusIn || e->type == FocusOut) {
    out = e->type == FocusOut;
    return &e->xfocus.mode;
  }
  if (e->type != GenericEvent || !e->xcookie.data) return nullptr;
  if (e->xcookie.evtype != XI_FocusIn && e->xcookie.evtype != XI_FocusOut) return nullptr;
  out = e->xcookie.evtype == XI_FocusOut;
  return &static_cast<XIFocusInEvent*>(e->xcookie.data)->mode;
}

GdkFilterReturn drop_grab_focus(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  GrabState& state = *static_cast<GrabState*>(data);
  bool out = false;
  int* mode = focus_mode(static_cast<XEvent*>(xevent), out);
  if (!mode) return GDK_FILTER_CONTINUE;
  if (out && (*mode == XINotifyGrab || *mode == XINotifyPassiveGrab)) {
    // A grab began; the focus did not move.
    state.held = true;
    return GDK_FILTER_REMOVE;
  }
  if (out && *mode == XINotifyWhileGrabbed && state.held) {
    // The focus really left during that grab. GDK ignores a change while
    // grabbed, counting on the grab's own focus-out, which was dropped.
    state.held = false;
    *mode = XINotifyNormal;
    return GDK_FILTER_CONTINUE;
  }
  // The grab's end reports the focus back where GDK still sees it.
  if (*mode == XINotifyUngrab || *mode == XINotifyPassiveUngrab) state.held = false;
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void keep_focus_through_key_grabs(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
  auto* state = new GrabState;
  g_object_set_data_full(G_OBJECT(window), "kiv-grab-state", state,
                         [](gpointer p) { delete static_cast<GrabState*>(p); });
  gdk_window_add_filter(gdk_window, drop_grab_focus, state);
}

}  // namespace kiv_desktop_lib
