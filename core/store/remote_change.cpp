// The wire record: one field change as it travels between devices,
// written and read with every record checked.

#include "core/store/remote_change.hpp"

#include <array>
#include <optional>
#include <vector>

namespace kiv_core::store {

namespace {

// The position in this table ties the reader together: it indexes Frame::seen, Frame::field and
// the parts in from_json, and it is the element order of the array form. "v" must stay last,
// because the checks for strings cover indexes 0 to 4 by number.
constexpr std::array<std::string_view, 6> kChangeKeys = {"h", "d", "e", "i", "f", "v"};
constexpr std::string_view kChangeExpected = "struct RemoteChange";

int change_key_index(std::string_view key) {
  for (size_t k = 0; k < kChangeKeys.size(); ++k)
    if (kChangeKeys[k] == key) return static_cast<int>(k);
  return -1;
}

std::string invalid_length(size_t n) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(kChangeExpected) +
         " with 6 elements";
}

// A SAX reader that builds the parsed value and checks every record of the
// wire form on the way, in document order, so that the first fault met is
// the one reported. It exists because the DOM reader keeps only the last of
// two equal keys, and a record with a duplicate field must be refused.
class ChangeReader : public nlohmann::json_sax<Json> {
 public:
  // With batch set the outermost value must be an array of records; otherwise it must be a record
  // itself.
  explicit ChangeReader(bool batch) : batch_(batch) {}

