// Registration of the assistant server in the Claude desktop app's
// configuration file: what is written, what is kept, what is refused.
#include "desktop/claude.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/dispatch.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kiv_desktop_lib::Answer;
using kiv_desktop_lib::claude_connect_file;
using kiv_desktop_lib::claude_connected_file;
using kiv_test::read_file;
using kiv_test::TempDir;
using kiv_test::write_file;

const std::string kExe = "/opt/orvane/orvane";
const std::string kBom = "\xEF\xBB\xBF";

using kiv_test::EnvGuard;

// fs::status follows symbolic links, so for a link this gives the mode of the file it points to.
fs::perms mode_of(const std::string& path) { return fs::status(path).permissions(); }

// GoogleTest makes a new fixture object for each test, so each has its own temporary folder. The
// Claude folder inside is not made here: tests that need a file in place create it first.
class ClaudeTest : public ::testing::Test {
 protected:
  std::string folder() const { return dir_.file("Claude"); }
  std::string config() const { return folder() + "/claude_desktop_config.json"; }
  // Lies beside the settings file, so the checks that count folder entries count it too.
  std::string backup() const { return config() + ".before-orvane"; }

  TempDir dir_;
};

TEST_F(ClaudeTest, NoFileYetMakesFolderAndFile) {
  EXPECT_FALSE(claude_connected_file(config()));
  auto done = claude_connect_file(config(), kExe);
  ASSERT_TRUE(done) << done.error();
  // The exact text fixes the layout: two spaces per level, sorted keys and no line break after the
  // last brace.
  EXPECT_EQ(read_file(config()),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"orvane\": {\n"
            "      \"args\": [\n"
            "        \"--mcp\"\n"
            "      ],\n"
            "      \"command\": \"/opt/orvane/orvane\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(claude_connected_file(config()));
  // One entry, the settings file itself: a backup or a temporary file left behind would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(ClaudeTest, OtherServersAndKeysStayAndByteOrderMarksGo) {
  // The keys are out of order here, and the expected text below shows a sort by byte: Alpha comes
  // before orvane because capitals precede small letters, and the key starting with byte C3
  // follows zeta, whose z is 7A. Both byte order marks go, not just the first.
  const std::string old = kBom + kBom +
                          "{\"zeta\": 1.5, \"mcpServers\": {\"weather\": {\"command\": \"wx\", "
                          "\"env\": {\"TOKEN\": \"s3cret\"}, \"args\": []}, \"Alpha\": "
                          "{\"command\": \"a\"}}, \"globalShortcut\": \"\", \"\xC3\xA9t\xC3\xA9\": "
                          "[true, null, 3]}";
  fs::create_directories(folder());
  write_file(config(), old);
  // An uncommon mode, so that a file made afresh with a default such as 0644 would be noticed
  // below.
  fs::permissions(config(), fs::perms(0640));
  EXPECT_TRUE(!claude_connected_file(config()));

  auto done = claude_connect_file(config(), kExe);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(config()),
            "{\n"
            "  \"globalShortcut\": \"\",\n"
            "  \"mcpServers\": {\n"
            "    \"Alpha\": {\n"
            "      \"command\": \"a\"\n"
            "    },\n"
            "    \"orvane\": {\n"
            "      \"args\": [\n"
            "        \"--mcp\"\n"
            "      ],\n"
            "      \"command\": \"/opt/orvane/orvane\"\n"
            "    },\n"
            "    \"weather\": {\n"
            "      \"args\": [],\n"
            "      \"command\": \"wx\",\n"
            "      \"env\": {\n"
            "        \"TOKEN\": \"s3cret\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"zeta\": 1.5,\n"
            "  \"\xC3\xA9t\xC3\xA9\": [\n"
            "    true,\n"
            "    null,\n"
            "    3\n"
            "  ]\n"
            "}");
  // The backup is the old file byte for byte, both byte order marks included.
  EXPECT_EQ(read_file(backup()), old);
  // The file holds other servers' secrets: both keep the original's mode.
  EXPECT_EQ(mode_of(config()), fs::perms(0640));
  EXPECT_EQ(mode_of(backup()), fs::perms(0640));
  EXPECT_TRUE(claude_connected_file(config()));
  // Nothing else was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2);

  // Registering again gives the same file and a backup of the same content.
  std::string first = read_file(config());
  // This second call replaces the first backup. From here the backup holds the already registered
  // file, and the text from before the first registration is gone from the folder.
  ASSERT_TRUE(claude_connect_file(config(), kExe));
  EXPECT_EQ(read_file(config()), first);
  EXPECT_EQ(read_file(backup()), first);
  EXPECT_TRUE(claude_connected_file(config()));
}

