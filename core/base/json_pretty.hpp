// The one indented layout of JSON text the program writes, for the
// assistant's tool answers and for Claude's settings file: two spaces per
// level, every member and element on its own line, "key": value, members in
// ascending byte order of their keys, "{}" and "[]" for empty containers, no
// final line break. It works on any of nlohmann's value types; how a scalar
// is written (numbers above all) stays with the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.hpp"

namespace kiv_core {

// The members of the object `obj` in ascending byte order of their keys
// (pointers into `obj`, valid while it is unchanged).
template <class J>
std::vector<std::pair<const typename J::object_t::key_type*, const J*>> sorted_members(
    const J& obj) {
  std::vector<std::pair<const typename J::object_t::key_type*, const J*>> members;
  members.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(&it.key(), &it.value());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return members;
}

// Appends `v` in the indented layout, its first line at the cursor and the
// following ones indented by `level` steps. `scalar(out, value)` appends
// every value that is not an object or an array.
template <class J, class WriteScalar>
void append_pretty(std::string& out, const J& v, const WriteScalar& scalar, size_t level = 0) {
  auto indent = [&](size_t n) { out.append(n * 2, ' '); };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, value] : sorted_members(v)) {
      if (!first) out += ",\n";
      first = false;
      indent(level + 1);
      append_json_string(out, *key);
      out += ": ";
      append_pretty(out, *value, scalar, level + 1);
    }
    out += '\n';
    indent(level);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",\n";
      first = false;
      indent(level + 1);
      append_pretty(out, e, scalar, level + 1);
    }
    out += '\n';
    indent(level);
    out += ']';
  } else {
    scalar(out, v);
  }
}

}  // namespace kiv_core
