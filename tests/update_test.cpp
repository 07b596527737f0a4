// Self-update against a loopback update server, with key pairs made by the
// minisign tool: checks, installs into a copy of an executable, refusals
// that leave everything in place, addresses, caps and versions.
#include "desktop/update.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/dispatch.hpp"
#include "tests/support/file_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kiv_core::Json;
using kiv_desktop_lib::PendingUpdate;
using kiv_desktop_lib::Updater;
using kiv_test::FileServer;
using kiv_test::read_file;
using kiv_test::TempDir;
using kiv_test::write_file;

// Finds minisign by trying each PATH entry in order, as a shell would, so callers get a full path
// to run. With PATH unset it searches /usr/bin and /bin, and when no entry has an executable
// minisign it answers the usual location.
std::string minisign_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound is <= so that an empty entry after a trailing colon is still visited. The last pass
  // sets end to dirs.size(), so start becomes one more than that and the loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/minisign";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/minisign";
}

// A key pair made by minisign, without a password.
struct KeyPair {
  // A path, not the key itself, so it is usable only while the folder given to make_keys exists.
  // public_text is a copy of the file and does not depend on the folder.
  std::string secret_file;
  std::string public_text;  // the .pub file's text
};

// Runs minisign once to write both files into `dir`; two key pairs in one folder need different
// names. -W keeps minisign from asking for a password, which would block an unattended run. The
// check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value.
KeyPair make_keys(const TempDir& dir, const std::string& name) {
  KeyPair k{dir.file(name + ".key"), ""};
  auto out = kiv_test::run_program(
      minisign_path(), {"-G", "-W", "-p", dir.file(name + ".pub"), "-s", k.secret_file});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  k.public_text = read_file(dir.file(name + ".pub"));
  return k;
}

// The trusted comment of release 1.2.0 for this platform on the normal channel.
std::string release_1_2_0() {
  return kiv_desktop_lib::release_comment("1.2.0", kiv_desktop_lib::platform_key(), "normal");
}

// The minisign signature text of `bytes`; `legacy` signs in the plain form.
std::string sign(const TempDir& dir, const KeyPair& k, const std::string& bytes, bool legacy,
                 const std::string& trusted = release_1_2_0()) {
  // Signs by way of a file, since minisign works on files: the bytes go to a fixed name, minisign
  // writes its signature beside it as .minisig, and both are removed after reading. Because the
  // name is fixed, two calls on the same folder must not overlap.
  std::string file = dir.file("to-sign");
  write_file(file, bytes);
  // -t sets the trusted comment, which minisign covers with a second signature. Tests pass another
  // text here to get a genuine signature that names the wrong release.
  std::vector<std::string> args = {"-S", "-s", k.secret_file, "-m", file, "-t", trusted};
  if (legacy) args.push_back("-l");
  auto out = kiv_test::run_program(minisign_path(), args);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::string sig = read_file(file + ".minisig");
  fs::remove(file);
  fs::remove(file + ".minisig");
  return sig;
}

// The encoded length that libsodium reports counts a closing NUL, which the resize at the end
// drops. Three raw bytes give a buffer of 5, then a string of 4 characters.
std::string b64(const std::string& raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Decoded data is never longer than its base64 text, so a buffer of the text's size is enough and
// is then cut to the length written. No characters are skipped while decoding, so pass one line
// without its newline.
std::string unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                    text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// Splits at newlines without adding an empty last element: "a\nb\n" gives "a" and "b". For
// minisign's texts, index 1 is the base64 line of a key or signature, and index 2 of a signature
// is its trusted comment.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The reverse of lines() for text that ends in a newline, so a signature can be taken apart,
// changed in one line and put back together.
std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (auto& l : ls) out += l + "\n";
  return out;
}

// The manifest the server offers.
std::string manifest(const std::string& version, const Json& notes, const std::string& url,
                     const std::string& signature) {
  // The notes are passed as Json rather than a string so that a test can offer null as well as
  // text. The only platform entry is the one this build looks for.
  Json m = {{"version", version}, {"notes", notes}, {"pub_date", "2026-12-01T10:00:00Z"}};
  m["platforms"][std::string(kiv_desktop_lib::platform_key())] = {{"url", url},
                                                                  {"signature", signature}};
  return kiv_core::compact(m);
}

// Sets an environment variable (or unsets it with none) for one scope.
using kiv_test::EnvGuard;

// Differs from the copy of /bin/true that SetUp installs, so comparing the target's contents shows
// whether a replacement took place. With the recording restart of updater() it is never run.
const std::string kPackage = "#!/bin/sh\necho 'the new version'\n";

