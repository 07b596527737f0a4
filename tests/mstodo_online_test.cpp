// Microsoft sign-in and Graph reads against a fake Microsoft on loopback.
#include "core/mstodo/mstodo_online.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "core/mstodo/import_mstodo.hpp"
#include "core/sync/sealing.hpp"
#include "tests/support/fake_microsoft.hpp"
#include "tests/support/support.hpp"

namespace {

using kiv_core::Json;
using kiv_test::FakeBrowser;
using kiv_test::FakeMicrosoft;
namespace online = kiv_core::mstodo_online;

const std::filesystem::path kExport = std::filesystem::path(KIV_SOURCE_DIR) / "tests/fixtures/mstodo_export";

// Both pages are compared byte for byte with what the listener sends, so a change of wording there
// has to be made here too.
constexpr std::string_view kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>Orvane</title>"
    "<body style=\"font:18px system-ui;margin:15vh auto;max-width:30em;text-align:center\">"
    "<h2>Signed in</h2><p>You can close this tab and go back to Orvane.</p>";
constexpr std::string_view kFailurePage = "<!doctype html><p>Sign-in was not completed. Go back to Orvane.";

// ---------------------------------------------------------------------------
// Small pieces

TEST(MsTodoOnline, EncodesEveryByteButTheUnreservedOnes) {
  // The redirect address travels inside a query, so its colons and slashes must be escaped as
  // well.
  EXPECT_EQ(online::enc("http://localhost:5173"), "http%3A%2F%2Flocalhost%3A5173");
  EXPECT_EQ(online::enc("Tasks.Read"), "Tasks.Read");
  // A space becomes %20 and a plus %2B. A bare plus would be read back as a space.
  EXPECT_EQ(online::enc("a-b_c~d e+f"), "a-b_c~d%20e%2Bf");
  // Encoding works on UTF-8 bytes, so one accented letter gives two escapes.
  EXPECT_EQ(online::enc("é"), "%C3%A9");
}

TEST(MsTodoOnline, ReadsQueryParameters) {
  struct Case {
    std::string query, name;
    // No value means the parameter is absent, which differs from a parameter present with an empty
    // value.
    std::optional<std::string> want;
  };
  // Values are decoded but names are compared as sent, so "c%6Fde" is not "code". The first match
  // wins, and a name without "=" is passed over. Broken escapes such as "%zz" or a final "%" stay
  // as they are, and a byte that is not valid UTF-8 turns into the replacement character U+FFFD.
  const std::vector<Case> cases = {
      {"code=abc&state=xyz", "state", "xyz"},
      {"code=abc&state=xyz", "error", std::nullopt},
      {"code=a%2Bb+c", "code", "a+b c"},
      {"e=%zz%4%", "e", "%zz%4%"},
      {"e=100%", "e", "100%"},
      {"e=%4a%4A", "e", "JJ"},
      {"e=%FF", "e", "\xEF\xBF\xBD"},
      {"c%6Fde=1&code=2", "code", "2"},
      {"code&code=3", "code", "3"},
      {"code=1&code=2", "code", "1"},
      {"code=", "code", ""},
      {"", "code", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(online::param(c.query, c.name), c.want) << c.query;
}

TEST(MsTodoOnline, WritesBase64UrlWithoutPadding) {
  EXPECT_EQ(online::b64url(""), "");
  EXPECT_EQ(online::b64url("f"), "Zg");
  EXPECT_EQ(online::b64url("fo"), "Zm8");
  EXPECT_EQ(online::b64url("foo"), "Zm9v");
  EXPECT_EQ(online::b64url("foobar"), "Zm9vYmFy");
  // The bits of FB FF split into 62, 63 and, after padding with two zero bits, 60. These are "-",
  // "_" and "8", so both characters that differ from the standard alphabet appear.
  EXPECT_EQ(online::b64url("\xFB\xFF"), "-_8");
  // The standard alphabet but "-" and "_" for "+" and "/", without padding.
  std::string all;
  // Bytes run from 255 down to 0, so the high values that yield "-" and "_" come in early
  // prefixes.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  // Prefixes of 0 to 256 bytes cover each remainder by three, and so each amount of padding, many
  // times over.
  for (size_t n = 0; n <= all.size(); ++n) {
    std::string standard = kiv_core::sync::base64_encode(all.substr(0, n));
    while (standard.ends_with('=')) standard.pop_back();
    std::replace(standard.begin(), standard.end(), '+', '-');
    std::replace(standard.begin(), standard.end(), '/', '_');
    EXPECT_EQ(online::b64url(all.substr(0, n)), standard) << n;
  }
  auto bytes = online::random(32);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
  // 32 bytes are 256 bits, which need 43 characters of six bits each.
  EXPECT_EQ(online::b64url(*bytes).size(), 43u);
  EXPECT_NE(*bytes, *online::random(32));
}

// A plus sign is accepted. A minus sign, a fraction, an HTTP date or a number too large to hold
// gives no value, and the reader then falls back on its own waits.
TEST(MsTodoOnline, ReadsRetryAfterAsWholeSeconds) {
  EXPECT_EQ(online::retry_after_seconds("120"), 120u);
  EXPECT_EQ(online::retry_after_seconds("+7"), 7u);
  EXPECT_EQ(online::retry_after_seconds("0"), 0u);
  EXPECT_EQ(online::retry_after_seconds(""), std::nullopt);
  EXPECT_EQ(online::retry_after_seconds("-3"), std::nullopt);
  EXPECT_EQ(online::retry_after_seconds("1.5"), std::nullopt);
  EXPECT_EQ(online::retry_after_seconds("Wed, 21 Oct 2026 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(online::retry_after_seconds("99999999999999999999999"), std::nullopt);
}

// An origin is the scheme, host and port in one normal form, so that two addresses can be compared
// as text. Case is folded and the default port is written out. User info, a scheme other than http
// or https, a port above 65535 or a relative address gives no origin.
TEST(MsTodoOnline, OriginsOfAddresses) {
  EXPECT_EQ(online::origin_of("https://graph.microsoft.com/v1.0/me"), "https://graph.microsoft.com:443");
  EXPECT_EQ(online::origin_of("HTTPS://Graph.Microsoft.com:443/x?y"), "https://graph.microsoft.com:443");
  EXPECT_EQ(online::origin_of("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(online::origin_of("http://[::1]:99/a"), "http://[::1]:99");
  EXPECT_EQ(online::origin_of("https://user@graph.microsoft.com/"), std::nullopt);
  EXPECT_EQ(online::origin_of("file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(online::origin_of("https://graph.microsoft.com:99999/"), std::nullopt);
  EXPECT_EQ(online::origin_of("/v1.0/me"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Sign-in

TEST(MsTodoSignIn, GetsATokenThroughTheBrowserAndTheListener) {
  FakeMicrosoft ms(kExport);
  FakeBrowser browser;
  // sign_in calls the opener itself and returns once the redirect has arrived and the code has
  // been exchanged. finish() then hands over what the browser saw.
  auto token = online::sign_in(browser.opener(), ms.microsoft());
  auto visit = browser.finish();
  ASSERT_TRUE(token) << token.error().full();
  EXPECT_EQ(*token, FakeMicrosoft::kToken);
  EXPECT_TRUE(ms.problems().empty()) << ms.problems().front();
  EXPECT_EQ(ms.open_codes(), 0u);  // the code was exchanged, once
  EXPECT_EQ(visit.listener_status, 200);
  EXPECT_EQ(visit.listener_body, kSuccessPage);
  EXPECT_EQ(kSuccessPage.size(), 210u);
  EXPECT_EQ(kFailurePage.size(), 63u);
  // The whole address must match, so an added, missing or reordered parameter fails. The state's
  // 22 characters hold 16 random bytes and the challenge's 43 hold a 32-byte SHA-256 digest. The
  // port is left open because the listener's port is not known beforehand.
  EXPECT_TRUE(std::regex_match(
      visit.authorize_url,
      std::regex(ms.base() + "/consumers/oauth2/v2\\.0/authorize\\?client_id=" + FakeMicrosoft::kClientId +
                 "&response_type=code&response_mode=query&redirect_uri=http%3A%2F%2Flocalhost%3A[0-9]+"
                 "&scope=Tasks\\.Read&state=[A-Za-z0-9_-]{22}&code_challenge=[A-Za-z0-9_-]{43}"
                 "&code_challenge_method=S256&prompt=select_account")))
      << visit.authorize_url;
}

// Signs in once, then replays the same code by hand. The fake must refuse it and record the reuse
// as its one problem.
TEST(MsTodoSignIn, TheCodeWorksOnceAndOnlyWithItsVerifier) {
  FakeMicrosoft ms(kExport);
  FakeBrowser browser;
  ASSERT_TRUE(online::sign_in(browser.opener(), ms.microsoft()));
  auto visit = browser.finish();
  std::smatch m;
  // Group 1 is the redirect address without its final slash and group 2 the code. Both go into the
  // replay.
  ASSERT_TRUE(std::regex_match(visit.redirect, m, std::regex(R"((http://localhost:[0-9]+)/\?code=([^&]+)&state=.*)")));
  // The fake's port is the text after the last colon of its base address.
  httplib::Client c("127.0.0.1", std::stoi(ms.base().substr(ms.base().rfind(':') + 1)));
  // The verifier is made up, but 43 characters is the shortest length PKCE allows, so its form is
  // valid.
  auto replay = c.Post("/consumers/oauth2/v2.0/token",
                       "client_id=" + std::string(FakeMicrosoft::kClientId) +
                           "&grant_type=authorization_code&code=" + m[2].str() +
                           "&redirect_uri=" + online::enc(m[1].str()) + "&code_verifier=" + std::string(43, 'A') +
                           "&scope=Tasks.Read",
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 400);
  EXPECT_EQ(ms.problems(), std::vector<std::string>{"token: code already used"});
}

TEST(MsTodoSignIn, AnswersStrayRequestsWithNotFoundAndGoesOnWaiting) {
  FakeMicrosoft ms(kExport);
  FakeBrowser browser;
  // The browser first asks the listener for something other than the redirect. That request must
  // not end the wait or use up the sign-in.
  browser.probe_first();
  auto token = online::sign_in(browser.opener(), ms.microsoft());
  auto visit = browser.finish();
  ASSERT_TRUE(token) << token.error().full();
  EXPECT_EQ(visit.probe_status, 404);
  EXPECT_EQ(visit.listener_body, kSuccessPage);
}

TEST(MsTodoSignIn, FailedRedirectsShowTheFailurePageAndSayWhy) {
  struct Case {
    FakeMicrosoft::Authorize authorize;
    std::string error;
  };
  // Without a description the bare error code is shown. An error counts even when a code comes
  // with it, and a missing state is treated like a wrong one.
  const std::vector<Case> cases = {
      {FakeMicrosoft::Authorize::deny, "Microsoft sign-in did not complete: The user has denied access."},
      {FakeMicrosoft::Authorize::deny_bare, "Microsoft sign-in did not complete: access_denied"},
      {FakeMicrosoft::Authorize::code_and_error, "Microsoft sign-in did not complete: server_error"},
      // A forged or stale answer never sees "Signed in".
      {FakeMicrosoft::Authorize::wrong_state, "Sign-in answer did not match. Try again."},
      {FakeMicrosoft::Authorize::no_state, "Sign-in answer did not match. Try again."},
  };
  for (const auto& c : cases) {
    FakeMicrosoft ms(kExport);
    ms.set_authorize(c.authorize);
    FakeBrowser browser;
    auto token = online::sign_in(browser.opener(), ms.microsoft());
    auto visit = browser.finish();
    ASSERT_FALSE(token) << c.error;
    EXPECT_EQ(token.error().full(), c.error);
    // The failure page is sent with status 200, so only its text tells the browser's user that
    // sign-in failed.
    EXPECT_EQ(visit.listener_status, 200) << c.error;
    EXPECT_EQ(visit.listener_body, kFailurePage) << c.error;
    // The code is exchanged by POST, so the absence of one shows that a rejected redirect stops
    // before the token endpoint.
    for (const auto& seen : ms.seen()) EXPECT_NE(seen.method, "POST") << "no code exchange: " << c.error;
  }
}

TEST(MsTodoSignIn, TokenEndpointFailures) {
  struct Case {
    FakeMicrosoft::TokenAnswer answer;
    std::string error;
  };
  // A refusal passes on Microsoft's description, or "unknown error" when there is none. An answer
  // without a token is an error of its own.
  const std::vector<Case> cases = {
      {FakeMicrosoft::TokenAnswer::no_token, "Microsoft sent no access token"},
      {FakeMicrosoft::TokenAnswer::refuse, "Microsoft refused the sign-in: AADSTS70000: The code has expired."},
      {FakeMicrosoft::TokenAnswer::refuse_bare, "Microsoft refused the sign-in: unknown error"},
  };
  for (const auto& c : cases) {
    FakeMicrosoft ms(kExport);
    ms.set_token_answer(c.answer);
    FakeBrowser browser;
    auto token = online::sign_in(browser.opener(), ms.microsoft());
    browser.finish();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().full(), c.error);
  }
}

// A browser that skips Microsoft and brings the listener `query` (with
// "{state}" replaced by the state of the authorization address).
online::BrowserOpener redirect_with(std::string query, std::thread& thread, std::string& page) {
  // The query is copied because the opener outlives this call. The thread and page are references,
  // so the test must keep both alive and join the thread before it reads the page.
  return [query, &thread, &page](const std::string& url) {
    std::smatch m;
    // Takes the listener's port and the state out of the encoded authorization address.
    static const std::regex kParts(R"(.*redirect_uri=http%3A%2F%2Flocalhost%3A([0-9]+).*&state=([^&]+).*)");
    if (!std::regex_match(url, m, kParts)) return;
    // The state goes in as replacement text, where "$" would be special. Its alphabet of letters,
    // digits, "-" and "_" has none.
    std::string q = std::regex_replace(query, std::regex("\\{state\\}"), m[2].str());
    int port = std::stoi(m[1].str());
    // The request runs on its own thread, so the opener returns to sign_in without waiting for the
    // listener's answer.
    thread = std::thread([q, port, &page] {
      httplib::Client c("127.0.0.1", port);
      // Sends the query exactly as written. Otherwise the client could escape the "%" signs again,
      // and the test would no longer show how the listener decodes them.
      c.set_url_encode(false);
      if (auto r = c.Get("/?" + q)) page = r->body;
    });
  };
}

TEST(MsTodoSignIn, DecodesTheErrorDescription) {
  FakeMicrosoft ms(kExport);
  std::thread thread;
  std::string page;
  // The description mixes a lower-case escape for the colon, plus signs for spaces and a final "%"
  // that begins no escape and so must survive.
  auto token = online::sign_in(
      redirect_with("error=x&error_description=AADSTS65004%3a+User+declined+100%&state={state}", thread, page),
      ms.microsoft());
  thread.join();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().full(), "Microsoft sign-in did not complete: AADSTS65004: User declined 100%");
  EXPECT_EQ(page, kFailurePage);
}

TEST(MsTodoSignIn, UnreachableTokenEndpoint) {
  FakeMicrosoft ms(kExport);
  auto settings = ms.microsoft();
  settings.authority = "http://127.0.0.1:1/consumers/oauth2/v2.0";  // nothing listens there
  std::thread thread;
  std::string page;
  // The redirect carries the right state, so it is accepted and the failure comes from the token
  // request.
  auto token = online::sign_in(redirect_with("code=M.C-1&state={state}", thread, page), settings);
  thread.join();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().top().starts_with("Could not reach Microsoft: ")) << token.error().top();
  // The page depends on the redirect alone. It says "Signed in" even though the exchange that
  // follows fails.
  EXPECT_EQ(page, kSuccessPage);
}

TEST(MsTodoSignIn, TimesOutWithoutARedirect) {
  FakeMicrosoft ms(kExport);
  // The fake's authorize page sends no redirect, so the shortened wait of 300 ms has to run out.
  ms.set_authorize(FakeMicrosoft::Authorize::silent);
  auto settings = ms.microsoft();
  settings.sign_in_wait = std::chrono::milliseconds(300);
  FakeBrowser browser;
  auto token = online::sign_in(browser.opener(), settings);
  browser.finish();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().full(), "Sign-in timed out. Try again.");
}

// ---------------------------------------------------------------------------
// Graph reads

std::vector<std::string> graph_targets(const FakeMicrosoft& ms) {
  // Keeps the Graph requests in the order they came and drops the sign-in ones.
  std::vector<std::string> out;
  for (const auto& s : ms.seen())
    if (s.target.starts_with("/v1.0/")) out.push_back(s.target);
  return out;
}

// Checks that an online fetch equals the export of the same account, read from disk. The importer
// can then treat both sources alike.
TEST(MsTodoGraph, FetchesEveryListPageByPageInTheExportsShape) {
  FakeMicrosoft ms(kExport);
  std::vector<std::string> progress;
  auto lists = online::fetch(FakeMicrosoft::kToken, [&](const std::string& t) { progress.push_back(t); },
                             ms.microsoft());
  ASSERT_TRUE(lists) << lists.error().full();
  auto exported = kiv_core::import_mstodo::read_export(kExport);
  ASSERT_TRUE(exported);
  EXPECT_EQ(*lists, *exported);
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "Reading list 1 of 6: Tasks", "Reading list 2 of 6: Work",
                          "Reading list 3 of 6: Waiting for", "Reading list 4 of 6: Flagged email",
                          "Reading list 5 of 6: Projects", "Reading list 6 of 6: Groceries"}));
  auto targets = graph_targets(ms);
  // Six lists in pages of two; Work's four tasks in two pages.
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(),
                          [](const std::string& t) { return t.starts_with("/v1.0/me/todo/lists?") || t == "/v1.0/me/todo/lists"; }),
            3);
  // The second page of Work's tasks must still ask for the checklist items. Without $expand there,
  // tasks after the first two would come without them.
  EXPECT_NE(std::find(targets.begin(), targets.end(),
                      "/v1.0/me/todo/lists/AAMkList-work/tasks?$expand=checklistItems&$skip=2"),
            targets.end());
  for (const auto& s : ms.seen()) EXPECT_EQ(s.authorization, std::string("Bearer ") + FakeMicrosoft::kToken);
  EXPECT_TRUE(ms.pauses().empty());
}

// When a list refuses $expand, its tasks are read plainly and the checklist of each task is
// fetched by a request of its own. The result must be the same as with expansion. Passing no
// progress function is allowed.
TEST(MsTodoGraph, ReadsChecklistItemsOneTaskAtATimeWhenExpansionFails) {
  FakeMicrosoft ms(kExport);
  ms.refuse_expand("AAMkList-work");
  auto lists = online::fetch(FakeMicrosoft::kToken, nullptr, ms.microsoft());
  ASSERT_TRUE(lists) << lists.error().full();
  EXPECT_EQ(*lists, *kiv_core::import_mstodo::read_export(kExport));
  auto targets = graph_targets(ms);
  // All four tasks of Work, from both of its pages, need their own request.
  for (const char* id : {"AAMk-w1", "AAMk-w2", "AAMk-r1", "AAMk-r2"})
    EXPECT_NE(std::find(targets.begin(), targets.end(),
                        std::string("/v1.0/me/todo/lists/AAMkList-work/tasks/") + id + "/checklistItems"),
              targets.end())
        << id;
}

// A missing name becomes "Untitled", but a name that is present and empty stays empty. Such a list
// gets no progress line, though it keeps its number: the lines go from 1 of 3 to 3 of 3.
TEST(MsTodoGraph, NamesListsWithoutANameUntitledAndReportsNoEmptyName) {
  kiv_test::TempDir dir;
  kiv_test::write_file(dir.path() / "list_a.json", R"({"list":{"id":"L1"},"tasks":[]})");
  kiv_test::write_file(dir.path() / "list_b.json", R"({"list":{"id":"L2","displayName":""},"tasks":[]})");
  kiv_test::write_file(dir.path() / "list_c.json", R"({"list":{"id":"L3","displayName":"Home"},"tasks":[]})");
  FakeMicrosoft ms(dir.path());
  std::vector<std::string> progress;
  auto lists = online::fetch(FakeMicrosoft::kToken, [&](const std::string& t) { progress.push_back(t); },
                             ms.microsoft());
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ((*lists)[0].name, "Untitled");
  EXPECT_EQ((*lists)[1].name, "");
  EXPECT_EQ(progress, (std::vector<std::string>{"Reading list 1 of 3: Untitled", "Reading list 3 of 3: Home"}));
}

TEST(MsTodoGraph, WaitsAsMicrosoftAsksAndTriesAgain) {
  struct Case {
    std::optional<std::string> retry_after;
    int times;
    std::vector<int64_t> pauses;
  };
  // Microsoft's own number is used up to a limit of 60, so 120 becomes 60. Without a usable number
  // the wait grows by five seconds per refusal: 5, 10, 15.
  const std::vector<Case> cases = {
      {"0", 2, {0, 0}},
      {"120", 1, {60}},
      {"+7", 1, {7}},
      {std::nullopt, 3, {5, 10, 15}},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 2, {5, 10}},
      {"-3", 1, {5}},
  };
  for (const auto& c : cases) {
    FakeMicrosoft ms(kExport);
    // The fault answers the given number of requests and then clears, so the read must recover and
    // still bring all six lists.
    ms.add_fault("/v1.0/me/todo/lists", 429, c.times, c.retry_after);
    auto values = online::get_all(FakeMicrosoft::kToken, ms.base() + "/v1.0/me/todo/lists", ms.microsoft());
    ASSERT_TRUE(values) << values.error().full();
    EXPECT_EQ(values->size(), 6u);
    // The waits go through the pause function in the settings, which lets the fake record them.
    std::vector<int64_t> paused;
    for (auto s : ms.pauses()) paused.push_back(s.count());
    EXPECT_EQ(paused, c.pauses) << c.retry_after.value_or("(none)");
  }
}

TEST(MsTodoGraph, GivesUpAfterTheSixthRefusal) {
  FakeMicrosoft ms(kExport);
  // A 500 is retried like a 429. One hundred faults outnumber the attempts of both reads, so
  // neither gets through.
  ms.add_fault("/tasks", 500, 100);
  auto lists = online::fetch(FakeMicrosoft::kToken, nullptr, ms.microsoft());
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().full(), "Microsoft kept asking to wait; try again later");
  std::vector<int64_t> paused;
  for (auto s : ms.pauses()) paused.push_back(s.count());
  // The expanded read gives up, then the plain read of the same list.
  EXPECT_EQ(paused, (std::vector<int64_t>{5, 10, 15, 20, 25, 30, 5, 10, 15, 20, 25, 30}));
}

TEST(MsTodoGraph, OtherErrorStatusesEndAtOnce) {
  FakeMicrosoft ms(kExport);
  // A wrong token is not worth a retry: one request, then the message from Microsoft's error body.
  auto wrong = online::get_all("not-the-token", ms.base() + "/v1.0/me/todo/lists", ms.microsoft());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().full(), "Microsoft answered 401: Access token is invalid.");
  EXPECT_EQ(graph_targets(ms).size(), 1u);

