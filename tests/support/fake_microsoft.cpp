/*
 * Serves a sign-in and a paged task API from memory over local HTTP, and plays the browser that
 * carries a sign-in from one side to the other. The constructor loads the lists, then starts the
 * server thread; from then on the request handlers, the switches and the read-outs share their
 * state under one mutex. An authorize request stores a grant under a fresh code, the token request
 * looks that grant up and uses it, and the fixed token it hands out opens the Graph reads. Those
 * reads end in one paging routine that slices the values and builds the next link. The browser
 * runs on its own thread, and its results are read after joining it.
 */
#include "tests/support/fake_microsoft.hpp"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kiv_test {

using kiv_core::Json;

namespace {

// base64url without padding, written here again so that the fake does not
// trust the code it checks.
std::string base64url(const unsigned char* p, size_t n) {
  // The last group may be short: one leftover byte gives two characters, two give three. A 32-byte
  // hash is ten full groups and two bytes, so 40 + 3 = 43 characters, the length the PKCE checks
  // below expect.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = p[i] << 16;
    if (i + 1 < n) v |= p[i + 1] << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (i + 1 < n) out += a[(v >> 6) & 63];
    if (i + 2 < n) out += a[v & 63];
  }
  return out;
}

// Checks length and alphabet only, so an empty or missing parameter fails for any nonzero length.
// The cast matters because isalnum is undefined for negative char values.
bool is_b64url(const std::string& s, size_t len) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

void json_answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(kiv_core::compact(body), "application/json");
}

Json graph_error(const std::string& code, const std::string& message) {
  return Json{{"error", Json{{"code", code}, {"message", message}}}};
}

// Strips every leading UTF-8 byte order mark, not just one, so the text begins with the JSON
// itself. A file that can't be opened reads as empty text.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

}  // namespace

FakeMicrosoft::FakeMicrosoft(const std::filesystem::path& export_folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(export_folder)) {
    std::string name = e.path().filename().string();
    // "list_" and ".json" make ten characters, so the name needs at least one more between them:
    // "list_.json" is passed over.
    if (name.rfind("list_", 0) == 0 && name.size() > 10 && name.substr(name.size() - 5) == ".json")
      files.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting keeps the list order and the generated ids the
  // same on each run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    Json file = Json::parse(read_all(f));
    Json list = file.contains("list") ? file["list"] : Json::object();
    // The number counts all lists loaded so far, with or without their own id: a third file
    // lacking an id becomes "list-3" even if the first two had theirs.
    if (!list.contains("id")) list["id"] = "list-" + std::to_string(lists_.size() + 1);
    std::vector<Json> tasks;
    if (file.contains("tasks") && file["tasks"].is_array())
      tasks.assign(file["tasks"].begin(), file["tasks"].end());
    // Has to come before the move below, which empties list. If two files carry the same id, both
    // stay in lists_ but the later file's tasks replace the earlier ones.
    tasks_[list["id"].get<std::string>()] = std::move(tasks);
    lists_.push_back(std::move(list));
  }

  const std::string authority = "/consumers/oauth2/v2.0";
  // The handlers capture this and run on the server's threads, which is why the class can't be
  // copied and why each handler locks mu_. Lists and tasks were filled without the lock because no
  // server thread exists yet.
  server_.Get(authority + "/authorize",
              [this](const httplib::Request& q, httplib::Response& r) { authorize(q, r); });
  server_.Post(authority + "/token",
               [this](const httplib::Request& q, httplib::Response& r) { token(q, r); });
  server_.Get(R"(/v1\.0/.*)", [this](const httplib::Request& q, httplib::Response& r) { graph(q, r); });
  // The system picks a free port, so several fakes can run side by side. Binding here rather than
  // in the thread means port_ is known, and never changes, once the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake Microsoft could not bind");
  // listen_after_bind blocks until stop(), hence the thread. The wait after it keeps the
  // constructor from returning before the server is running.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes the listening call return so that the join can finish. Both must happen before the
// members go, since handlers use them and destroying a joinable thread ends the process.
FakeMicrosoft::~FakeMicrosoft() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// Takes no lock, so page() can call it while graph() holds mu_.
std::string FakeMicrosoft::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