// Gives each test its own application folder, server, pending update and restart record, while the
// two key pairs are shared by the whole suite. Tests offer() a package, run a check or install
// with updater(), then compare the folder, the server's hit counts and restarted_ with what they
// expect.
class UpdateTest : public ::testing::Test {
 protected:
  // Runs before any fixture object exists, which is why the keys are held through static pointers.
  // The folder has to be made first, since make_keys writes into it.
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir();
    key_a_ = new KeyPair(make_keys(*keys_dir_, "a"));
    key_b_ = new KeyPair(make_keys(*keys_dir_, "b"));
  }
  static void TearDownTestSuite() {
    delete key_a_;
    delete key_b_;
    delete keys_dir_;
  }

  // Builds the installed state that an update starts from. Tests that install in a loop call it
  // again, and must first remove app_dir(), because copy_file fails when the target already
  // exists.
  void SetUp() override {
    fs::create_directory(app_dir());
    fs::copy_file("/bin/true", target());
    // Sets an exact mode, so that the install test can check that the new file ends up with 0755
    // too.
    fs::permissions(target(), fs::perms(0755));
    original_ = read_file(target());
  }

  // Holds nothing but the executable, so any other name that folder() lists was left there by the
  // update. Keys, databases and other scratch files belong elsewhere in dir_ or in keys_dir_.
  std::string app_dir() const { return dir_.file("app"); }
  std::string target() const { return dir_.file("app") + "/orvane"; }

  // Makes a fresh Updater on each call, so a test can change one field without affecting the next
  // call. Development mode is on because the server speaks plain http on loopback, and key A is
  // the key that good packages are signed with.
  Updater updater() {
    Updater u;
    u.manifest_url = server_.url() + "/latest.json";
    u.development = true;
    u.public_key = key_a_->public_text;
    u.current_version = "1.0.0";
    u.target = target();
    // Records the path and reports success instead of starting the file; a real restart would
    // replace the test process. The lambda holds `this`, so the Updater must not outlive the
    // fixture.
    u.restart = [this](const std::string& path) -> kiv_core::Status {
      restarted_.push_back(path);
      return {};
    };
    return u;
  }

  // Offers `package` as version 1.2.0 with `signature`.
  void offer(const std::string& package, const std::string& signature,
             const std::string& version = "1.2.0") {
    // The package keeps this path even when `version` says something else, so tests can count
    // downloads under one name. The signature is passed in as it is and need not match the
    // package.
    server_.put("/orvane-1.2.0", package);
    server_.put("/latest.json",
                manifest(version, "Faster lists", server_.url() + "/orvane-1.2.0", signature));
  }

  // The names in the executable's folder.
  std::vector<std::string> folder() const {
    // Directory order is unspecified, so comparing the result with a list is dependable only for a
    // single expected name, as the tests here do.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(app_dir())) out.push_back(e.path().filename().string());
    return out;
  }

  // Checks the three traces an install could leave: changed contents, an extra file in the folder
  // and a restart call. restarted_ gathers over the whole test, so loops that also have successful
  // installs clear it before each case.
  void expect_untouched() {
    EXPECT_EQ(read_file(target()), original_);
    EXPECT_EQ(folder(), std::vector<std::string>{"orvane"});
    EXPECT_TRUE(restarted_.empty());
  }

  static TempDir* keys_dir_;
  static KeyPair* key_a_;
  static KeyPair* key_b_;

  TempDir dir_;
  FileServer server_;
  // Carries the release found by a check over to the install, and keeps it from one case of a loop
  // to the next. Its release is read under its mutex.
  PendingUpdate pending_;
  std::string original_;
  std::vector<std::string> restarted_;
};

TempDir* UpdateTest::keys_dir_ = nullptr;
KeyPair* UpdateTest::key_a_ = nullptr;
KeyPair* UpdateTest::key_b_ = nullptr;

// Both minisign signature forms must install, and so must a signature that was wrapped in base64
// as a whole. Each case checks contents, mode, leftovers, the restart and the remembered release.
TEST_F(UpdateTest, ValidUpdateReplacesTheExecutableAndRestartsIt) {
  struct Case {
    const char* name;
    bool legacy;
    bool base64_signature;
  };
  for (Case c : {Case{"prehashed", false, false}, Case{"legacy", true, false},
                 Case{"prehashed, signature in base64", false, true}}) {
    SCOPED_TRACE(c.name);
    // The case before has replaced the executable and recorded a restart, so the folder is built
    // anew and the record emptied.
    fs::remove_all(app_dir());
    SetUp();
    restarted_.clear();
    std::string sig = sign(*keys_dir_, *key_a_, kPackage, c.legacy);
    // Confirms that minisign made the form this case is about. The decoded signature line begins
    // with two algorithm letters: "Ed" for the legacy form, "ED" for the prehashed one. Without
    // this, both cases could end up testing the same form.
    EXPECT_EQ(unb64(lines(sig)[1]).substr(0, 2), c.legacy ? "Ed" : "ED");
    offer(kPackage, c.base64_signature ? b64(sig) : sig);

    auto done = kiv_desktop_lib::update_install(pending_, updater());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(target()), kPackage);
    EXPECT_EQ(fs::status(target()).permissions(), fs::perms(0755));
    EXPECT_EQ(folder(), std::vector<std::string>{"orvane"});
    EXPECT_EQ(restarted_, std::vector<std::string>{target()});
    // The lock lasts until the end of this iteration, so the mutex is free again before the next
    // case installs.
    std::lock_guard lock(pending_.mutex);
    ASSERT_TRUE(pending_.release);
    EXPECT_EQ(pending_.release->version, "1.2.0");
  }
}

