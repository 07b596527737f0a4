// One field change as it travels between devices: the wire record sync
// sends and receives, and its checked reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace kiv_core::store {

// One field change as it travels between devices.
struct RemoteChange {
  std::string h;  // clock text "{wall:013}-{counter:05}-{device}"
  std::string d;  // the device that made the change
  std::string e;  // entity name ("task")
  std::string i;  // record id
  std::string f;  // field name
  Json v;         // the field's new value itself (a title is a JSON string)

  // {"h","d","e","i","f","v"} in this order.
  Json to_json() const;
  // to_json() as compact text.
  std::string to_text() const;

  // Reads one record from JSON text: an object with all six keys (others
  // are skipped; "v" may be null), or an array of exactly six elements in
  // the order h, d, e, i, f, v. The first five must be strings. Fails with
  // "missing field `{key}`", "duplicate field `{key}`", "invalid length
  // {n}, expected struct RemoteChange with 6 elements", "invalid type: {what},
  // expected struct RemoteChange" / "..., expected a string", or the JSON
  // reader's message for text that is not JSON.
  static Result<RemoteChange> parse(std::string_view text);
  // Reads a batch: a JSON array of records, each read as parse() reads one.
  // A value that is no array fails with "invalid type: {what}, expected a
  // sequence".
  static Result<std::vector<RemoteChange>> parse_batch(std::string_view text);
  // Reads one record from an already parsed value. Duplicate keys cannot be
  // seen here any more (the parser kept the last one); everything else is
  // checked as parse() checks it.
  static Result<RemoteChange> from_json(const Json& value);

  bool operator==(const RemoteChange& o) const {
    return h == o.h && d == o.d && e == o.e && i == o.i && f == o.f &&
           compact(v) == compact(o.v);
  }
};

// Writes a batch as a compact JSON array of records.
std::string remote_batch_text(const std::vector<RemoteChange>& changes);

}  // namespace kiv_core::store
