// The embedded page and the start-at-login entry.
#include <gtest/gtest.h>

#include <regex>

#include "desktop/login_item.hpp"
#include "desktop/shell/page_assets.hpp"

namespace kiv_desktop_lib {
namespace {

// The assets to look up are taken from the served HTML itself, so the test holds no bundle names
// of its own.
TEST(PageAssets, IndexAndEveryAssetItNamesAreServed) {
  for (std::string_view path : {"", "/", "/index.html"}) {
    auto index = page_asset(path);
    ASSERT_TRUE(index) << path;
    EXPECT_EQ(index->mime, "text/html");
    EXPECT_NE(index->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  }
  std::string html = page_asset("/index.html")->bytes;
  // Captures the path without its leading "./": src="./assets/a.js" yields "assets/a.js", which
  // becomes "/assets/a.js" for the lookup.
  std::regex asset_ref(R"re((?:src|href)="\./(assets/[^"]+)")re");
  int found = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), asset_ref), end; it != end; ++it) {
    std::string path = "/" + (*it)[1].str();
    auto asset = page_asset(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_FALSE(asset->bytes.empty());
    if (path.ends_with(".js")) {
      EXPECT_EQ(asset->mime, "text/javascript");
    }
    if (path.ends_with(".css")) {
      EXPECT_EQ(asset->mime, "text/css");
    }
    // Counted so that a pattern which matches nothing fails the test instead of passing with an
    // empty loop.
    ++found;
  }
  EXPECT_GE(found, 2);  // the script and the style sheet
}

// Dot segments, empty segments, backslashes and colons make a path bad, while a well-formed path
// that names nothing gets a message of its own.
TEST(PageAssets, RefusesPathsOutsideThePage) {
  struct Case {
    std::string_view path, error;
  };
  for (const Case& c : {Case{"/../secret", "bad page path /../secret"},
                        Case{"/assets/./x.js", "bad page path /assets/./x.js"},
                        Case{"/assets//x.js", "bad page path /assets//x.js"},
                        Case{"/a\\b", "bad page path /a\\b"},
                        Case{"/c:x", "bad page path /c:x"},
                        Case{"/missing.js", "no page file /missing.js"}}) {
    auto r = page_asset(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().top(), c.error);
  }
}

TEST(PageAssets, OnlyOurSchemeAndHostArePageAddresses) {
  EXPECT_TRUE(is_page_uri("kivapp://app/index.html"));
  EXPECT_TRUE(is_page_uri("kivapp://app/index.html#capture"));
  // The host "apple" begins with "app", so a bare prefix test would let it through.
  EXPECT_FALSE(is_page_uri("kivapp://apple/index.html"));
  EXPECT_FALSE(is_page_uri("https://app/index.html"));
  EXPECT_FALSE(is_page_uri("file:///home/u/notes.txt"));
  EXPECT_FALSE(is_page_uri("orvane://sync?url=x&code=y"));
}

// The path goes through two layers of escaping: the quoting of Exec, then that of string values in
// a desktop entry. A quote thus becomes two backslashes and a quote, a backslash becomes four, and
// % is doubled because Exec reads it as the start of a field code.
TEST(LoginItem, ExecQuotesAndEscapesThePath) {
  struct Case {
    std::string_view exe, exec;
  };
  for (const Case& c : {
           Case{"/usr/bin/orvane", R"(Exec="/usr/bin/orvane" --hidden)"},
           Case{"/opt/My Apps/orvane", R"(Exec="/opt/My Apps/orvane" --hidden)"},
           Case{"/x/\"q\"/orvane", R"(Exec="/x/\\"q\\"/orvane" --hidden)"},
           Case{"/x/$HOME`/orvane", R"(Exec="/x/\\$HOME\\`/orvane" --hidden)"},
           Case{"/x/a\\b/orvane", R"(Exec="/x/a\\\\b/orvane" --hidden)"},
           Case{"/x/100%/orvane", R"(Exec="/x/100%%/orvane" --hidden)"},
       }) {
    auto text = autostart_entry(c.exe);
    ASSERT_TRUE(text) << c.exe;
    EXPECT_NE(text->find("\n" + std::string(c.exec) + "\n"), std::string::npos) << *text;
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n"));
  }
  // A line break would end the Exec line early, so such a path is refused; the message shows it
  // unescaped.
  auto bad = autostart_entry("/x/a\nb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().top(), "cannot start /x/a\nb at login");
}

}  // namespace
}  // namespace kiv_desktop_lib