TEST_F(UpdateTest, BadSignaturesAreRefusedWithNothingReplaced) {
  // A signature by key B whose key id is rewritten to key A's.
  auto forged = [&] {
    auto sig = lines(sign(*keys_dir_, *key_b_, kPackage, false));
    std::string key_a = unb64(lines(key_a_->public_text)[1]);
    std::string raw = unb64(sig[1]);
    // After the two algorithm letters come eight bytes of key id, at the same place in a key and
    // in a signature, so bytes 2 to 9 can be copied straight across. The signature bytes stay
    // those of key B, so the id check passes and the verification itself has to refuse.
    raw.replace(2, 8, key_a.substr(2, 8));
    sig[1] = b64(raw);
    return join(sig);
  };
  auto retrusted = [&] {
    auto sig = lines(sign(*keys_dir_, *key_a_, kPackage, false));
    // Only the comment line changes. The package signature above it is still good, so the refusal
    // has to come from the second signature, the one that covers the trusted comment.
    sig[2] = "trusted comment: " + kiv_desktop_lib::release_comment("9.0.0", kiv_desktop_lib::platform_key(), "normal");
    return join(sig);
  };
  struct Case {
    const char* name;
    std::string served;  // the package as served
    std::string signature;
    std::string error;
  };
  // Each entry breaks one thing, and the expected message tells which check caught it. A wrong key
  // id is reported as another key, while a right id with wrong signature bytes is reported as a
  // mismatch.
  std::vector<Case> cases = {
      {"package altered after signing", kPackage + "rm -rf ~\n",
       sign(*keys_dir_, *key_a_, kPackage, false),
       "The update's signature does not match the package; nothing was installed"},
      {"legacy package altered after signing", "#!/bin/sh\necho 'the old version'\n",
       sign(*keys_dir_, *key_a_, kPackage, true),
       "The update's signature does not match the package; nothing was installed"},
      {"another key (wrong key id)", kPackage, sign(*keys_dir_, *key_b_, kPackage, false),
       "The update was signed with another key; nothing was installed"},
      {"another key under the right key id", kPackage, forged(),
       "The update's signature does not match the package; nothing was installed"},
      {"trusted comment changed", kPackage, retrusted(),
       "The update's trusted comment does not match its signature; nothing was installed"},
      {"not a signature", kPackage, "hello",
       "The update's signature can't be read; nothing was installed"},
  };
  // The folder is not rebuilt between cases. Every case here must leave it as it was, so a
  // wrongful install also shows up in the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.served, c.signature);
    auto done = kiv_desktop_lib::update_install(pending_, updater());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    expect_untouched();
  }
}

// Whoever controls the update server can offer any package the key ever
// signed; the trusted comment says which release it really is.
TEST_F(UpdateTest, TheTrustedCommentMustNameThisRelease) {
  const std::string platform(kiv_desktop_lib::platform_key());
  // Picks a platform that is certainly not this one: an aarch64 build gets x86_64, and any other
  // build gets aarch64.
  const std::string other = platform == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
  struct Case {
    const char* name;
    std::string trusted;
    std::string manifest_version;
    std::string channel;  // the channel asked
    std::string error;    // empty: installed
  };
  // Every package here is properly signed with key A, so the text of the trusted comment alone
  // decides. In the first case the manifest says 1.2.0 but the signed comment says 0.9.0, and the
  // signed version is what counts.
  const std::vector<Case> cases = {
      {"older release offered as new", kiv_desktop_lib::release_comment("0.9.0", platform, "normal"), "1.2.0",
       "normal", "The update is signed as version 0.9.0, not 1.2.0; nothing was installed"},
      {"test build on the normal channel", kiv_desktop_lib::release_comment("1.2.0", platform, "test"), "1.2.0",
       "normal", "The update is signed for the test channel, not the normal channel; nothing was installed"},
      {"another platform's package", kiv_desktop_lib::release_comment("1.2.0", other, "normal"), "1.2.0", "normal",
       "The update is signed for " + other + ", not " + platform + "; nothing was installed"},
      {"minisign's own comment", "timestamp:1700000000\tfile:orvane", "1.2.0", "normal",
       "The update is not signed as an Orvane release; nothing was installed"},
      {"good", release_1_2_0(), "1.2.0", "normal", ""},
      {"good test build", kiv_desktop_lib::release_comment("1.2.0", platform, "test"), "1.2.0", "test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two cases install, so each case starts from a rebuilt folder and an empty restart
    // record.
    fs::remove_all(app_dir());
    SetUp();
    restarted_.clear();
    offer(kPackage, sign(*keys_dir_, *key_a_, kPackage, false, c.trusted), c.manifest_version);
    Updater u = updater();
    u.channel = c.channel;
    auto done = kiv_desktop_lib::update_install(pending_, u);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_file(target()), kPackage);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      expect_untouched();
    }
  }
  // A release signed as not newer than the running one, even when the
  // manifest and the signature agree.
  Updater u = updater();
  // Calls the comment check directly, because update_install would stop earlier with "This is
  // already the latest version" when the manifest's version equals the running one.
  u.current_version = "1.2.0";
  kiv_desktop_lib::Release r{"1.2.0", std::nullopt, "", ""};
  EXPECT_EQ(kiv_desktop_lib::check_release_comment(u, r, release_1_2_0()).error().top(),
            "The update's version 1.2.0 is not newer than 1.2.0; nothing was installed");
  u.current_version = "1.0.0";
  // The release text may follow another tab-separated field, such as the timestamp minisign writes
  // by default. A timestamp with no release text after it is refused, as in the case above.
  EXPECT_TRUE(kiv_desktop_lib::check_release_comment(u, r, "timestamp:1\t" + release_1_2_0()));
}

TEST_F(UpdateTest, SameOrOlderVersionIsTheLatest) {
  // All four count as not newer than 1.0.0: one is older, a beta comes before its release, and the
  // leading "v" and the "+build.7" part play no role in the comparison.
  for (std::string version : {"1.0.0", "0.9.9", "1.0.0-beta.2", "v1.0.0+build.7"}) {
    SCOPED_TRACE(version);
    offer(kPackage, sign(*keys_dir_, *key_a_, kPackage, false), version);
    auto found = kiv_desktop_lib::update_check(pending_, updater());
    ASSERT_TRUE(found) << found.error();
    // There are two layers: the outer result says that the check worked, the inner optional that
    // it found nothing to install. Having no update is not an error for a check, but it is one for
    // an install.
    EXPECT_FALSE(*found);
    auto done = kiv_desktop_lib::update_install(pending_, updater());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "This is already the latest version");
    expect_untouched();
  }
  // Covers both calls of every case: the version comparison comes before any download of the
  // package.
  EXPECT_EQ(server_.hits("/orvane-1.2.0"), 0);
}

