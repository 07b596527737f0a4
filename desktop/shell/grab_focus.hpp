// Focus that survives the global hotkey's key grab.
//
// While a key grab is active (the X server's passive grab of the hotkey
// while its keys are down, or a popup's grab), X reports to the focused
// window that it lost the focus, although the input focus stays where it
// was, and reports the focus back when the grab ends. GDK passes that on
// as a real loss of focus, so a window that acts on losing the focus (the
// quick-capture page closes) would act on every press of the hotkey.
#pragma once

#include <gtk/gtk.h>

namespace kiv_desktop_lib {

// Makes `window` (realized, on X11) see only real changes of the input
// focus: the focus events that a key grab's start and end cause are
// dropped, and a change of the focus while a grab is active (another
// window taking it, as a window manager's Alt+Tab does) reaches the window
// as an ordinary one. Does nothing on another display backend. Call on the
// main thread.
void keep_focus_through_key_grabs(GtkWidget* window);

}  // namespace kiv_desktop_lib