kiv_core::mstodo_online::Microsoft FakeMicrosoft::microsoft() {
  kiv_core::mstodo_online::Microsoft ms;
  ms.authority = base() + "/consumers/oauth2/v2.0";
  ms.client_id = kClientId;
  ms.graph = base() + "/v1.0";
  // Captures this, so the returned settings must not be used after this object is gone.
  ms.pause = [this](std::chrono::seconds s) {
    std::lock_guard lock(mu_);
    pauses_.push_back(s);
  };
  return ms;
}

void FakeMicrosoft::set_authorize(Authorize a) {
  std::lock_guard lock(mu_);
  authorize_ = a;
}
void FakeMicrosoft::set_token_answer(TokenAnswer t) {
  std::lock_guard lock(mu_);
  token_answer_ = t;
}
void FakeMicrosoft::set_page_size(size_t n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}
void FakeMicrosoft::set_next_link_base(std::string base) {
  std::lock_guard lock(mu_);
  next_link_base_ = std::move(base);
}
void FakeMicrosoft::set_next_link(NextLink how, std::string needle) {
  std::lock_guard lock(mu_);
  next_link_ = how;
  next_link_needle_ = std::move(needle);
}
void FakeMicrosoft::add_fault(std::string needle, int status, int times,
                              std::optional<std::string> retry_after) {
  std::lock_guard lock(mu_);
  // Faults are tried in the order added and the first one with times left wins. Adding 429 twice
  // and then 500 once for the same needle answers 429, 429, 500, and then normally.
  faults_.push_back({std::move(needle), status, times, std::move(retry_after)});
}
void FakeMicrosoft::refuse_expand(std::string list_id) {
  std::lock_guard lock(mu_);
  refuse_expand_.push_back(std::move(list_id));
}
void FakeMicrosoft::set_tasks(const std::string& list_id, std::vector<Json> tasks) {
  std::lock_guard lock(mu_);
  // Changes only the task map. An id that was never loaded becomes readable through its tasks
  // address but doesn't show up in the list of lists.
  tasks_[list_id] = std::move(tasks);
}
std::vector<FakeMicrosoft::Seen> FakeMicrosoft::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}
std::vector<std::chrono::seconds> FakeMicrosoft::pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}
std::vector<std::string> FakeMicrosoft::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}
size_t FakeMicrosoft::open_codes() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(grants_.begin(), grants_.end(), [](const auto& g) { return !g.second.used; }));
}

// The caller must already hold mu_; the mutex isn't recursive, so locking here would deadlock the
// handlers.
void FakeMicrosoft::problem(std::string what) { problems_.push_back(std::move(what)); }

// ---------------------------------------------------------------------------
// Sign-in

void FakeMicrosoft::authorize(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  seen_.push_back({req.method, req.target, req.get_header_value("Authorization")});
  auto get = [&](const char* k) { return req.has_param(k) ? req.get_param_value(k) : std::string(); };
  // problems_ grows across requests, so this request is judged by whether the count rose. All
  // checks run before the answer, and one bad request can record several problems.
  const size_t before = problems_.size();
  if (get("client_id") != kClientId) problem("client_id");
  if (get("response_type") != "code") problem("response_type");
  if (get("response_mode") != "query") problem("response_mode");
  const std::string redirect = get("redirect_uri");
  if (!std::regex_match(redirect, std::regex(R"(http://localhost:[0-9]+)"))) problem("redirect_uri");
  if (get("scope") != "Tasks.Read") problem("scope");
  const std::string state = get("state");
  // 22 characters is the unpadded base64url length of 16 bytes: five full groups give 20, the
  // leftover byte two more.
  if (!is_b64url(state, 22)) problem("state");
  const std::string challenge = get("code_challenge");
  if (!is_b64url(challenge, 43)) problem("code_challenge");
  if (get("code_challenge_method") != "S256") problem("code_challenge_method");
  if (get("prompt") != "select_account") problem("prompt");
  if (problems_.size() != before) {
    res.status = 400;
    res.set_content("bad authorization request", "text/plain");
    return;
  }
  // Leaves before a code is made, so a silent sign-in adds nothing to open_codes().
  if (authorize_ == Authorize::silent) {
    res.set_content("<p>Signing in...</p>", "text/html");
    return;
  }
  const std::string code = "M.C-code-" + std::to_string(next_code_++);
  std::string query;
  switch (authorize_) {
    case Authorize::grant:
      // The challenge and redirect address are kept with the code so that the token request can be
      // held to the same values.
      grants_[code] = {challenge, redirect, false};
      query = "code=" + code + "&state=" + state;
      break;
    case Authorize::deny:
      query = "error=access_denied&error_description=The+user+has+denied+access%2E&state=" + state;
      break;
    case Authorize::deny_bare: query = "error=access_denied&state=" + state; break;
    case Authorize::code_and_error:
      grants_[code] = {challenge, redirect, false};
      query = "code=" + code + "&error=server_error&state=" + state;
      break;
    case Authorize::wrong_state:
      grants_[code] = {challenge, redirect, false};
      // "forged" replaces the first six characters, so the state keeps its 22 characters and only
      // a comparison of the value can tell it apart. The length check above guarantees substr(6)
      // is in range.
      query = "code=" + code + "&state=forged" + state.substr(6);
      break;
    case Authorize::no_state:
      grants_[code] = {challenge, redirect, false};
      query = "code=" + code;
      break;
    case Authorize::silent: break;
  }
  res.status = 302;
  res.set_header("Location", redirect + "/?" + query);
}