  ms.add_fault("/v1.0/me/todo/lists/nowhere", 404, 1);
  auto missing = online::get_all(FakeMicrosoft::kToken, ms.base() + "/v1.0/me/todo/lists/nowhere/tasks",
                                 ms.microsoft());
  ASSERT_FALSE(missing);
  // An error body without a message leaves nothing after the colon.
  EXPECT_EQ(missing.error().full(), "Microsoft answered 404: ");
  EXPECT_TRUE(ms.pauses().empty());
}

// A refused connection is an error at once. Waiting is kept for answers in which Microsoft turns
// the request away.
TEST(MsTodoGraph, UnreachableGraphIsNotRetried) {
  FakeMicrosoft ms(kExport);
  auto settings = ms.microsoft();
  settings.graph = "http://127.0.0.1:1/v1.0";
  auto lists = online::fetch(FakeMicrosoft::kToken, nullptr, settings);
  ASSERT_FALSE(lists);
  EXPECT_TRUE(lists.error().top().starts_with("Could not reach Microsoft: ")) << lists.error().top();
  EXPECT_TRUE(ms.pauses().empty());
}

// The fakes share a host and differ only by port, which is enough to make another origin. The
// whole read fails instead of returning the first page as if it were complete.
TEST(MsTodoGraph, FollowsNextPagesOnlyOnGraphsOwnOrigin) {
  FakeMicrosoft ms(kExport);
  FakeMicrosoft elsewhere(kExport);
  ms.set_next_link_base(elsewhere.base());
  auto values = online::get_all(FakeMicrosoft::kToken, ms.base() + "/v1.0/me/todo/lists", ms.microsoft());
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().full(),
            "Microsoft Graph sent a next page outside " + ms.base() + "; stopped reading");
  EXPECT_TRUE(elsewhere.seen().empty());  // the token never went there
}

