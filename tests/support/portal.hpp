// The desktop's settings portal, stood in for on the session bus.
//
// A desktop portal answers programs' questions about the desktop; its
// org.freedesktop.portal.Settings interface gives the user's light or dark
// preference as org.freedesktop.appearance color-scheme (a uint32: 0 no
// preference, 1 prefers dark, 2 prefers light). This stand-in owns the
// portal's name, org.freedesktop.portal.Desktop, on the session bus, so
// that while it runs no installed portal is started in its place, and it
// answers as the real one does:
//
//   Read(s namespace, s key) -> v      the value wrapped in one more variant
//   ReadOne(s namespace, s key) -> v   the value
//   SettingChanged(s namespace, s key, v value), emitted on every change
//
// A setting it does not hold is answered with the error
// org.freedesktop.portal.Error.NotFound. Nothing else of a portal is there
// (ReadAll, the other portal interfaces): a call to it fails at once, as it
// does where no portal runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kiv_test {

class Portal {
 public:
  // Owns the portal's name on the session bus (DBUS_SESSION_BUS_ADDRESS),
  // on a connection of its own, and holds color-scheme `color_scheme`.
  // Calls are answered on the thread-default main context of the caller;
  // they wait until it is iterated. Throws when the name cannot be owned
  // (no bus, or another program has it).
  explicit Portal(uint32_t color_scheme = 0);
  // Gives the name up.
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  uint32_t color_scheme() const;
  // Changes the value and emits SettingChanged; the signal has left for the
  // bus when this returns.
  void set_color_scheme(uint32_t value);

  // A switch for the race of a user who changes the preference while a
  // program starts: the next Read or ReadOne of color-scheme is answered
  // with the value held, and at once after that answer the value becomes
  // `value` and SettingChanged is emitted.
  void change_after_next_read(uint32_t value);

  // Called with the method's name ("Read" or "ReadOne") and its
  // arguments in GVariant text form, after each call has been answered.
  void set_on_call(std::function<void(const std::string& method, const std::string& args)> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv_test