void FakeMicrosoft::token(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  seen_.push_back({req.method, req.target, req.get_header_value("Authorization")});
  // Records the problem and answers in one step. It returns void, so each check below can leave
  // the handler with "return refuse(...)".
  auto refuse = [&](const std::string& why) {
    problem("token: " + why);
    json_answer(res, 400, Json{{"error", "invalid_grant"}, {"error_description", why}});
  };
  // Only the start is compared, so a charset after the media type is accepted.
  if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
    return refuse("not a form");
  // The fields, in the order they were sent.
  std::vector<std::string> names;
  // The map alone would hide a repeated field, as the later value overwrites the earlier. The
  // names list keeps both, so the exact comparison below refuses repeated, extra, missing or
  // reordered fields.
  std::map<std::string, std::string> form;
  std::istringstream body(req.body);
  for (std::string piece; std::getline(body, piece, '&');) {
    auto eq = piece.find('=');
    std::string name = piece.substr(0, eq);
    names.push_back(name);
    // A piece without "=" counts as a name with an empty value. The true argument also turns "+"
    // into a space, as form encoding requires.
    form[name] = eq == std::string::npos ? "" : httplib::detail::decode_url(piece.substr(eq + 1), true);
  }
  if (names != std::vector<std::string>{"client_id", "grant_type", "code", "redirect_uri",
                                        "code_verifier", "scope"})
    return refuse("fields out of order");
  if (form["client_id"] != kClientId) return refuse("client_id");
  if (form["grant_type"] != "authorization_code") return refuse("grant_type");
  if (form["scope"] != "Tasks.Read") return refuse("scope");
  auto it = grants_.find(form["code"]);
  if (it == grants_.end()) return refuse("unknown code");
  if (it->second.used) return refuse("code already used");
  // Marked before the redirect and verifier checks, so a failed attempt uses up the code too, and
  // a retry with corrected fields gets "code already used".
  it->second.used = true;
  if (form["redirect_uri"] != it->second.redirect) return refuse("redirect_uri");
  const std::string& verifier = form["code_verifier"];
  if (!is_b64url(verifier, 43)) return refuse("code_verifier");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  // PKCE S256: the hash is taken over the verifier's characters as sent, not over decoded bytes,
  // and its base64url form must equal the challenge given at authorize.
  if (base64url(digest, sizeof digest) != it->second.challenge) return refuse("PKCE");

  // Only a valid exchange gets here, so the refusals below add nothing to problems(), and the code
  // stays used whichever answer is set.
  switch (token_answer_) {
    case TokenAnswer::ok:
      json_answer(res, 200,
                  Json{{"token_type", "Bearer"}, {"scope", "Tasks.Read"}, {"expires_in", 3600},
                       {"access_token", kToken}});
      break;
    case TokenAnswer::no_token: json_answer(res, 200, Json{{"token_type", "Bearer"}}); break;
    case TokenAnswer::refuse:
      json_answer(res, 400,
                  Json{{"error", "invalid_grant"}, {"error_description", "AADSTS70000: The code has expired."}});
      break;
    case TokenAnswer::refuse_bare:
      res.status = 400;
      res.set_content("Bad Request", "text/plain");
      break;
  }
}

