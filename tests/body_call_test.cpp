/*
 * Checks command calls whose arguments travel in the address and whose payload travels as a raw
 * body. body_call_of is tested alone first, as the step that turns a path and query into a command
 * name and a JSON object. The fixture then sends whole calls through dispatch_body_call and
 * compares the answers with the stored files, rows and undo text. TMPDIR points into the test's
 * directory, so temporary folders left behind can be counted.
 */
#include "desktop/body_call.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "core/store/sqlite.hpp"
#include "desktop/commands/attachments.hpp"
#include "tests/support/desktop_app.hpp"

namespace fs = std::filesystem;
using kiv_core::Json;
using kiv_desktop_lib::Answer;

namespace {

TEST(BodyCallAddress, ReadsTheNameAndTheArguments) {
  // In the first row %20 becomes a space, %2B a real plus sign and %C3%A9 the two bytes of one
  // UTF-8 letter. A query without args gives an empty object, and other members are skipped.
  struct Case {
    std::string path, query;
    std::string name;  // empty: the address is refused
    Json args;
  } cases[] = {
      {"/command/add_attachment_bytes",
       "args=%7B%22taskId%22%3A%22t1%22%2C%22name%22%3A%22a%20b%2Bc%C3%A9.png%22%7D",
       "add_attachment_bytes", {{"taskId", "t1"}, {"name", "a b+c\xC3\xA9.png"}}},
      {"/command/sync_soon", "", "sync_soon", Json::object()},
      {"/command/x", "other=1&args=%7B%7D", "x", Json::object()},
      {"/command/x", "args=%5B1%5D", "", nullptr},       // not an object
      {"/command/x", "args=%7B%22a%22%3A1", "", nullptr}, // cut JSON
      {"/command/x", "args=%7", "", nullptr},             // broken escape
      {"/command/x", "args=%zz", "", nullptr},
      {"/command/", "", "", nullptr},
      {"/command/a/b", "", "", nullptr},
      {"/index.html", "", "", nullptr},
  };
  for (const auto& c : cases) {
    auto call = kiv_desktop_lib::body_call_of(c.path, c.query);
    if (c.name.empty()) {
      ASSERT_FALSE(call) << c.path << "?" << c.query;
      EXPECT_EQ(call.error().top(), "bad command address " + c.path);
      continue;
    }
    ASSERT_TRUE(call) << c.path << "?" << c.query << ": " << call.error().full();
    EXPECT_EQ(call->name, c.name);
    EXPECT_EQ(call->args, c.args) << c.path << "?" << c.query;
  }
}

class BodyCalls : public kiv_test::DesktopApp {
 protected:
  void SetUp() override {
    DesktopApp::SetUp();
    fs::create_directory(dir.file("tmp"));
    const char* old = getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer from getenv.
    old_tmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir) {
      setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    DesktopApp::TearDown();
  }

  // Turns the callback into a plain return value. The responder refers to the local promise, which
  // stays alive because get blocks until the answer has been set.
  Answer post(const std::string& path, const std::string& query, std::string body) {
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    kiv_desktop_lib::dispatch_body_call(
        *dispatcher, path, query, std::move(body),
        kiv_desktop_lib::Responder([&](Answer a) { promise.set_value(std::move(a)); }));
    return answer.get();
  }
  // Escapes every byte, even letters ("a" becomes "%61"), so no character needs judging as fit for
  // a query or not.
  static std::string args_query(const Json& args) {
    std::string out = "args=";
    // Unsigned matters: a negative char would be widened and print as more than two hex digits.
    // The buffer holds exactly the percent sign, two digits and the final zero.
    for (unsigned char ch : kiv_core::compact(args)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
    return out;
  }
  size_t entries_in(const std::string& d) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }

  std::optional<std::string> old_tmpdir;
};

TEST_F(BodyCalls, TheBodyIsTheFileOfAddAttachmentBytes) {
  std::string task = add_task("Report");
  // Every byte value, many times over: 8 MB that a JSON array would make
  // several times larger.
  std::string bytes(8 << 20, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes holds every value once: 0, 7, 14 and on to
  // 252, then 3.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  Answer a = post("/command/add_attachment_bytes",
                  args_query({{"taskId", task}, {"name", "../scans/big scan.bin"}}), bytes);
  ASSERT_TRUE(a.ok()) << a.body;
  Json ids = Json::parse(a.body);
  ASSERT_EQ(ids.size(), 1u);
  auto path = kiv_desktop_lib::attachment_path(*app, kiv_desktop_lib::FilesDir{files}, ids[0]);
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).filename(), "big scan.bin");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 8 MB twice.
  EXPECT_TRUE(kiv_test::read_file(*path) == bytes);
  EXPECT_EQ(count("SELECT size FROM attachments"), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(json("undo"), "Attach \"big scan.bin\" to \"Report\"");
  EXPECT_EQ(entries_in(dir.file("tmp")), 0u);
}

// The calls fail at different points: an unknown task, a missing argument, an unknown command, and
// arguments that are an array instead of an object. None may leave a row or a temporary folder.
TEST_F(BodyCalls, FailuresAnswerTheCommandsTextsAndLeaveNoTemporaryFolder) {
  std::string task = add_task("T");
  EXPECT_EQ(post("/command/add_attachment_bytes", args_query({{"taskId", "nope"}, {"name", "x"}}),
                 "abc"),
            Answer::error("Query returned no rows"));
  EXPECT_EQ(post("/command/add_attachment_bytes", args_query({{"name", "x"}}), "abc"),
            Answer::error("invalid args `taskId` for command `add_attachment_bytes`: command "
                          "add_attachment_bytes missing required key taskId"));
  EXPECT_EQ(post("/command/nope", "", "abc"), Answer::error("Command nope not found"));
  EXPECT_EQ(post("/command/x", "args=%5B%5D", "abc"), Answer::error("bad command address /command/x"));
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  EXPECT_EQ(entries_in(dir.file("tmp")), 0u);
  // A bytes member in the arguments still wins over the body, and the
  // command's array form works as before.
  Answer a = post("/command/add_attachment_bytes",
                  args_query({{"taskId", task}, {"name", "n.txt"}, {"bytes", {104, 105}}}), "ignored");
  ASSERT_TRUE(a.ok()) << a.body;
  auto path = kiv_desktop_lib::attachment_path(*app, kiv_desktop_lib::FilesDir{files},
                                               Json::parse(a.body)[0]);
  // 104 and 105 are the character codes of "h" and "i", so the stored file came from the arguments
  // and not from the body "ignored".
  EXPECT_EQ(kiv_test::read_file(*path), "hi");
}

}  // namespace