// Where mcpServers or its orvane entry is not an object, that value is thrown away and built anew;
// the array's x does not survive. A wrong top level is refused instead, as
// RefusalsLeaveTheFileAlone shows.
TEST_F(ClaudeTest, WrongShapesInsideAreReplaced) {
  fs::create_directories(folder());
  for (std::string old : {R"({"mcpServers": ["x"]})", R"({"mcpServers": "x"})",
                          R"({"mcpServers": {"orvane": "old"}})", R"({"mcpServers": null})"}) {
    SCOPED_TRACE(old);
    write_file(config(), old);
    EXPECT_FALSE(claude_connected_file(config()));
    ASSERT_TRUE(claude_connect_file(config(), kExe));
    auto now = kiv_core::parse_json(read_file(config()));
    ASSERT_TRUE(now);
    EXPECT_EQ(kiv_core::compact(*now),
              R"({"mcpServers":{"orvane":{"args":["--mcp"],"command":"/opt/orvane/orvane"}}})");
    EXPECT_TRUE(claude_connected_file(config()));
  }
}

TEST_F(ClaudeTest, RefusalsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // The first two contents are valid JSON whose top level is not an object; the other three fail
  // earlier. The quoted hello reaches the shape error, so the byte order mark is dropped before
  // parsing. Parse errors are compared by their start because the rest is the JSON library's
  // wording.
  std::vector<Case> cases = {
      {"array", "[{\"mcpServers\": {}}]",
       "Claude's settings file is not what Orvane expects; nothing changed"},
      {"text", kBom + "\"hello\"",
       "Claude's settings file is not what Orvane expects; nothing changed"},
      {"syntax error", "{\"mcpServers\": {,}}",
       "Claude's settings file can't be read ([json.exception.parse_error.101] parse error", true},
      {"empty", "", "Claude's settings file can't be read ([json.exception.parse_error.101]", true},
      {"not UTF-8", "{\"a\": \"\xFF\"}",
       "Claude's settings file can't be read (stream did not contain valid UTF-8); nothing changed"},
  };
  fs::create_directories(folder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config(), c.content);
    fs::permissions(config(), fs::perms(0600));
    auto done = claude_connect_file(config(), kExe);
    ASSERT_FALSE(done);
    if (c.prefix) {
      EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
      EXPECT_TRUE(done.error().ends_with("); nothing changed")) << done.error();
    } else {
      EXPECT_EQ(done.error(), c.error);
    }
    // Unchanged content, no backup and a single folder entry together show that a refusal leaves
    // no trace.
    EXPECT_EQ(read_file(config()), c.content);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(claude_connected_file(config()));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  }

  // A file that cannot be read as a file at all.
  fs::remove(config());
  fs::create_directory(config());
  auto done = claude_connect_file(config(), kExe);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Claude's settings file can't be read (Is a directory); nothing changed");
  EXPECT_FALSE(claude_connected_file(config()));
}