// ---------------------------------------------------------------------------
// Graph

void FakeMicrosoft::graph(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  seen_.push_back({req.method, req.target, req.get_header_value("Authorization")});
  for (auto& f : faults_) {
    // Runs before the token check, so a fault also hits requests with a bad token. An empty needle
    // matches every target.
    if (f.times > 0 && req.target.find(f.needle) != std::string::npos) {
      --f.times;
      if (f.retry_after) res.set_header("Retry-After", *f.retry_after);
      if (f.status == 429 || f.status >= 500)
        json_answer(res, f.status, graph_error("TooManyRequests", "Please slow down."));
      else
        res.status = f.status;  // no body at all
      return;
    }
  }
  if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
    json_answer(res, 401, graph_error("InvalidAuthenticationToken", "Access token is invalid."));
    return;
  }
  const bool expand = req.has_param("$expand");
  if (expand && req.get_param_value("$expand") != "checklistItems") {
    json_answer(res, 400, graph_error("BadRequest", "Unknown expansion."));
    return;
  }
  std::smatch m;
  // m keeps iterators into this string, so it must be a named variable that outlives the matches,
  // not a temporary.
  const std::string path = req.path;
  if (path == "/v1.0/me/todo/lists") {
    if (expand) return json_answer(res, 400, graph_error("BadRequest", "Unknown expansion."));
    return page(req, res, path, lists_, false);
  }
  // [^/]* stays within one path segment, so an address ending in checklistItems can't match the
  // tasks pattern.
  static const std::regex kTasks(R"(/v1\.0/me/todo/lists/([^/]*)/tasks)");
  static const std::regex kItems(R"(/v1\.0/me/todo/lists/([^/]*)/tasks/([^/]*)/checklistItems)");
  if (std::regex_match(path, m, kTasks)) {
    auto it = tasks_.find(m[1]);
    if (it == tasks_.end())
      return json_answer(res, 404, graph_error("ErrorItemNotFound", "The list was not found."));
    if (expand && std::find(refuse_expand_.begin(), refuse_expand_.end(), m[1]) != refuse_expand_.end())
      return json_answer(res, 400, graph_error("BadRequest", "Expansion is not supported here."));
    // A copy, because a plain read drops the checklist items from its answer while the stored
    // tasks must keep them for expanded and per-task reads.
    std::vector<Json> tasks = it->second;
    if (!expand)
      for (auto& t : tasks)
        if (t.is_object()) t.erase("checklistItems");
    return page(req, res, path, tasks, expand);
  }
  if (std::regex_match(path, m, kItems)) {
    auto it = tasks_.find(m[1]);
    if (it != tasks_.end()) {
      for (const auto& t : it->second) {
        if (t.is_object() && t.value("id", "") == m[2].str()) {
          std::vector<Json> items;
          // A task without a checklist answers 200 with an empty page; 404 is kept for an unknown
          // task or list.
          if (t.contains("checklistItems") && t["checklistItems"].is_array())
            items.assign(t["checklistItems"].begin(), t["checklistItems"].end());
          return page(req, res, path, items, false);
        }
      }
    }
    return json_answer(res, 404, graph_error("ErrorItemNotFound", "The task was not found."));
  }
  json_answer(res, 404, graph_error("UnknownPath", "No such resource."));
}