TEST(MsTodoGraph, ANextLinkToAPageAlreadyReadEndsTheReadAtOnce) {
  using NextLink = FakeMicrosoft::NextLink;
  const std::string lists = "/v1.0/me/todo/lists";  // six lists in pages of two
  struct Case {
    NextLink how;
    std::vector<std::string> read;
  };
  // The addresses read are checked against every earlier page, not just the last one. In the third
  // case page three links back to page two, which is noticed before page two is requested again.
  const std::vector<Case> cases = {
      {NextLink::itself, {lists}},
      {NextLink::to_first, {lists, lists + "?$skip=2"}},
      {NextLink::to_second, {lists, lists + "?$skip=2", lists + "?$skip=4"}},
  };
  for (const auto& c : cases) {
    FakeMicrosoft ms(kExport);
    ms.set_next_link(c.how);
    auto values = online::get_all(FakeMicrosoft::kToken, ms.base() + lists, ms.microsoft());
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().full(), "Microsoft To Do sent a page it had already sent");
    EXPECT_EQ(graph_targets(ms), c.read);
  }
}

TEST(MsTodoGraph, ARepeatingTaskPageEndsTheFetchAfterTheSlowerReadMeetsItToo) {
  const std::string tasks = "/v1.0/me/todo/lists/AAMkList-tasks/tasks";
  FakeMicrosoft ms(kExport);
  // The lists themselves page normally. Both ways of reading tasks have "/tasks" in their address,
  // so the slower read cannot get round the repetition.
  ms.set_next_link(FakeMicrosoft::NextLink::itself, "/tasks");
  auto lists = online::fetch(FakeMicrosoft::kToken, nullptr, ms.microsoft());
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().full(), "Microsoft To Do sent a page it had already sent");
  // The first list's expanded read, then its plain read; no task's checklist read follows.
  EXPECT_EQ(graph_targets(ms),
            (std::vector<std::string>{"/v1.0/me/todo/lists", "/v1.0/me/todo/lists?$skip=2",
                                      "/v1.0/me/todo/lists?$skip=4", tasks + "?$expand=checklistItems",
                                      tasks}));

  // Only the expanded read repeating: the slower read brings everything.
  FakeMicrosoft expand_only(kExport);
  // Just the addresses containing "$expand" repeat now, so the plain read can finish.
  expand_only.set_next_link(FakeMicrosoft::NextLink::itself, "$expand");
  auto slower = online::fetch(FakeMicrosoft::kToken, nullptr, expand_only.microsoft());
  ASSERT_TRUE(slower) << slower.error().full();
  EXPECT_EQ(*slower, *kiv_core::import_mstodo::read_export(kExport));
}