TEST_F(UpdateTest, CheckAnswersVersionAndNotesAndRemembersTheUpdate) {
  struct Case {
    Json notes;
    std::optional<std::string> answered;
  };
  // Notes with visible text are answered exactly as sent, including outer spaces and the newline.
  // Notes that hold only white space, or null, are answered as no notes.
  for (const Case& c : {Case{"  Faster lists\n", "  Faster lists\n"}, Case{" \n\t\n ", std::nullopt},
                        Case{"", std::nullopt}, Case{nullptr, std::nullopt}}) {
    SCOPED_TRACE(kiv_core::compact(c.notes));
    // Neither the address nor the signature is real, and the check still succeeds: it needs them
    // to be present as texts, and only an install uses them.
    server_.put("/latest.json", manifest("1.2.0", c.notes, server_.url() + "/p", "sig"));
    auto found = kiv_desktop_lib::update_check(pending_, updater());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "1.2.0");
    EXPECT_EQ((*found)->notes, c.answered);
  }

  // A failed check keeps what an earlier one found.
  server_.put("/latest.json", "oops", 500);
  auto failed = kiv_desktop_lib::update_check(pending_, updater());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The update server answered 500 for the manifest");
  {
    // The release comes from the last round of the loop. The braces end the lock before the
    // install below runs its own check on the same object.
    std::lock_guard lock(pending_.mutex);
    ASSERT_TRUE(pending_.release);
    EXPECT_EQ(pending_.release->version, "1.2.0");
  }

  // The server withdrew the version: the install's own check forgets it.
  server_.put("/latest.json", manifest("1.0.0", nullptr, server_.url() + "/p", "sig"));
  // An install does not rely on the remembered 1.2.0 but asks the server again. The manifest now
  // says 1.0.0, the running version, so the install is refused and the release is cleared.
  auto done = kiv_desktop_lib::update_install(pending_, updater());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "This is already the latest version");
  std::lock_guard lock(pending_.mutex);
  EXPECT_FALSE(pending_.release);
}

TEST_F(UpdateTest, UnreadableManifestsFailTheCheck) {
  std::string platform(kiv_desktop_lib::platform_key());
  // Wraps one platform entry in an otherwise valid manifest, so that the entry is the only
  // possible cause of the error.
  auto offering = [&](const std::string& entry) {
    return R"({"version":"1.2.0","platforms":{")" + platform + R"(":)" + entry + "}}";
  };
  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"[1]", "The update manifest can't be read: it is not a JSON object"},
           {"{}", "The update manifest can't be read: \"version\" is missing"},
           {R"({"version":3})", "The update manifest can't be read: \"version\" must be a text"},
           {R"({"version":"one","platforms":{}})",
            "The update manifest can't be read: \"one\" is not a version number"},
           {R"({"version":"1.2.0","notes":["a"]})",
            "The update manifest can't be read: \"notes\" must be a text"},
           {R"({"version":"1.2.0"})", "The update manifest can't be read: \"platforms\" is missing"},
           {R"({"version":"1.2.0","platforms":[]})",
            "The update manifest can't be read: \"platforms\" must be an object"},
           {R"({"version":"1.2.0","platforms":{"windows-x86_64":{}}})",
            "The update manifest can't be read: it offers nothing for " + platform},
           {offering(R"({"signature":"s"})"), "The update manifest can't be read: \"url\" is missing"},
           {offering(R"({"url":5,"signature":"s"})"),
            "The update manifest can't be read: \"url\" must be a text"},
           {offering(R"({"url":"x"})"), "The update manifest can't be read: \"signature\" is missing"},
           {offering(R"({"url":"x","signature":null})"),
            "The update manifest can't be read: \"signature\" must be a text"},
           // Not JSON: said so, with where reading stopped, not in the
           // JSON reader's own words.
           {"{\"version\":", "The update manifest is not valid JSON (at line 1, column 11)"},
           {"{\n  \"version\": \"1.2.0\",\n  oops\n}",
            "The update manifest is not valid JSON (at line 3, column 3)"},
           {"<html>Not Found</html>", "The update manifest is not valid JSON (at line 1, column 1)"},
           {"", "The update manifest is not valid JSON (at line 1, column 0)"},
       }) {
    SCOPED_TRACE(c.body);
    server_.put("/latest.json", c.body);
    auto found = kiv_desktop_lib::update_check(pending_, updater());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.error);
    // The install makes its own check first, so it must fail with the same words and never reach
    // the package step.
    auto done = kiv_desktop_lib::update_install(pending_, updater());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
  }
  // One look after the loop is enough, because nothing resets the folder or the restart record
  // between cases.
  expect_untouched();
}

