/*
 * Looks page files up in the GResource bundle linked into the program and picks each one's MIME
 * type from its extension. A lookup checks the path, registers the bundle on first use and copies
 * the data out, so the caller owns the result.
 */
#include "desktop/shell/page_assets.hpp"

#include <gio/gio.h>

#include <mutex>

// Made at build time from the built page (see embed_page.cmake).
extern "C" void kiv_page_register_resource(void);

namespace kiv_desktop_lib {
namespace {

void register_page() {
  static std::once_flag once;
  // Concurrent first callers wait here until registration is done, so none looks up a file before
  // it.
  std::call_once(once, [] { kiv_page_register_resource(); });
}

constexpr std::string_view kResourceRoot = "/com/vexum/kiv/page/";

std::string mime_of(std::string_view name) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".json", "application/json"}, {".woff2", "font/woff2"},   {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  };
  for (const auto& k : kinds) {
    // The size test keeps the subtraction from wrapping on short names. Matching is
    // case-sensitive: "x.JS" gets the fallback type.
    if (name.size() >= k.ext.size() && name.substr(name.size() - k.ext.size()) == k.ext) {
      return std::string(k.mime);
    }
  }
  return "application/octet-stream";
}

bool safe_pieces(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  // With <=, a trailing slash still yields a last piece: "assets/" comes round with start 7 and
  // size 7, and the empty piece is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find(':') != std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

kiv_core::Result<PageAsset> page_asset(std::string_view path) {
  std::string_view rel = path;
  // Only one slash goes: "//x" becomes "/x", whose empty first piece is refused.
  if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) rel = "index.html";
  if (!safe_pieces(rel)) return kiv_core::fail("bad page path " + std::string(path));
  register_page();
  std::string resource = std::string(kResourceRoot) + std::string(rel);
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    g_clear_error(&error);
    return kiv_core::fail("no page file " + std::string(path));
  }
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied before the unref below, which may free the data; an empty file can give a null pointer.
  PageAsset asset{std::string(data ? data : "", size), mime_of(rel)};
  g_bytes_unref(bytes);
  return asset;
}

bool is_page_uri(std::string_view uri) {
  std::string prefix = std::string(kPageOrigin) + "/";
  return uri == kPageOrigin || uri.substr(0, prefix.size()) == prefix;
}

}  // namespace kiv_desktop_lib
