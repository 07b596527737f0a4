/*
 * Takes a command by name with JSON arguments, runs its wrapper and delivers one answer.
 * Dispatcher::handle looks the name up, packs the arguments into a Call and runs it at once or on
 * the worker pool, as the table row says. The wrapper reads its arguments through the Call, whose
 * readers return a worded error for a missing or wrong value. The Responder travels with the call
 * and answers even if the command is dropped.
 */
#include "desktop/dispatch.hpp"

// Must stand before the Asio includes: it makes Asio use the standard library in place of Boost.
#define ASIO_STANDALONE 1
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <exception>
#include <future>
#include <map>

#include "desktop/commands/commands.hpp"

namespace kiv_desktop_lib {

using kiv_core::Json;

namespace {

// Known names are this long; anything else is not looked up.
constexpr size_t kShortestName = 4;
constexpr size_t kLongestName = 20;

std::string ticked(std::string_view key) { return "`" + std::string(key) + "`"; }

}  // namespace

// ---------------------------------------------------------------------------
// Responder

Responder::~Responder() {
  if (fn_) {
    // An exception that left a destructor would end the program, so a failing callback is
    // swallowed here.
    try {
      fn_(Answer::error("the command ended without an answer"));
    } catch (...) {
    }
  }
}

void Responder::answer(Answer a) {
  // The callback is taken out before it is called, so a second answer, or the destructor after a
  // callback that throws, finds nothing left to call.
  Fn fn = std::exchange(fn_, nullptr);
  if (fn) fn(std::move(a));
}

// ---------------------------------------------------------------------------
// Argument reading

namespace {
// Command arguments quote a wrong string as JSON text.
std::string type_reason(const Json& v, std::string_view expected) {
  return kiv_core::invalid_type(v, expected, kiv_core::Quoting::json);
}
std::string value_reason(const Json& v, std::string_view expected) {
  return kiv_core::invalid_value(v, expected, kiv_core::Quoting::json);
}
// An integer at or above 0 (parsed JSON keeps those unsigned, built JSON
// may hold them signed); none for anything else.
std::optional<uint64_t> non_negative(const Json& v) {
  // Unsigned values are tested first, because one above INT64_MAX would turn negative when read as
  // int64_t and be refused below.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}
}  // namespace

// The pointer leads into args_ and is good only while this Call lives. Arguments that are not an
// object make every key look missing, whereas a key holding null is found, which is why the
// optional readers test for both.
const Json* Call::member(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Call::missing(std::string_view key) const {
  // For key "id" of command "task" the whole text is: invalid args `id` for command `task`:
  // command task missing required key id.
  return invalid(key, "command " + name_ + " missing required key " + std::string(key));
}

std::string Call::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args " + ticked(key) + " for command " + ticked(name_) + ": " +
         std::string(reason);
}

std::string Call::not_managed(std::string_view short_name) const {
  return "state not managed for field " + ticked(short_name) + " on command " + ticked(name_) +
         ": the state object was never registered";
}

Outcome<std::string> Call::text(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(invalid(key, type_reason(*v, "a string")));
  return v->get<std::string>();
}

Outcome<std::optional<std::string>> Call::opt_text(std::string_view key) const {
  const Json* v = member(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid(key, type_reason(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

Outcome<std::vector<std::string>> Call::texts(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(invalid(key, type_reason(*v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_string()) return std::unexpected(invalid(key, type_reason(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Outcome<bool> Call::boolean(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(invalid(key, type_reason(*v, "a boolean")));
  return v->get<bool>();
}

Outcome<std::optional<bool>> Call::opt_boolean(std::string_view key) const {
  const Json* v = member(key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(invalid(key, type_reason(*v, "a boolean")));
  return std::optional<bool>(v->get<bool>());
}

Outcome<int64_t> Call::int64(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::unexpected(missing(key));
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    // 9223372036854775807 still fits; one more is refused here, where the cast would make it
    // negative.
    if (n > static_cast<uint64_t>(INT64_MAX))
      return std::unexpected(invalid(key, value_reason(*v, "i64")));
    return static_cast<int64_t>(n);
  }
  return std::unexpected(invalid(key, type_reason(*v, "i64")));
}

Outcome<uint32_t> Call::uint32(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_number_integer()) return std::unexpected(invalid(key, type_reason(*v, "u32")));
  // A fraction such as 1.5 has already failed as a wrong type; -1 and 4294967296 are integers, so
  // they fail here as wrong values.
  auto n = non_negative(*v);
  if (!n || *n > UINT32_MAX) return std::unexpected(invalid(key, value_reason(*v, "u32")));
  return static_cast<uint32_t>(*n);
}

Outcome<std::string> Call::bytes(std::string_view key) const {
  const Json* v = member(key);
  // The raw body stands in only when the key is absent; a key that is present wins, even if its
  // value turns out to be wrong.
  if (!v && body_) return *body_;
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(invalid(key, type_reason(*v, "a sequence")));
  std::string out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_number_integer()) return std::unexpected(invalid(key, type_reason(e, "u8")));
    auto n = non_negative(e);
    if (!n || *n > 255) return std::unexpected(invalid(key, value_reason(e, "u8")));
    // The array [72, 105] becomes the two bytes "Hi". The string may hold zero bytes, so its
    // length counts and not a terminator.
    out.push_back(static_cast<char>(*n));
  }
  return out;
}

Outcome<Json> Call::object(std::string_view key) const {
  const Json* v = member(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_object()) return std::unexpected(invalid(key, type_reason(*v, "a map")));
  std::map<std::string, const Json*> sorted;
  // Going through the map puts the keys in byte order, whatever order they came in: b, a comes out
  // as a, b. Nested objects are copied as they are.
  for (auto it = v->begin(); it != v->end(); ++it) sorted[it.key()] = &it.value();
  Json out = Json::object();
  for (const auto& [name, value] : sorted) out[name] = *value;
  return out;
}

// ---------------------------------------------------------------------------
// Dispatcher

struct Dispatcher::Pool {
  explicit Pool(size_t workers) : pool(workers) {}
  asio::thread_pool pool;
};

// Both ways of running a command pass through here, so an exception becomes an error answer and
// does not escape into handle's caller or a pool thread.
Answer run_guarded(const CommandDef& def, const Call& call) {
  try {
    return def.run(call);
  } catch (const std::exception& e) {
    return Answer::error("command " + std::string(def.name) + " failed: " + e.what());
  } catch (...) {
    return Answer::error("command " + std::string(def.name) + " failed: unknown error");
  }
}

Dispatcher::Dispatcher(const States& states, size_t workers)
    : Dispatcher(states, command_table(), workers) {}

// Zero workers are raised to one, since a queued command needs a thread to run it.
Dispatcher::Dispatcher(const States& states, std::span<const CommandDef> table, size_t workers)
    : states_(states), pool_(std::make_unique<Pool>(workers == 0 ? 1 : workers)) {
  // Pointers to the rows are kept, not copies, so the table must outlive the dispatcher.
  for (const CommandDef& def : table) by_name_.emplace(def.name, &def);
}

// Waits for the queued commands while states_, which they point to, still exists.
Dispatcher::~Dispatcher() { pool_->pool.join(); }

bool Dispatcher::handle(std::string_view name, Json args, Responder&& respond,
                        std::optional<std::string> body) {
  // Both refusals come before respond is moved from, so on false the caller still holds it and can
  // answer.
  if (name.size() < kShortestName || name.size() > kLongestName) return false;
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return false;
  const CommandDef& def = *it->second;
  if (def.runs == Runs::now) {
    Responder r = std::move(respond);
    r.answer(run_guarded(def, Call(std::string(name), std::move(args), &states_, std::move(body))));
    return true;
  }
  // The task owns the call and its responder; if the pool drops the task
  // unrun, the responder's destructor still answers.
  auto task = std::make_shared<std::pair<Call, Responder>>(
      Call(std::string(name), std::move(args), &states_, std::move(body)), std::move(respond));
  // The closure shares ownership of the pair, so copying it never duplicates the responder.
  asio::post(pool_->pool, [&def, task] { task->second.answer(run_guarded(def, task->first)); });
  return true;
}

Answer Dispatcher::call(std::string_view name, Json args) {
  // Shared, so that the promise outlives set_value on the worker even if this function has already
  // returned. The caller blocks until the answer comes: a task calling this for another Runs::task
  // command on a pool of one would wait forever.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  Responder respond([promise](Answer a) { promise->set_value(std::move(a)); });
  if (!handle(name, std::move(args), std::move(respond))) {
    respond.answer(Answer::error("Command " + std::string(name) + " not found"));
  }
  return answer.get();
}

}  // namespace kiv_desktop_lib
