// The built web page, embedded in the executable, and the address it is
// served from: the custom URI scheme "kivapp", host "app". The web views
// load kivapp://app/index.html and navigate nowhere else.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace kiv_desktop_lib {

inline constexpr std::string_view kPageScheme = "kivapp";
inline constexpr std::string_view kPageOrigin = "kivapp://app";
inline constexpr std::string_view kMainPage = "kivapp://app/index.html";
inline constexpr std::string_view kCapturePage = "kivapp://app/index.html#capture";

struct PageAsset {
  std::string bytes;
  std::string mime;
};

// The embedded file at `path` (the URI's path: "/index.html", "/assets/x.js";
// "/" and "" mean index.html). Refuses a path with an empty, ".", ".." or
// ":"-holding piece, or a backslash, with "bad page path {path}"; a file the
// page does not have fails with "no page file {path}".
kiv_core::Result<PageAsset> page_asset(std::string_view path);

// True when `uri` is an address of the page (scheme and host ours).
bool is_page_uri(std::string_view uri);

}  // namespace kiv_desktop_lib
