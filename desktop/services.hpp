// What the desktop runtime asks of the desktop around it: events to the
// page, notifications, the launcher badge and opening a link or a file.
//
// The GTK shell implements it for the running app; RecordingServices keeps
// every request in memory so that the runtime's tests run without a display.
// Every method may be called from any thread and never blocks on the UI.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace kiv_desktop_lib {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Sends an event with its JSON payload (null for none) to every window.
  virtual void emit(std::string_view event, const kiv_core::Json& payload) = 0;
  // Hands a desktop notification to the desktop and returns without waiting
  // for it to be shown; notifications are sent in the order of the calls.
  // A failure to show one is not reported to the caller.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Shows `count` on the launcher icon, or no badge when it is 0 or below.
  // Fails with the desktop's own message when the badge cannot be sent.
  virtual kiv_core::Status set_badge(int64_t count) = 0;
  // Opens a URL in the browser, or a file in its default application,
  // without waiting; a failure to start the launcher is ignored.
  virtual void open(std::string_view url_or_path) = 0;
};

// Keeps every request, for tests.
class RecordingServices final : public DesktopServices {
 public:
  struct Event {
    std::string name;
    kiv_core::Json payload;
  };
  struct Notification {
    std::string title;
    std::string body;
  };

  void emit(std::string_view event, const kiv_core::Json& payload) override;
  void notify(std::string_view title, std::string_view body) override;
  kiv_core::Status set_badge(int64_t count) override;
  void open(std::string_view url_or_path) override;

  std::vector<Event> events() const;
  std::vector<Notification> notifications() const;
  std::vector<int64_t> badges() const;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::vector<int64_t> badges_;
  std::vector<std::string> opened_;
};

}  // namespace kiv_desktop_lib