TEST_F(ClaudeTest, HostileConfigurations) {
  fs::create_directories(folder());

  // A link at the backup name is replaced; the file it points to is not
  // touched, nor its mode.
  TempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  write_file(victim, "precious");
  fs::permissions(victim, fs::perms(0644));
  // The link is in place before the call. A backup written through it would overwrite the victim,
  // and setting the backup's mode through it could change the victim's 0644.
  fs::create_symlink(victim, backup());
  write_file(config(), "{}");
  ASSERT_TRUE(claude_connect_file(config(), kExe));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim), fs::perms(0644));
  EXPECT_FALSE(fs::is_symlink(backup()));
  EXPECT_EQ(read_file(backup()), "{}");

  // Numbers keep their exact text, however big or however written.
  write_file(config(), R"({"big": 123456789012345678901234567890, "n": [-0.0, 1e5, 1.50, -9223372036854775808, 18446744073709551615]})");
  ASSERT_TRUE(claude_connect_file(config(), kExe));
  const std::string text = read_file(config());
  // Thirty digits fit neither a 64-bit integer nor a double without loss, and 1.50 read as a
  // double would lose its last zero. The final two values in the list are the least signed and the
  // greatest unsigned 64-bit integers.
  EXPECT_NE(text.find("\"big\": 123456789012345678901234567890,"), std::string::npos) << text;
  EXPECT_NE(text.find("    -0.0,\n    1e5,\n    1.50,\n    -9223372036854775808,\n    18446744073709551615\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(claude_connected_file(config()));

  // Too deep or too big: refused quickly, nothing written.
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // Each content meets a different limit. The second is 1048576 letters plus 8 bytes of JSON
  // around them. The third passes the depth and input limits: 120 arrays inside one object make
  // 121 levels, and its 200000 ones take about 400 KB. Indented, each one gets its own line behind
  // 242 spaces, about 49 MB together, so the output needs a limit of its own.
  const std::vector<Case> refused = {
      {"nested 10,000 deep", "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
       "Claude's settings file can't be read (nested too deeply (128 levels or more)); nothing changed"},
      {"above 1 MiB", "{\"x\":\"" + std::string(size_t{1} << 20, 'a') + "\"}",
       "Claude's settings file can't be read (larger than 1048576 bytes); nothing changed"},
      {"growing beyond 8 MiB when indented",
       "{\"x\":" + std::string(120, '[') + [] {
         std::string ones;
         for (int i = 0; i < 200000; ++i) ones += i ? ",1" : "1";
         return ones;
       }() + std::string(120, ']') + "}",
       "Claude's settings file would grow beyond 8 MiB; nothing changed"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The accepted calls above left a backup; unless it is removed, the check that none exists
    // would fail on the first case. Where there is none, fs::remove just returns false.
    fs::remove(backup());
    write_file(config(), c.content);
    auto done = claude_connect_file(config(), kExe);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(read_file(config()), c.content);
    EXPECT_FALSE(fs::exists(backup()));
  }

  // A named pipe in its place never blocks.
  fs::remove(config());
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a plain
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
  EXPECT_EQ(claude_connect_file(config(), kExe).error(),
            "Claude's settings file can't be read (not a regular file); nothing changed");
  EXPECT_FALSE(claude_connected_file(config()));
}

TEST_F(ClaudeTest, UnreadableForTheUser) {
  // Root passes over the permission bits, so mode 0 would not refuse the read.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::create_directories(folder());
  write_file(config(), "{}");
  fs::permissions(config(), fs::perms(0));
  auto done = claude_connect_file(config(), kExe);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Claude's settings file can't be read (Permission denied); nothing changed");
  EXPECT_FALSE(claude_connected_file(config()));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ClaudeTest, WhereTheFileIs) {
  {
    EnvGuard xdg("XDG_CONFIG_HOME", "/cfg");
    EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(kiv_desktop_lib::claude_config(), "/cfg/Claude/claude_desktop_config.json");
  }
  // An absolute XDG_CONFIG_HOME won over HOME above. Unset, empty and relative values count alike
  // as no value, and the path falls back to .config under HOME.
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("relative")}) {
    EnvGuard x("XDG_CONFIG_HOME", xdg);
    EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(kiv_desktop_lib::claude_config(), "/home/u/.config/Claude/claude_desktop_config.json");
  }
  // An empty HOME is treated like a missing one: the result is no path, not one that starts at
  // /.config.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard x("XDG_CONFIG_HOME", std::nullopt);
    EnvGuard h("HOME", home);
    EXPECT_EQ(kiv_desktop_lib::claude_config(), std::nullopt);
  }
}

TEST_F(ClaudeTest, CommandsThroughTheDispatcher) {
  // Left empty: both commands must work without any state registered.
  kiv_desktop_lib::States states;
  kiv_desktop_lib::Dispatcher dispatcher(states, 1);
  {
    EnvGuard x("XDG_CONFIG_HOME", std::nullopt);
    EnvGuard h("HOME", std::nullopt);
    // With no path to look at, asking is answered with false, while connecting gives an error
    // text.
    EXPECT_EQ(dispatcher.call("claude_connected", kiv_core::Json::object()),
              Answer::json(kiv_core::Json(false)));
    EXPECT_EQ(dispatcher.call("claude_connect", kiv_core::Json::object()),
              Answer::error("Can't find where Claude keeps its settings"));
  }
  EnvGuard x("XDG_CONFIG_HOME", std::nullopt);
  // HOME points into the test's folder, so the calls below work on a file there and not on the
  // user's own settings.
  EnvGuard h("HOME", dir_.path().string());
  std::string path = dir_.file(".config") + "/Claude/claude_desktop_config.json";
  EXPECT_EQ(dispatcher.call("claude_connected", kiv_core::Json::object()),
            Answer::json(kiv_core::Json(false)));
  EXPECT_EQ(dispatcher.call("claude_connect", kiv_core::Json::object()), Answer::null());
  EXPECT_EQ(dispatcher.call("claude_connected", kiv_core::Json::object()),
            Answer::json(kiv_core::Json(true)));
  auto written = kiv_core::parse_json(read_file(path));
  ASSERT_TRUE(written);
  // The call passes no program path; the command written is the running program, here the test
  // binary, as its Linux /proc link names it.
  EXPECT_EQ((*written)["mcpServers"]["orvane"]["command"],
            fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ((*written)["mcpServers"]["orvane"]["args"], kiv_core::Json::array({"--mcp"}));
}

}  // namespace
