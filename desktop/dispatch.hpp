// The command dispatcher: the one entry through which the page (and the
// tests, and the command-line test tool) calls the native side. A call is a
// command name and a JSON argument object; its answer is compact JSON, raw
// bytes, or an error text, given exactly once.
//
// Commands marked Runs::task run on a pool of worker threads and may block
// there on the store; Runs::now commands run on the calling thread and must
// not take the store lock. The names and their handlers are the command
// table (desktop/commands.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "desktop/access.hpp"

namespace kiv_desktop_lib {

// The answer of one call.
struct Answer {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  // Compact JSON text, the raw bytes, or the error text (which the shell
  // hands to the page as a JSON string).
  std::string body = "null";

  static Answer json(const kiv_core::Json& value) { return {Kind::json, kiv_core::compact(value)}; }
  static Answer null() { return {Kind::json, "null"}; }
  static Answer bytes(std::string raw) { return {Kind::bytes, std::move(raw)}; }
  static Answer error(std::string text) { return {Kind::error, std::move(text)}; }

  bool ok() const { return kind != Kind::error; }
  bool operator==(const Answer&) const = default;
};

// The means to answer one call. The first answer() goes through; later ones
// are ignored. A Responder dropped without an answer answers with an error,
// so a call is never left hanging. Move-only.
class Responder {
 public:
  using Fn = std::function<void(Answer)>;
  explicit Responder(Fn fn) : fn_(std::move(fn)) {}
  Responder(Responder&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void answer(Answer a);

 private:
  Fn fn_;  // null once answered
};

// The shared state objects of the desktop mode, looked up by their type
// (AppState, FilesDir, and the objects later parts of the app register).
// REQUIRES: everything is registered before the first call is dispatched;
// afterwards the registry is only read.
class States {
 public:
  template <class T>
  void manage(std::shared_ptr<T> object) {
    objects_[std::type_index(typeid(T))] = std::move(object);
  }
  // The object of type T, or null when none is registered.
  template <class T>
  T* get() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// One call as a command's wrapper sees it: the name, the argument object and
// the state registry, with the readers that take one argument each. Every
// reader fails with the argument error that names the key and the command:
// "invalid args `{key}` for command `{name}`: {reason}", the reason being
// "command {name} missing required key {key}" for a missing member (or a
// payload that is not an object) and the reader's message otherwise, such
// as "invalid type: integer `5`, expected a string". Optional arguments
// that are absent or null read as none.
//
// A call may also carry a raw body: the bytes of a file the page sent as
// they are rather than as a JSON array of numbers. The body stands for the
// byte argument (bytes()) that the argument object leaves out.
class Call {
 public:
  Call(std::string name, kiv_core::Json args, const States* states,
       std::optional<std::string> body = std::nullopt)
      : name_(std::move(name)), args_(std::move(args)), states_(states), body_(std::move(body)) {}

  const std::string& name() const { return name_; }
  const kiv_core::Json& args() const { return args_; }

  Outcome<std::string> text(std::string_view key) const;
  Outcome<std::optional<std::string>> opt_text(std::string_view key) const;
  Outcome<std::vector<std::string>> texts(std::string_view key) const;
  Outcome<bool> boolean(std::string_view key) const;
  Outcome<std::optional<bool>> opt_boolean(std::string_view key) const;
  Outcome<int64_t> int64(std::string_view key) const;
  Outcome<uint32_t> uint32(std::string_view key) const;
  // An array of integers 0 to 255, as bytes; when the object has no such
  // member and the call carries a body, the body.
  Outcome<std::string> bytes(std::string_view key) const;
  // Any JSON object, its members put in ascending byte order of their names.
  Outcome<kiv_core::Json> object(std::string_view key) const;

  // A record read by `read` (const Json& -> kiv_core::Result<T>); its
  // failure's outermost message becomes the reason.
  template <class T, class Read>
  Outcome<T> record(std::string_view key, Read read) const {
    const kiv_core::Json* v = member(key);
    if (!v) return std::unexpected(missing(key));
    kiv_core::Result<T> r = read(*v);
    if (!r) return std::unexpected(invalid(key, r.error().top()));
    return std::move(*r);
  }
  template <class T, class Read>
  Outcome<std::optional<T>> opt_record(std::string_view key, Read read) const {
    const kiv_core::Json* v = member(key);
    if (!v || v->is_null()) return std::optional<T>();
    kiv_core::Result<T> r = read(*v);
    if (!r) return std::unexpected(invalid(key, r.error().top()));
    return std::optional<T>(std::move(*r));
  }

  // The shared state object of type T; `short_name` names it in the error
  // when it is not registered.
  template <class T>
  Outcome<T*> state(std::string_view short_name) const {
    T* object = states_ ? states_->template get<T>() : nullptr;
    if (!object) return std::unexpected(not_managed(short_name));
    return object;
  }

  // The member `key` of the argument object; null when absent or when the
  // payload is not an object.
  const kiv_core::Json* member(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string not_managed(std::string_view short_name) const;

 private:
  std::string name_;
  kiv_core::Json args_;
  const States* states_;
  std::optional<std::string> body_;
};

// ---------------------------------------------------------------------------
// The command table

enum class Runs {
  task,  // on a worker thread of the pool
  now,   // on the thread that received the call
};

// One command: its name, where it runs, and its wrapper, which reads the
// state and the arguments, runs the body and returns the answer.
struct CommandDef {
  std::string_view name;
  Runs runs;
  Answer (*run)(const Call&);
};

// ---------------------------------------------------------------------------
// The dispatcher

class Dispatcher {
 public:
  // Starts `workers` worker threads for Runs::task commands, serving the
  // commands of `table` (by default the app's command table).
  explicit Dispatcher(const States& states, size_t workers = 4);
  Dispatcher(const States& states, std::span<const CommandDef> table, size_t workers);
  // Waits for the calls in flight to answer, then stops the workers.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Takes one call. When the name is not a command (matched byte for byte)
  // returns false and leaves `respond` with the caller, who answers
  // "Command {name} not found". Otherwise takes `respond` and answers the
  // call exactly once: at once for Runs::now commands, later from a worker
  // for Runs::task ones (never blocking the caller). A wrapper that throws
  // answers "command {name} failed: {what}". `body`, when given, is the
  // call's raw body (Call::bytes).
  bool handle(std::string_view name, kiv_core::Json args, Responder&& respond,
              std::optional<std::string> body = std::nullopt);

  // Calls a command and waits for its answer; an unknown name answers the
  // error "Command {name} not found". For tests and the command-line tool.
  Answer call(std::string_view name, kiv_core::Json args);

 private:
  struct Pool;
  const States& states_;
  std::unordered_map<std::string_view, const CommandDef*> by_name_;
  std::unique_ptr<Pool> pool_;
};

// Runs a wrapper and turns anything it throws into an error answer.
Answer run_guarded(const CommandDef& def, const Call& call);

}  // namespace kiv_desktop_lib
