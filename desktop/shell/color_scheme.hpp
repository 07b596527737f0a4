// The desktop's light or dark preference, followed live.
//
// GTK 3 and the web views draw dark when GtkSettings'
// gtk-application-prefer-dark-theme is on (the page's prefers-color-scheme
// follows it without a reload), but GTK 3 does not read the desktop's own
// setting. The preference is read from the settings portal
// (org.freedesktop.appearance color-scheme), or, where no portal answers,
// from GNOME's org.gnome.desktop.interface color-scheme.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kiv_desktop_lib {

// The portal's color-scheme value: 1 prefers dark, 2 prefers light, 0 (no
// preference) and anything else: none.
std::optional<bool> dark_from_portal(uint32_t value);

// GNOME's color-scheme value: "prefer-dark", "prefer-light", "default"
// (none) and anything else: none.
std::optional<bool> dark_from_gnome(std::string_view value);

// Starts following the preference: `apply` runs on the main thread with
// the first answer and after every change (none: the desktop states no
// preference). Call once, on the main thread, after GTK is initialised.
void follow_color_scheme(std::function<void(std::optional<bool> dark)> apply);

// Makes GTK and the web views light or dark; none leaves GTK's default.
void apply_color_scheme(std::optional<bool> dark);

}  // namespace kiv_desktop_lib