void FakeMicrosoft::page(const httplib::Request& req, httplib::Response& res, const std::string& path,
                         const std::vector<Json>& values, bool expand) {
  size_t skip = req.has_param("$skip") ? std::stoul(req.get_param_value("$skip")) : 0;
  Json body = Json::object();
  body["@odata.context"] = base() + "/v1.0/$metadata#collection";
  Json value = Json::array();
  // With five values and a page size of 2, skip 0 sends items 0 and 1, skip 2 sends 2 and 3, and
  // skip 4 sends the last. A skip past the end gives an empty page.
  for (size_t i = skip; i < values.size() && i < skip + page_size_; ++i) value.push_back(values[i]);
  body["value"] = value;
  const std::string next_base = next_link_base_.empty() ? base() : next_link_base_;
  auto page_at = [&](size_t at) {
    // The first page is named without "$skip", so a link back to it has the form of the first
    // request rather than "$skip=0".
    if (at == 0) return next_base + path + (expand ? "?$expand=checklistItems" : "");
    return next_base + path + "?" + (expand ? "$expand=checklistItems&" : "") + "$skip=" + std::to_string(at);
  };
  std::optional<std::string> next;
  // Strictly less, so a full last page gets no link: with four values and a page size of 2, skip 2
  // gives 2 + 2 = 4 and the chain ends.
  if (skip + page_size_ < values.size()) next = page_at(skip + page_size_);
  // An empty needle is found in every target, so by default next_link_ applies to all pages.
  const bool misled = req.target.find(next_link_needle_) != std::string::npos;
  switch (misled ? next_link_ : NextLink::onward) {
    case NextLink::onward: break;
    case NextLink::itself: next = next_base + req.target; break;
    case NextLink::to_first:
      // The first page still links onward, so the loop starts only when there is a second page:
      // skip 0, 2, 0, 2 with a page size of 2.
      if (skip > 0) next = page_at(0);
      break;
    case NextLink::to_second:
      // With a page size of 2 this starts at skip 4, which links back to skip 2. The loop never
      // returns to the first page, so it takes at least three pages to appear.
      if (skip >= 2 * page_size_) next = page_at(page_size_);
      break;
  }
  if (next) body["@odata.nextLink"] = *next;
  json_answer(res, 200, body);
}

// ---------------------------------------------------------------------------
// Browser

FakeBrowser::~FakeBrowser() {
  // The thread writes to visit_ through this, so it has to end before the members are destroyed.
  if (thread_.joinable()) thread_.join();
}

kiv_core::mstodo_online::BrowserOpener FakeBrowser::opener() {
  // Returns as soon as the thread is started, leaving the caller free to answer the redirect. The
  // opener must not outlive the browser, and a second opening needs finish() first, because
  // assigning over a joinable thread ends the process.
  return [this](const std::string& url) {
    visit_.authorize_url = url;
    thread_ = std::thread([this, url] {
      // http://127.0.0.1:PORT/path?query
      static const std::regex kUrl(R"(http://([^/:]+):([0-9]+)(/[^?]*)?(\?.*)?)");
      std::smatch m;
      if (!std::regex_match(url, m, kUrl)) return;
      httplib::Client ms(m[1].str(), std::stoi(m[2].str()));
      ms.set_url_encode(false);
      auto auth = ms.Get(m[3].str() + m[4].str());
      // A refused or silent sign-in isn't a redirect, so the visit stops here with redirect empty
      // and listener_status 0.
      if (!auth || auth->status != 302) return;
      const std::string location = auth->get_header_value("Location");
      visit_.redirect = location;
      std::smatch l;
      if (!std::regex_match(location, l, kUrl)) return;
      // The redirect names localhost; the listener is on the IPv4 loopback.
      httplib::Client listener("127.0.0.1", std::stoi(l[2].str()));
      listener.set_url_encode(false);  // a browser sends the address as given
      listener.set_read_timeout(10, 0);
      if (probe_) {
        auto probe = listener.Get("/favicon.ico");
        // -1 means the probe was sent but got no answer; 0 means no probe was sent.
        visit_.probe_status = probe ? probe->status : -1;
      }
      std::string path = l[3].str().empty() ? "/" : l[3].str();
      auto page = listener.Get(path + l[4].str());
      if (!page) return;
      visit_.listener_status = page->status;
      visit_.listener_body = page->body;
    });
  };
}

FakeBrowser::Visit FakeBrowser::finish() {
  // The thread fills visit_ without a lock, so joining is what makes the read below sound. Later
  // calls find nothing to join and return the same visit.
  if (thread_.joinable()) thread_.join();
  return visit_;
}

}  // namespace kiv_test