// A tiny Graph with hand-made pages.
class HandMadeGraph {
 public:
  // Binding comes first, so the port is known before the thread starts. The loop then waits until
  // the server runs, so a test cannot send a request or stop it too early.
  HandMadeGraph() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return. The join must follow, since destroying a thread that
  // is still joinable ends the program.
  ~HandMadeGraph() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Adds one fixed answer for a path. The server is already running by then, so tests add their
  // pages before the first request.
  void page(const std::string& path, int status, const std::string& body) {
    // Status and body are captured by value, since the handler runs after this call has returned.
    server_.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // Sets just the Graph address and a pause that does not sleep, which is enough for get_all but
  // not for a sign-in.
  kiv_core::mstodo_online::Microsoft microsoft() const {
    kiv_core::mstodo_online::Microsoft ms;
    ms.graph = base() + "/v1.0";
    ms.pause = [](std::chrono::seconds) {};
    return ms;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(MsTodoGraph, PagesWithoutValuesAddNothingButAreFollowed) {
  HandMadeGraph g;
  // The first page has no "value" at all, and the second has one that is not an array. Both still
  // lead on to the next page.
  g.page("/v1.0/a", 200, R"({"@odata.nextLink":")" + g.base() + R"(/v1.0/b"})");
  g.page("/v1.0/b", 200, R"({"value":5,"@odata.nextLink":")" + g.base() + R"(/v1.0/c"})");
  g.page("/v1.0/c", 200, R"({"value":[1,{"id":"x"}]})");
  auto values = online::get_all("t", g.base() + "/v1.0/a", g.microsoft());
  ASSERT_TRUE(values) << values.error().full();
  // Elements are passed on as they came, so the bare number 1 is kept beside the object.
  EXPECT_EQ(Json(*values), Json::parse(R"([1,{"id":"x"}])"));
}

TEST(MsTodoGraph, BadBodiesAndTheTokenStaysOutOfErrors) {
  HandMadeGraph g;
  const std::string token = "EwB-secret-token-123";
  g.page("/v1.0/bad", 200, "not json");
  // The error message repeats the token, as a server might when it quotes the request's header.
  g.page("/v1.0/echo", 403, R"({"error":{"message":"Bearer )" + token + R"( is not allowed"}})");
  auto bad = online::get_all(token, g.base() + "/v1.0/bad", g.microsoft());
  ASSERT_FALSE(bad);
  // A body that is not JSON gives the parser's own error, with nothing added.
  EXPECT_EQ(bad.error().full(), kiv_core::parse_json("not json").error().full());
  auto echo = online::get_all(token, g.base() + "/v1.0/echo", g.microsoft());
  ASSERT_FALSE(echo);
  // The token is masked inside the message, so the rest of Microsoft's explanation can still be
  // shown.
  EXPECT_EQ(echo.error().full(), "Microsoft answered 403: Bearer [hidden] is not allowed");
}

}  // namespace