TEST_F(UpdateTest, OnlyHttpsExceptLoopbackInDevelopmentMode) {
  std::string sig = sign(*keys_dir_, *key_a_, kPackage, false);
  offer(kPackage, sig);

  Updater u = updater();
  // Without development mode even a loopback address must be https. The hit count shows that the
  // address is judged before any request is sent.
  u.development = false;
  auto found = kiv_desktop_lib::update_check(pending_, u);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Updates are fetched only over https, not from " + u.manifest_url);
  EXPECT_EQ(server_.hits("/latest.json"), 0);

  // Plain http to another host is refused before any connection.
  u = updater();
  // Development mode is on again here, so this shows that its exception covers loopback only.
  // Names under .invalid never resolve, so an attempt to connect would give a different error from
  // the one expected.
  u.manifest_url = "http://updates.example.invalid/latest.json";
  found = kiv_desktop_lib::update_check(pending_, u);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Updates are fetched only over https, not from " + u.manifest_url);

  // A package named by plain http to another host: refused, nothing replaced.
  server_.put("/latest.json",
              manifest("1.2.0", nullptr, "http://updates.example.invalid/orvane", sig));
  // The manifest itself comes from loopback and is accepted, so the refusal shows that the package
  // address is checked separately.
  auto done = kiv_desktop_lib::update_install(pending_, updater());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Updates are fetched only over https, not from http://updates.example.invalid/orvane");
  expect_untouched();
}

TEST_F(UpdateTest, RedirectsOnlyToHttps) {
  std::string sig = sign(*keys_dir_, *key_a_, kPackage, false);
  offer(kPackage, sig);
  // Even on loopback in development mode a redirect must lead to https.
  server_.put("/latest.json", manifest("1.2.0", nullptr, server_.url() + "/moved", sig));
  server_.redirect("/moved", server_.url() + "/orvane-1.2.0");
  // The first package address is allowed, but it redirects to plain http. The zero hits on the
  // real package show that the redirect was not followed, and the error is reported as a failure
  // to reach the server.
  auto done = kiv_desktop_lib::update_install(pending_, updater());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Could not reach the update server: ")) << done.error();
  EXPECT_EQ(server_.hits("/orvane-1.2.0"), 0);
  expect_untouched();
}

TEST_F(UpdateTest, TimeLimitEndsASlowServer) {
  offer(kPackage, sign(*keys_dir_, *key_a_, kPackage, false));
  // The server waits two seconds and the limit below is one, so the check must give up before an
  // answer comes.
  server_.set_delay_ms(2000);
  Updater u = updater();
  u.limits.manifest_seconds = 1;
  auto found = kiv_desktop_lib::update_check(pending_, u);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("Could not reach the update server: Operation timed out"))
      << found.error();
}

TEST_F(UpdateTest, SizeCaps) {
  offer(kPackage, sign(*keys_dir_, *key_a_, kPackage, false));
  Updater u = updater();
  // A manifest made by manifest() is well over 64 bytes, with its date, address and signature, so
  // the cap is sure to be hit.
  u.limits.manifest_bytes = 64;
  auto found = kiv_desktop_lib::update_check(pending_, u);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The update manifest is larger than 64 bytes");

  u = updater();
  // kPackage is 33 bytes long, so 16 is too small for it, while the manifest keeps its default cap
  // and passes.
  u.limits.package_bytes = 16;
  auto done = kiv_desktop_lib::update_install(pending_, u);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "The update package is larger than 16 bytes");
  expect_untouched();

  // Pins the built-in limits: 1u << 20 is 1048576 bytes for a manifest, and 256u << 20 is
  // 268435456 bytes for a package.
  Updater defaults;
  EXPECT_EQ(defaults.limits.manifest_bytes, 1u << 20);
  EXPECT_EQ(defaults.limits.package_bytes, 256u << 20);
}

// Makes a folder unwritable for this process for one scope: without write
// permission for an ordinary user, immutable for root (where the file system
// allows it).
class Unwritable {
 public:
  // Root is not held back by permission bits, so for root the immutable flag is set instead. Mode
  // 0555 keeps reading and entering allowed, so the folder can still be listed and compared while
  // the guard is active. Callers must ask ok() before relying on the guard.
  explicit Unwritable(const std::string& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      fs::permissions(dir, fs::perms(0555));
      ok_ = true;
      return;
    }
    // The descriptor stays open for the destructor, which clears the flag through it.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      // Setting the flag fails on file systems without it, or when root lacks the capability for
      // it. ok_ then stays false, and the test is skipped rather than run against a writable
      // folder.
      ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  // Must run before the temporary folder is cleaned up, since entries of an immutable or read-only
  // folder can't be removed. As a local of the test body, the guard goes before the fixture's
  // dir_.
  ~Unwritable() {
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms(0755));
    } else if (fd_ >= 0) {
      int flags = 0;
      // Reads the flags afresh and clears only the immutable bit, and only if the constructor set
      // it, so the folder's other flags are kept.
      if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd_);
    }
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(UpdateTest, UnwritableFolderFailsBeforeDownloading) {
  offer(kPackage, sign(*keys_dir_, *key_a_, kPackage, false));
  // Set up after offer(), so only the install meets the unwritable folder.
  Unwritable guard(app_dir());
  if (!guard.ok()) GTEST_SKIP() << "cannot make a folder unwritable here";
  auto done = kiv_desktop_lib::update_install(pending_, updater());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Orvane can't update itself: its folder " + app_dir() +
                              " is not writable. It was probably installed by the system's "
                              "package manager; update it there.");
  // The folder is tested before the transfer, so nobody waits for a download that could not be put
  // in place.
  EXPECT_EQ(server_.hits("/orvane-1.2.0"), 0);
  expect_untouched();
}

