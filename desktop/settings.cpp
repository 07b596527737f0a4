#include "desktop/settings.hpp"

#include <filesystem>
#include <set>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/paths.hpp"

namespace kiv_desktop_lib {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A non-negative integer that fits 64 bits; none for anything else
// (negative numbers, fractions, texts, null).
std::optional<uint64_t> count_of(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<uint64_t>();
}

// The JSON text parsed, refusing a member name that occurs twice within
// one object anywhere in the parts this file reads; none when the text is
// not exactly one JSON value (surrounding white space allowed).
std::optional<nlohmann::json> parse_strict(const std::string& text) {
  // One frame per open object: its member names so far.
  std::vector<std::set<std::string>> frames;
  bool duplicate = false;
  auto cb = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: frames.emplace_back(); break;
      case E::object_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case E::key:
        if (!frames.empty() && !frames.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  if (!kiv_core::check_nesting(text)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

std::optional<Settings> read_settings(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  Settings s;
  if (auto it = v.find("db"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    s.db = it->get<std::string>();
  }
  if (auto it = v.find("keep_backups"); it != v.end() && !it->is_null()) {
    s.keep_backups = count_of(*it);
    if (!s.keep_backups) return std::nullopt;
  }
  if (auto it = v.find("backup_dirs"); it != v.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& entry : *it) {
      if (entry.is_string()) {
        s.backup_dirs.push_back({entry.get<std::string>(), std::nullopt});
        continue;
      }
      if (!entry.is_object()) return std::nullopt;
      auto path = entry.find("path");
      auto keep = entry.find("keep");
      if (path == entry.end() || !path->is_string() || keep == entry.end()) return std::nullopt;
      auto n = count_of(*keep);
      if (!n) return std::nullopt;
      s.backup_dirs.push_back({path->get<std::string>(), n});
    }
  }
  return s;
}

}  // namespace

Settings Settings::load(const std::string& app_data_dir) {
  auto read = kiv_core::paths::read_file(
      (std::filesystem::path(app_data_dir) / "settings.json").string(), kiv_core::paths::kSettingsFileLimit);
  if (!read) return {};
  std::string text = std::move(*read);
  if (!kiv_core::is_utf8(text)) return {};
  size_t start = 0;
  while (text.compare(start, kBom.size(), kBom) == 0) start += kBom.size();
  auto value = parse_strict(text.substr(start));
  if (!value) return {};
  return read_settings(*value).value_or(Settings{});
}

}  // namespace kiv_desktop_lib
