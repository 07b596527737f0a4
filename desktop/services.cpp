/*
 * Appends each request to a list for its kind and hands the lists back as copies, all under one
 * mutex, so threads can record while a test reads.
 */
#include "desktop/services.hpp"

namespace kiv_desktop_lib {

void RecordingServices::emit(std::string_view event, const kiv_core::Json& payload) {
  std::lock_guard lock(mutex_);
  // The name is copied into a string, since the caller's view may end with the call.
  events_.push_back({std::string(event), payload});
}

void RecordingServices::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({std::string(title), std::string(body)});
}

kiv_core::Status RecordingServices::set_badge(int64_t count) {
  std::lock_guard lock(mutex_);
  // Kept as given, zero and negative counts included; this call reports success for each of them.
  badges_.push_back(count);
  return {};
}

void RecordingServices::open(std::string_view url_or_path) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url_or_path);
}

std::vector<RecordingServices::Event> RecordingServices::events() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, and nothing is cleared, so a later call returns
  // the earlier events again.
  return events_;
}

std::vector<RecordingServices::Notification> RecordingServices::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<int64_t> RecordingServices::badges() const {
  std::lock_guard lock(mutex_);
  return badges_;
}

std::vector<std::string> RecordingServices::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace kiv_desktop_lib
