// The task model's records: their JSON forms, the readers of View, Target
// and Placement, and the text helpers the rest of the model shares (trim,
// the label shortener, list names).
#include "core/tasks/kiv.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/tasks/task_row_fields.hpp"

namespace kiv_core::kiv {

namespace {

// ---------------------------------------------------------------------------
// Reading View and Target

// The JSON reader's message for a value of the wrong type, quoted as the
// recurrence reader quotes.
std::string invalid_type(const Json& v, std::string_view expected) {
  return kiv_core::invalid_type(v, expected, Quoting::debug);
}

// The text repeats the JSON reader's wording, so n is the length that was found, not the one
// wanted.
std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// What an adjacently tagged choice ({"kind", "id"}) needs to know of its
// kinds: their names in order and which of them carry an id.
struct TaggedKinds {
  // Goes in front of the kind in messages, as in "unit variant View::Inbox".
  std::string_view record;  // "View" or "Target"
  // Position k here must be the numeric value of the matching Kind enumerator, because an index
  // found by kind_named is later cast straight to that enum.
  const std::string_view* names;
  size_t count;
  bool (*carries_id)(size_t kind);
};

// Raises a first ASCII letter only, which is enough to turn a kind's JSON name into its variant
// name: "inbox" gives "Inbox". An empty name comes back empty.
std::string capitalised(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// An exact, case-sensitive search. A miss fails with the full list of names in table order, so
// reordering a table changes the message as well as the numbering.
Result<size_t> kind_named(const TaggedKinds& kinds, const std::string& name) {
  for (size_t k = 0; k < kinds.count; ++k)
    if (kinds.names[k] == name) return k;
  std::string expected = "one of ";
  for (size_t k = 0; k < kinds.count; ++k) {
    if (k) expected += ", ";
    expected += "`" + std::string(kinds.names[k]) + "`";
  }
  return fail("unknown variant `" + name + "`, expected " + expected);
}

// The id of a kind from its "id" value; `id` is null when the member is
// absent.
Result<std::string> kind_id(const TaggedKinds& kinds, size_t kind, const Json* id) {
  // A kind that carries an id needs a JSON string; an explicit null counts as a wrong type here,
  // not as a missing field. An empty string is accepted.
  if (kinds.carries_id(kind)) {
    if (!id) return fail("missing field `id`");
    if (!id->is_string()) return fail(invalid_type(*id, "a string"));
    return id->get<std::string>();
  }
  // For a kind without an id, an absent member and a null both pass and yield an empty id. Another
  // value is refused instead of being dropped silently.
  if (id && !id->is_null())
    return fail(invalid_type(*id, "unit variant " + std::string(kinds.record) +
                                      "::" + capitalised(kinds.names[kind])));
  return std::string();
}

// Reads {"kind", "id"} or [kind, id]; returns (kind index, id).
Result<std::pair<size_t, std::string>> read_tagged(const TaggedKinds& kinds, const Json& value) {
  const std::string enum_text = "adjacently tagged enum " + std::string(kinds.record);
  if (value.is_object()) {
    // Members other than "kind" and "id" are ignored. The kind is settled before the id is looked
    // at, since it decides whether an id is needed.
    auto kind_it = value.find("kind");
    if (kind_it == value.end()) return fail("missing field `kind`");
    if (!kind_it->is_string()) return fail(invalid_type(*kind_it, "string or map"));
    size_t kind = KIV_TRY(kind_named(kinds, kind_it->get<std::string>()));
    auto id_it = value.find("id");
    // The pointer leads into value itself, so it tells absent (nullptr) from present but null
    // without copying the member.
    std::string id = KIV_TRY(kind_id(kinds, kind, id_it == value.end() ? nullptr : &*id_it));
    return std::pair{kind, std::move(id)};
  }
  if (value.is_array()) {
    if (value.empty()) return fail(invalid_length(0, enum_text));
    if (!value[0].is_string()) return fail(invalid_type(value[0], "variant identifier"));
    size_t kind = KIV_TRY(kind_named(kinds, value[0].get<std::string>()));
    // The array form needs its second place even for a kind with no id: ["inbox"] fails with
    // length 1, while ["inbox", null] is read. An unknown kind is reported before a wrong length.
    if (value.size() < 2) return fail(invalid_length(1, enum_text));
    std::string id = KIV_TRY(kind_id(kinds, kind, &value[1]));
    if (value.size() > 2) return fail(invalid_length(value.size(), "fewer elements in array"));
    return std::pair{kind, std::move(id)};
  }
  return fail(invalid_type(value, enum_text));
}

// The order is part of the contract: View::name indexes this table by kind, and the kinds that
// carry an id (context, area, project, search) must stay together at the end for the >=
// View::context tests to hold.
constexpr std::array<std::string_view, 12> kViewNames = {
    "inbox",   "today",   "next",    "waiting", "scheduled", "someday",
    "starred", "logbook", "context", "area",    "project",   "search"};
// The same contract as for kViewNames, with project, area and context as the closing group that
// carries an id. Their order differs from the view table, so the two indexes are not
// interchangeable.
constexpr std::array<std::string_view, 8> kTargetNames = {
    "inbox", "next", "waiting", "someday", "today", "project", "area", "context"};

// The lambda captures nothing, so it converts to the plain function pointer in TaggedKinds. The
// same boundary is tested again in to_json for View; the two must change together.
const TaggedKinds kViewKinds{"View", kViewNames.data(), kViewNames.size(),
                             [](size_t k) { return k >= View::context; }};
const TaggedKinds kTargetKinds{"Target", kTargetNames.data(), kTargetNames.size(),
                               [](size_t k) { return k >= Target::project; }};

// Both keys are always written. A kind without an id gets null whatever the id string holds, and
// read_tagged accepts that null, so the output can be read back.
Json tagged_json(std::string_view name, bool carries_id, const std::string& id) {
  Json j = Json::object();
  j["kind"] = std::string(name);
  j["id"] = carries_id ? Json(id) : Json(nullptr);
  return j;
}


}  // namespace

// ===========================================================================
// Records

void to_json(Json& j, const TaskRow& r) {
  j = Json::object();
  // The field list lives in for_each_field, so a field added there reaches the JSON without a
  // change here. The type test is exact: only std::optional<std::string> goes through or_null, and
  // other types are assigned directly.
  for_each_field(r, [&](const char* key, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::string>>)
      j[key] = or_null(value);
    else
      j[key] = value;
  });
}

void to_json(Json& j, const Counts& c) {
  j = Json::object();
  j["inbox"] = c.inbox;
  j["today"] = c.today;
  j["next"] = c.next;
  j["waiting"] = c.waiting;
  j["scheduled"] = c.scheduled;
  j["someday"] = c.someday;
  j["starred"] = c.starred;
  j["overdue"] = c.overdue;
}

void to_json(Json& j, const Named& n) {
  j = Json::object();
  j["id"] = n.id;
  j["name"] = n.name;
  j["open"] = n.open;
  // The optional members go through or_null instead of being skipped, so their keys are present in
  // each record written.
  j["area_id"] = or_null(n.area_id);
  j["status"] = or_null(n.status);
  j["stalled"] = n.stalled;
  j["created_at"] = n.created_at;
  j["completed_at"] = or_null(n.completed_at);
  j["icon"] = or_null(n.icon);
}

void to_json(Json& j, const Step& s) {
  j = Json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["done"] = s.done;
  j["created_at"] = s.created_at;
}

void to_json(Json& j, const Completion& c) {
  j = Json::object();
  j["completed_at"] = or_null(c.completed_at);
  j["due"] = or_null(c.due);
}

void to_json(Json& j, const TaskDetail& d) {
  j = Json::object();
  j["row"] = d.row;
  j["notes"] = d.notes;
  j["reminder_at"] = or_null(d.reminder_at);
  // The rule is nested as a JSON object, not as its text form; a task that does not repeat gets
  // null.
  j["recurrence"] = d.recurrence ? d.recurrence->json() : Json(nullptr);
  j["context_ids"] = d.context_ids;
  j["steps"] = d.steps;
  j["history"] = d.history;
  j["history_total"] = d.history_total;
  j["created_at"] = d.created_at;
  // Set to an array before the loop, so that a task without attachments yields [] and not a
  // missing key.
  j["attachments"] = Json::array();
  for (const Attachment& a : d.attachments) j["attachments"].push_back(a);
}

// The index is not checked, so kind must hold one of the table's positions.
std::string_view View::name() const { return kViewNames[kind]; }

Result<View> View::read(const Json& value) {
  // read_tagged returns only an index inside the table, which is what makes the cast to Kind
  // valid.
  auto [kind, id] = KIV_TRY(read_tagged(kViewKinds, value));
  return View{static_cast<View::Kind>(kind), std::move(id)};
}

std::string_view Target::name() const { return kTargetNames[kind]; }

Result<Target> Target::read(const Json& value) {
  auto [kind, id] = KIV_TRY(read_tagged(kTargetKinds, value));
  return Target{static_cast<Target::Kind>(kind), std::move(id)};
}

Result<Placement> Placement::read(const Json& value) {
  static constexpr std::array<std::string_view, 5> kMembers = {"list", "project_id", "area_id",
                                                               "context_id", "my_day"};
  Placement p;
  // Runs parallel to kMembers: slot k receives member k. The array form uses the same order, so a
  // change to either list changes how arrays are read.
  std::optional<std::string>* slots[5] = {&p.list, &p.project_id, &p.area_id, &p.context_id,
                                          &p.my_day};
  // Null leaves the slot unset, the same result as a member that is absent from an object.
  auto take = [](const Json& v, std::optional<std::string>& slot) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    slot = v.get<std::string>();
    return {};
  };
  if (value.is_object()) {
    for (size_t k = 0; k < kMembers.size(); ++k) {
      auto it = value.find(std::string(kMembers[k]));
      // An object may give some of the members or none; unknown ones are never looked up and so
      // pass unnoticed.
      if (it != value.end()) KIV_TRY(take(*it, *slots[k]));
    }
    return p;
  }
  if (value.is_array()) {
    const size_t n = value.size();
    // The elements are read before the length is judged, so [1] fails on the type of its first
    // element and ["inbox"] on its length of 1. Unlike an object, an array must have exactly five
    // places, with null for the unset ones.
    for (size_t k = 0; k < std::min<size_t>(n, 5); ++k) KIV_TRY(take(value[k], *slots[k]));
    if (n < 5) return fail(invalid_length(n, "struct Placement with 5 elements"));
    if (n > 5) return fail(invalid_length(n, "fewer elements in array"));
    return p;
  }
  return fail(invalid_type(value, "struct Placement"));
}