TEST(UpdateAddress, ChannelAndDevelopmentOverride) {
  EXPECT_EQ(kiv_desktop_lib::channel_address("https://u.example/", false),
            "https://u.example/orvane/updates/latest-linux.json");
  EXPECT_EQ(kiv_desktop_lib::channel_address("https://u.example", true),
            "https://u.example/orvane/updates/latest-linux-test.json");

  struct Case {
    std::optional<std::string> db;
    std::optional<std::string> over;
    bool test;
    std::string expected;  // "" for the build's own channel address
  };
  // The override address counts only together with a non-empty ORVANE_DB; otherwise the build's
  // own address for the channel is used. When the override does count, it wins on both channels.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "http://127.0.0.1:9/m.json", false, ""},
           {"", "http://127.0.0.1:9/m.json", true, ""},
           {"/tmp/dev.db", "http://127.0.0.1:9/m.json", false, "http://127.0.0.1:9/m.json"},
           {"/tmp/dev.db", "http://127.0.0.1:9/m.json", true, "http://127.0.0.1:9/m.json"},
           {"/tmp/dev.db", "", true, ""},
       }) {
    EnvGuard db("ORVANE_DB", c.db);
    EnvGuard over("ORVANE_UPDATE_URL", c.over);
    auto u = kiv_desktop_lib::updater_for(c.test);
    ASSERT_TRUE(u);
    if (c.expected.empty()) {
      EXPECT_TRUE(u->manifest_url.ends_with(c.test ? "/orvane/updates/latest-linux-test.json"
                                                   : "/orvane/updates/latest-linux.json"))
          << u->manifest_url;
      EXPECT_TRUE(u->manifest_url.starts_with("https://")) << u->manifest_url;
    } else {
      EXPECT_EQ(u->manifest_url, c.expected);
    }
    // Development mode depends on ORVANE_DB alone, whether or not an override address is given.
    EXPECT_EQ(u->development, c.db && !c.db->empty());
  }

  EnvGuard db("ORVANE_DB", "/tmp/dev.db");
  EnvGuard over("ORVANE_UPDATE_URL", "not a url");
  // An override that can't be read as an address is an error; it does not quietly fall back to the
  // channel's own address.
  auto u = kiv_desktop_lib::updater_for(false);
  ASSERT_FALSE(u);
  EXPECT_FALSE(u.error().top().empty());
}

TEST(UpdateAddress, TargetIsTheAppImageOnlyWhenRunningFromIt) {
  TempDir dir;
  write_file(dir.file("Orvane.AppImage"), "x");
  const std::string self = fs::canonical("/proc/self/exe").string();
  // The folder of the running test program stands in for an AppImage's mount, so setting APPDIR to
  // it makes this process look as if it ran from the image.
  const std::string mount = fs::path(self).parent_path().string();
  struct Case {
    const char* name;
    std::optional<std::string> appimage, appdir;
    std::string target;
  };
  // APPIMAGE alone proves nothing, since a program started from another AppImage inherits it. The
  // running file must lie inside APPDIR. The third case cuts the last letter off the folder, so
  // /x/tests becomes /x/test: a prefix as text, but not a parent folder, and so no match.
  const std::vector<Case> cases = {
      {"running inside the AppImage's mount", dir.file("Orvane.AppImage"), mount,
       fs::canonical(dir.file("Orvane.AppImage")).string()},
      {"inherited from another AppImage application", dir.file("Orvane.AppImage"), dir.path().string(), self},
      {"a mount whose name only begins like ours", dir.file("Orvane.AppImage"), mount.substr(0, mount.size() - 1),
       self},
      {"no mount named", dir.file("Orvane.AppImage"), std::nullopt, self},
      {"no AppImage", std::nullopt, mount, self},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard appimage("APPIMAGE", c.appimage);
    EnvGuard appdir("APPDIR", c.appdir);
    auto u = kiv_desktop_lib::updater_for(false);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->target, c.target);
  }
}

// The restart runs the new file with this process's own arguments: a child
// of the test restarts "into" /bin/echo, which prints them.
TEST(UpdateRestart, RunsThePathWithTheSameArguments) {
  // The kernel gives the arguments here with a NUL after each one, the last included, so the find
  // in the loop below always has a NUL to stop at.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::string expected;
  // Starts at 1 because the first argument is the program's own name. echo prints the rest with
  // one space between them and a newline at the end.
  for (size_t i = 1; i < args.size(); ++i) expected += (i > 1 ? " " : "") + args[i];
  expected += "\n";

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child's standard output becomes the pipe before the restart, and the new program inherits
  // it. If the restart returns, the child leaves at once with 99, so it can't go on running the
  // tests of its parent.
  if (pid == 0) {
    kiv_test::die_with_parent(parent, SIGKILL);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    (void)kiv_desktop_lib::restart_executable("/bin/echo");
    ::_exit(99);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which comes only when no write end is open any more. That is why the
  // parent closes its own copy first; with it open, this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Zero is the exit status of echo. A status of 99 would mean that the restart came back instead
  // of running it.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, expected);

  // A start that fails returns an error to the caller and leaves the process running, so this can
  // be tried in the test process itself.
  auto missing = kiv_desktop_lib::restart_executable("/nonexistent/orvane");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().top(), "starting /nonexistent/orvane: No such file or directory");
}

// Names the variables that make a run of this suite the child of
// RestartAfterInstallLeavesOutHidden.
constexpr const char* kChildManifest = "KIV_TEST_RESTART_MANIFEST";
constexpr const char* kChildKey = "KIV_TEST_RESTART_KEY";
constexpr const char* kChildTarget = "KIV_TEST_RESTART_TARGET";
// Limits the child to the one test that does the install. Without it the child would run the whole
// suite, including the test that starts it.
constexpr const char* kChildFilter = "--gtest_filter=UpdateRestart.ChildInstallsAndRestarts";