  // Complete only after a parse without a fault; a fault leaves it half built.
  Json root;
  std::string error;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool b) override { return scalar(Json(b)); }
  bool number_integer(number_integer_t n) override { return scalar(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return scalar(Json(n)); }
  bool number_float(number_float_t d, const string_t&) override { return scalar(Json(d)); }
  bool string(string_t& s) override { return scalar(Json(std::move(s))); }
  bool binary(binary_t&) override { return fault("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }

  // Runs before the key's value arrives, so a duplicate is refused before its second value is
  // read. One key_ serves all depths, because attach() uses it for the very next value, before any
  // nested key can overwrite it.
  bool key(string_t& k) override {
    Frame& top = frames_.back();
    if (top.role == Role::record_object) {
      int idx = change_key_index(k);
      if (idx >= 0) {
        if (top.seen[idx]) return fault("duplicate field `" + k + "`");
        top.seen[idx] = true;
      }
      // An unknown key stores -1, which exempts its value from the string check in place().
      top.field = idx;
    }
    key_ = std::move(k);
    return true;
  }

  bool end_object() override {
    // Copied, since pop_back() destroys the frame that a reference would point to.
    Frame top = frames_.back();
    frames_.pop_back();
    if (top.role == Role::record_object) {
      // Reports the first gap in table order: a record with only "h" and "e" fails on `d`.
      for (size_t k = 0; k < kChangeKeys.size(); ++k)
        if (!top.seen[k]) return fault("missing field `" + std::string(kChangeKeys[k]) + "`");
    }
    return true;
  }

  bool end_array() override {
    Frame top = frames_.back();
    frames_.pop_back();
    // Only a short array is caught here, as place() has already refused a seventh element.
    if (top.role == Role::record_array && top.count < kChangeKeys.size())
      return fault(invalid_length(top.count));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fault(e.what());
  }

 private:
  enum class Role { batch, record_object, record_array, other };
  // An open container. The node pointer stays valid because a parent gains no further value while
  // its child is open, so its storage cannot move underneath the child.
  struct Frame {
    Json* node;
    Role role;
    std::array<bool, 6> seen{};
    int field = -1;    // record_object: index of the key being read, -1 for others
    size_t count = 0;  // arrays: elements so far
  };

  // Keeps the first message and returns false, which callers hand on to stop the parser.
  bool fault(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // What the next value is, judged by its place; fails on a misplaced type.
  // Returns the role a container opened there takes.
  std::optional<Role> place(const Json& v) {
    bool container = v.is_object() || v.is_array();
    auto record = [&]() -> std::optional<Role> {
      if (v.is_object()) return Role::record_object;
      if (v.is_array()) return Role::record_array;
      fault(invalid_type(v, kChangeExpected, Quoting::json));
      return std::nullopt;
    };
    // No open frame means the outermost value, so a bare scalar fails here in both modes.
    if (frames_.empty()) {
      if (!batch_) return record();
      if (v.is_array()) return Role::batch;
      fault(invalid_type(v, "a sequence", Quoting::json));
      return std::nullopt;
    }
    Frame& top = frames_.back();
    switch (top.role) {
      case Role::batch:
        return record();
      case Role::record_object:
        // Indexes 0 to 4 are the string fields. "v" (5) and unknown keys (-1) take any type, and
        // containers inside them get no record checks.
        if (top.field >= 0 && top.field < 5 && !v.is_string()) {
          fault(invalid_type(v, "a string", Quoting::json));
          return std::nullopt;
        }
        return Role::other;
      case Role::record_array:
        // The count covers elements already stored, so the seventh value fails at once with
        // "invalid length 7", however many would follow.
        if (top.count >= kChangeKeys.size()) {
          fault(invalid_length(top.count + 1));
          return std::nullopt;
        }
        if (top.count < 5 && !v.is_string()) {
          fault(invalid_type(v, "a string", Quoting::json));
          return std::nullopt;
        }
        return Role::other;
      default:
        (void)container;
        return Role::other;
    }
  }

  // Puts v into the value being built and returns where it now lives.
  Json* attach(Json v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& top = frames_.back();
    ++top.count;
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return &top.node->back();
    }
    // Outside the six record keys, a repeated key overwrites the earlier value.
    Json& slot = (*top.node)[key_];
    slot = std::move(v);
    return &slot;
  }

  bool scalar(Json v) {
    if (!place(v)) return false;
    attach(std::move(v));
    return true;
  }

  bool open(Json v) {
    auto role = place(v);
    if (!role) return false;
    // Attaching comes before the push, because attach() writes into the frame on top, which must
    // still be the parent.
    Json* node = attach(std::move(v));
    frames_.push_back(Frame{node, *role});
    return true;
  }

  bool batch_;
  std::vector<Frame> frames_;
  std::string key_;
};

Result<Json> read_checked(std::string_view text, bool batch) {
  // Nesting is checked before the reader builds anything.
  KIV_TRY(check_nesting(text));
  ChangeReader reader(batch);
  bool ok = Json::sax_parse(text.begin(), text.end(), &reader);
  if (!ok || !reader.error.empty())
    return fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return std::move(reader.root);
}

}  // namespace

Json RemoteChange::to_json() const {
  Json j = Json::object();
  j["h"] = h;
  j["d"] = d;
  j["e"] = e;
  j["i"] = i;
  j["f"] = f;
  j["v"] = v;
  return j;
}

std::string RemoteChange::to_text() const { return compact(to_json()); }

// Joins the records' own texts without building a JSON array first; an empty list gives "[]".
std::string remote_batch_text(const std::vector<RemoteChange>& changes) {
  std::string out = "[";
  for (size_t k = 0; k < changes.size(); ++k) {
    if (k) out += ',';
    out += changes[k].to_text();
  }
  out += ']';
  return out;
}

Result<RemoteChange> RemoteChange::from_json(const Json& value) {
  // Both forms are reduced to pointers in table order, so the type checks and the copying below
  // are written once. The pointers refer into value and are used only during this call.
  std::array<const Json*, 6> parts{};
  if (value.is_object()) {
    for (size_t k = 0; k < kChangeKeys.size(); ++k) {
      auto it = value.find(std::string(kChangeKeys[k]));
      if (it == value.end()) return fail("missing field `" + std::string(kChangeKeys[k]) + "`");
      parts[k] = &*it;
    }
  } else if (value.is_array()) {
    // The exact size is settled before indexing; unlike the streaming reader, this reports the
    // full length, such as 9.
    if (value.size() != kChangeKeys.size()) return fail(invalid_length(value.size()));
    for (size_t k = 0; k < kChangeKeys.size(); ++k) parts[k] = &value[k];
  } else {
    return fail(invalid_type(value, kChangeExpected, Quoting::json));
  }
  for (size_t k = 0; k < 5; ++k)
    if (!parts[k]->is_string()) return fail(invalid_type(*parts[k], "a string", Quoting::json));
  RemoteChange c;
  c.h = parts[0]->get<std::string>();
  c.d = parts[1]->get<std::string>();
  c.e = parts[2]->get<std::string>();
  c.i = parts[3]->get<std::string>();
  c.f = parts[4]->get<std::string>();
  c.v = *parts[5];
  return c;
}

Result<RemoteChange> RemoteChange::parse(std::string_view text) {
  Json value = KIV_TRY(read_checked(text, false));
  // The reader has already refused duplicates, which from_json could not see in the finished
  // value.
  return from_json(value);
}

Result<std::vector<RemoteChange>> RemoteChange::parse_batch(std::string_view text) {
  Json value = KIV_TRY(read_checked(text, true));
  std::vector<RemoteChange> out;
  out.reserve(value.size());
  // One bad record fails the whole batch; an empty array gives an empty vector.
  for (const Json& item : value) out.push_back(KIV_TRY(from_json(item)));
  return out;
}

}  // namespace kiv_core::store