void to_json(Json& j, const View& v) {
  j = tagged_json(v.name(), v.kind >= View::context, v.id);
}

void to_json(Json& j, const Target& t) {
  j = tagged_json(t.name(), t.kind >= Target::project, t.id);
}

void to_json(Json& j, const Placement& p) {
  j = Json::object();
  j["list"] = or_null(p.list);
  j["project_id"] = or_null(p.project_id);
  j["area_id"] = or_null(p.area_id);
  j["context_id"] = or_null(p.context_id);
  j["my_day"] = or_null(p.my_day);
}

// Strips Unicode white space from both ends by whole code points. For a no-break space (two
// bytes), a space, "a" and a space, begin moves 0, 2, 3 and end moves 5, 4, leaving "a". Offsets
// are 32-bit, so the text must be shorter than 2 GiB.
std::string trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT gives a negative c for malformed UTF-8. Such bytes are not white space, so trimming
    // stops there and keeps them.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // Stepping back is bounded by begin, so the two ends cannot cross; text made only of white
    // space leaves begin at len and skips this loop.
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string trim_end(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(text.substr(0, static_cast<size_t>(end)));
}

// Cuts by code points, not bytes, so no character is split in the middle. The limit is applied
// after trimming: 40 characters come back whole, and 41 become the first 40 plus three dots.
std::string short_(std::string_view title) {
  constexpr int32_t kMaxChars = 40;
  const std::string t = trim(title);
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  const int32_t len = static_cast<int32_t>(t.size());
  int32_t i = 0;
  for (int32_t n = 0; n < kMaxChars && i < len; ++n) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
  }
  if (i >= len) return t;
  return t.substr(0, i) + "...";
}

// The field name is checked against the entity before the store is read. A stored value that is
// not a string, null included, comes back as an empty string, so callers cannot tell it from empty
// text.
Result<std::string> str_field(Store& store, store::Entity kind, std::string_view id,
                              std::string_view field) {
  KIV_TRY(kind.check_field(field));
  Json value = KIV_TRY(store::read_field(store.conn(), kind, id, field));
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A name outside these four gets the neutral word "list" and not an error.
std::string list_name(std::string_view list) {
  if (list == "inbox") return "Inbox";
  if (list == "next") return "Next Actions";
  if (list == "waiting") return "Waiting For";
  if (list == "someday") return "Someday/Maybe";
  return "list";
}

// Dividing by 1000.0 keeps the fraction: 1500 gives 1.5.
double sort_now() { return static_cast<double>(store::now_ms()) / 1000.0; }

}  // namespace kiv_core::kiv