// The restart after "Install and restart" leaves out "--hidden": an app
// started hidden at login comes back with its window. This suite is run
// again with "--hidden" among its arguments; that child installs a package
// that writes down the arguments it is started with.
TEST_F(UpdateTest, RestartAfterInstallLeavesOutHidden) {
  // Writes each argument on its own line to the file named in the environment. The variable is set
  // for the child and has to last through its restart to reach this script.
  const std::string package = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$KIV_TEST_RESTARTED_WITH\"\n";
  offer(package, sign(*keys_dir_, *key_a_, package, false));
  const std::string written = dir_.file("restarted-with");
  // Passes "--hidden" twice, in two places, so dropping only the first one would be noticed. The
  // server of this fixture answers the child while this call waits for it.
  auto child = kiv_test::run_program(
      fs::canonical("/proc/self/exe").string(),
      {kChildFilter, "--hidden", "--profile", "work", "--hidden"}, "",
      {{kChildManifest, server_.url() + "/latest.json"},
       {kChildKey, key_a_->public_text},
       {kChildTarget, target()},
       {"KIV_TEST_RESTARTED_WITH", written}});
  // The child process turns into the installed script, so zero is the script's status; had the
  // install or restart failed, the child's own test would have failed instead. A skipped child
  // would also give zero, which is why the files are checked next.
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_EQ(read_file(target()), package);
  // The filter argument is expected too: the restart passes on what the process was started with,
  // although gtest takes its own flags out of the argv it is given.
  EXPECT_EQ(read_file(written), std::string(kChildFilter) + "\n--profile\nwork\n");
}

// The child of RestartAfterInstallLeavesOutHidden: installs and restarts
// for real, so it never returns when all goes well.
TEST(UpdateRestart, ChildInstallsAndRestarts) {
  const char* manifest = std::getenv(kChildManifest);
  // In an ordinary run of the suite the variables are not set, and this test must not try to
  // install anything.
  if (!manifest) GTEST_SKIP() << "runs only as the child of UpdateTest.RestartAfterInstallLeavesOutHidden";
  Updater u;
  u.manifest_url = manifest;
  u.development = true;
  u.public_key = std::getenv(kChildKey);
  u.current_version = "1.0.0";
  u.target = std::getenv(kChildTarget);
  // The real restart, unlike the recording one of the fixture. Everything else comes from the
  // environment, because the server, the key and the target belong to the parent process.
  u.restart = kiv_desktop_lib::restart_executable;
  PendingUpdate pending;
  auto done = kiv_desktop_lib::update_install(pending, u);
  // Reached only when update_install returns. Both outcomes are failures here, and the child's
  // exit status tells the parent.
  FAIL() << (done ? std::string("the restart returned") : done.error());
}

TEST(UpdateVersions, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Number parts compare as numbers, so 1.2.0 comes before 1.10.0 and beta.2 before beta.11. A
  // pre-release comes before its release, a number before a word at the same place, and a shorter
  // list before the longer one that extends it.
  for (Case c : {Case{"1.2.0", "1.10.0", -1}, Case{"2.0.0", "1.99.99", 1},
                 Case{"1.0.0", "1.0.0", 0}, Case{"v1.0.0", "1.0.0+7", 0},
                 Case{"1.0.0-alpha", "1.0.0", -1}, Case{"1.0.0-alpha", "1.0.0-alpha.1", -1},
                 Case{"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, Case{"1.0.0-beta.2", "1.0.0-beta.11", -1},
                 Case{"1.0.0-rc.1", "1.0.0-beta.11", 1}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto got = kiv_desktop_lib::compare_versions(c.a, c.b);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.order);
    // Swapping the two must flip the sign, which also covers the opposite order of each pair
    // without listing it.
    EXPECT_EQ(*kiv_desktop_lib::compare_versions(c.b, c.a), -c.order);
  }
  // A version needs exactly three numbers, and a dash must be followed by something. Anything else
  // is an error rather than being ordered somehow.
  for (const char* bad : {"", "1.2", "1.2.3.4", "1.x.0", "1.2.3-", "1..3"}) {
    EXPECT_FALSE(kiv_desktop_lib::compare_versions(bad, "1.0.0")) << bad;
  }
}

TEST_F(UpdateTest, PublicKeyForms) {
  std::string sig = sign(*keys_dir_, *key_a_, kPackage, false);
  std::string line = lines(key_a_->public_text)[1];
  // The same key in three forms: the whole .pub text, its key line alone, and the whole text
  // encoded once more in base64. All must verify the same signature.
  for (const std::string& key : {key_a_->public_text, line, b64(key_a_->public_text)}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(kiv_desktop_lib::verify_minisign(key, sig, kPackage));
  }
  // The key line alone has 56 characters, so a length over 100 shows that the third form really
  // wraps the comment line as well.
  EXPECT_EQ(b64(key_a_->public_text).size() > 100, true);
  auto bad = kiv_desktop_lib::verify_minisign("nonsense", sig, kPackage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().top(), "The update key of this build can't be read; nothing was installed");
}

TEST_F(UpdateTest, BuildWithoutKeyLeavesUpdatesToItsPackage) {
  offer(kPackage, sign(*keys_dir_, *key_a_, kPackage, false));
  for (std::string key : {"", "nonsense"}) {
    SCOPED_TRACE(key);
    // A release found while the key was there is forgotten.
    ASSERT_TRUE(kiv_desktop_lib::update_check(pending_, updater()));
    // Counted after the check that has a key, so finding the same number later proves that neither
    // the answer nor the install below asked the server.
    int hits = server_.hits("/latest.json");
    Updater u = updater();
    u.public_key = key;
    EXPECT_FALSE(kiv_desktop_lib::installs_updates(u));
    auto answer = kiv_desktop_lib::update_check_answer(pending_, u);
    ASSERT_TRUE(answer) << answer.error();
    // The answer has no version, only the mark that the package looks after updates. It is a
    // success and not an error, so a caller has to look for "package" first.
    EXPECT_EQ(*answer, (Json{{"package", true}}));
    {
      std::lock_guard lock(pending_.mutex);
      EXPECT_FALSE(pending_.release);
    }
    auto done = kiv_desktop_lib::update_install(pending_, u);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "This build installs updates through its package; nothing was installed");
    EXPECT_EQ(server_.hits("/latest.json"), hits);
    EXPECT_EQ(server_.hits("/orvane-1.2.0"), 0);
    expect_untouched();
  }
  // With the key the same manifest is offered.
  EXPECT_TRUE(kiv_desktop_lib::installs_updates(updater()));
  auto answer = kiv_desktop_lib::update_check_answer(pending_, updater());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["version"], "1.2.0");
}

TEST_F(UpdateTest, CommandsThroughTheDispatcher) {
  kiv_desktop_lib::States states;
  auto pending = std::make_shared<PendingUpdate>();
  // The dispatcher's commands and this test share the same object, so the test can see what a
  // command remembered.
  states.manage(pending);
  kiv_desktop_lib::Dispatcher dispatcher(states, 1);

  // Sent before the environment is set up: the argument is refused for its type, so no update
  // address is needed yet.
  auto bad = dispatcher.call("update_check", Json{{"test", "yes"}});
  EXPECT_EQ(bad, kiv_desktop_lib::Answer::error(
                     "invalid args `test` for command `update_check`: invalid type: string "
                     "\"yes\", expected a boolean"));

  // ORVANE_DB turns on development mode, without which the loopback address would be ignored. The
  // last two make target() the file to update; without a matching APPDIR the update would aim at
  // the running test program itself.
  EnvGuard db("ORVANE_DB", dir_.file("dev.db"));
  EnvGuard over("ORVANE_UPDATE_URL", server_.url() + "/latest.json");
  EnvGuard appimage("APPIMAGE", target());
  EnvGuard appdir("APPDIR", fs::canonical("/proc/self/exe").parent_path().string());
  offer(kPackage, sign(*keys_dir_, *key_a_, kPackage, false));

  // A build made without an update key (the default) leaves its updates to
  // its package: no check reaches the server, no install is offered.
  auto built = kiv_desktop_lib::updater_for(false);
  ASSERT_TRUE(built);
  // What follows depends on how the build was made. Without a usable key both commands must answer
  // without a request, and the rest of the test does not apply.
  if (!kiv_desktop_lib::installs_updates(*built)) {
    for (Json args : {Json::object(), Json{{"test", true}}}) {
      EXPECT_EQ(dispatcher.call("update_check", args),
                kiv_desktop_lib::Answer::json(Json{{"package", true}}));
    }
    EXPECT_EQ(dispatcher.call("update_install", Json::object()),
              kiv_desktop_lib::Answer::error(
                  "This build installs updates through its package; nothing was installed"));
    EXPECT_EQ(server_.hits("/latest.json"), 0);
    expect_untouched();
    return;
  }

  EXPECT_EQ(dispatcher.call("update_check", Json::object()),
            kiv_desktop_lib::Answer::json(Json{{"version", "1.2.0"}, {"notes", "Faster lists"}}));
  EXPECT_EQ(dispatcher.call("update_check", Json{{"test", true}}),
            kiv_desktop_lib::Answer::json(Json{{"version", "1.2.0"}, {"notes", "Faster lists"}}));
  {
    std::lock_guard lock(pending->mutex);
    EXPECT_TRUE(pending->release);
  }

  // This build's key is not the test key: the install is refused unless the
  // build was made with it.
  std::vector<std::string> restarts;
  // The function holds a reference to the local `restarts`, so it is taken out again right after
  // the call, before any check can leave the test.
  kiv_desktop_lib::set_restart([&](const std::string& p) -> kiv_core::Status {
    restarts.push_back(p);
    return {};
  });
  // A null for `test` is accepted like a missing argument and means the normal channel, which is
  // the one the package is signed for.
  auto answer = dispatcher.call("update_install", Json{{"test", nullptr}});
  kiv_desktop_lib::set_restart(nullptr);
  if (answer.ok()) {
    EXPECT_EQ(read_file(target()), kPackage);
    // The target is found through APPIMAGE and resolved to its canonical path, so the restart gets
    // that form rather than target() as written.
    EXPECT_EQ(restarts, std::vector<std::string>{fs::canonical(target()).string()});
  } else {
    EXPECT_TRUE(answer.body == "This build has no usable key to check updates with; nothing was installed" ||
                answer.body == "The update was signed with another key; nothing was installed")
        << answer.body;
    expect_untouched();
  }

  // 0.0.1 stands for a version older than the build's own. The check then answers null, and the
  // install is refused although an earlier check had found 1.2.0.
  server_.put("/latest.json", manifest("0.0.1", nullptr, server_.url() + "/p", "sig"));
  EXPECT_EQ(dispatcher.call("update_check", Json::object()), kiv_desktop_lib::Answer::null());
  EXPECT_EQ(dispatcher.call("update_install", Json::object()),
            kiv_desktop_lib::Answer::error("This is already the latest version"));
}

}  // namespace
