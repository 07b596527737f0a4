// The entity catalogue, field values and the small helpers every part of
// the store uses.

#include "core/store/store.hpp"

#include <sodium.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/base/clock.hpp"

namespace kiv_core::store {

// ---------------------------------------------------------------------------
// Entity catalogue

namespace {

// The views point at string literals, so they stay valid for the life of the program.
struct KindInfo {
  std::string_view name;
  std::string_view table;
  std::vector<std::string_view> fields;
};

// Entity uses its kind_ as an index into this list, so the order of the rows must match those
// numbers; a row put in the middle would shift the name, table and fields of the kinds after it.
const std::vector<KindInfo>& kinds() {
  static const std::vector<KindInfo> k = {
      {"area", "areas", {"title", "sort", "icon", "created_at", "deleted"}},
      {"project",
       "projects",
       {"title", "notes", "area_id", "status", "due", "sort", "completed_at", "icon",
        "created_at", "deleted"}},
      {"task",
       "tasks",
       {"title", "notes", "list", "project_id", "area_id", "waiting_for", "due", "defer_until",
        "reminder_at", "important", "my_day", "recurrence", "status", "completed_at", "sort",
        "today_sort", "created_at", "deleted"}},
      {"step", "steps", {"task_id", "title", "done", "done_at", "sort", "created_at", "deleted"}},
      {"context", "contexts", {"name", "sort", "icon", "created_at", "deleted"}},
      {"task_context", "task_contexts", {"task_id", "context_id", "created_at", "deleted"}},
      {"completion", "completions", {"task_id", "completed_at", "due", "created_at", "deleted"}},
      {"attachment",
       "attachments",
       {"task_id", "name", "path", "size", "created_at", "deleted"}},
      {"setting", "settings", {"value", "created_at", "deleted"}},
  };
  return k;
}

}  // namespace

// from_name() searches this list, so a kind has to appear here as well as in kinds() to be found
// by name.
const std::vector<Entity>& Entity::all() {
  static const std::vector<Entity> a = {area,    project,      task,       step,      context,
                                        task_context, completion, attachment, setting};
  return a;
}

// Matches the exact singular name: "task" is found, while the table name "tasks" fails.
Result<Entity> Entity::from_name(std::string_view name) {
  for (Entity e : all())
    if (e.name() == name) return e;
  return fail("unknown entity " + std::string(name));
}

std::string_view Entity::name() const { return kinds()[kind_].name; }
std::string_view Entity::table() const { return kinds()[kind_].table; }
const std::vector<std::string_view>& Entity::fields() const { return kinds()[kind_].fields; }

// The lists leave out "id", so it is refused as a field like any unknown name.
Status Entity::check_field(std::string_view field) const {
  for (auto f : fields())
    if (f == field) return {};
  return fail(std::string(name()) + " has no field " + std::string(field));
}

// ---------------------------------------------------------------------------
// Field values

sql::Value json_to_sql(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return std::monostate{};
    case Json::value_t::boolean:
      // SQLite has no boolean type, so true is stored as 1 and reads back as a number.
      return int64_t{v.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // An SQLite integer is signed 64-bit. 9223372036854775807 still fits; anything larger
      // becomes a double and may lose its low digits.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(u);
      return static_cast<double>(u);
    }
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::string:
      return v.get<std::string>();
    default:  // array, object, binary
      // Containers are stored as JSON text, so sql_to_json() gives them back as a string.
      return compact(v);
  }
}

Json sql_to_json(const sql::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no infinity or NaN.
          return std::isfinite(x) ? Json(x) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return utf8_lossy(x);
        } else {
          return nullptr;  // NULL, BLOB
        }
      },
      v);
}

std::string change_text(const Json& value) {
  if (value.is_string()) {
    std::string out;
    append_json_string(out, value.get_ref<const std::string&>());
    return out;
  }
  // is_number_integer() is also true for unsigned numbers. Those go to compact(), since reading
  // 18446744073709551615 as int64_t would print -1.
  if (value.is_number_integer() && !value.is_number_unsigned())
    return std::to_string(value.get<int64_t>());
  return compact(value);
}

Json normal_form(const Json& value) {
  sql::Value s = json_to_sql(value);
  if (auto* d = std::get_if<double>(&s)) {
    if (!std::isfinite(*d)) return nullptr;
    // Below 9e15, which is under 2^53, a double holds whole numbers exactly, so the cast loses
    // nothing: 3.0 becomes 3, while 3.5 and 1e16 stay doubles.
    if (std::fabs(*d) < 9e15 && std::trunc(*d) == *d) return static_cast<int64_t>(*d);
    return *d;
  }
  if (auto* i = std::get_if<int64_t>(&s)) return *i;
  if (auto* t = std::get_if<std::string>(&s)) return *t;
  return nullptr;
}

// Compares normal forms, so true equals 1.0, but the string "1" differs from the number 1. Null
// equals only null, which includes non-finite numbers.
bool same_value(const Json& a, const Json& b) {
  Json x = normal_form(a), y = normal_form(b);
  if (x.is_null() || y.is_null()) return x.is_null() && y.is_null();
  if (x.is_number_integer() && y.is_number_integer()) return x.get<int64_t>() == y.get<int64_t>();
  if (x.is_number_float() && y.is_number_float()) return x.get<double>() == y.get<double>();
  if (x.is_string() && y.is_string()) return x.get_ref<const std::string&>() == y.get_ref<const std::string&>();
  return false;
}

Result<Json> read_field(sql::Connection& conn, Entity kind, std::string_view id,
                        std::string_view field) {
  // Column and table names cannot be SQL parameters, so they are part of the text and must be real
  // names. The id is bound, which lets one cached statement serve every id.
  std::string q = "SELECT " + std::string(field) + " FROM " + std::string(kind.table()) +
                  " WHERE id = ?1";
  auto st = KIV_TRY(conn.cached(q));
  st.bind(1, id);
  bool row = KIV_TRY(st.step());
  // A missing row and a NULL column look the same to the caller.
  if (!row) return Json(nullptr);
  return sql_to_json(st.value(0));
}

// ---------------------------------------------------------------------------
// Small helpers

std::string new_id() {
  // libsodium's generator draws from the system's random source with one
  // call per id (libuuid made five system calls for each).
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char u[16];
  randombytes_buf(u, sizeof u);
  // The high four bits become 4 and the low four stay random: 0xAB turns into 0x4B.
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so 0xFF turns into 0xBF and this hex digit is 8, 9, a or b.
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u[i] >> 4];
    out += kHex[u[i] & 15];
  }
  return out;
}

int64_t now_ms() { return clock::now_ms(); }

std::string now_iso() {
  int64_t ms = now_ms();
  // Rounds down before 1970 too: -1 ms gives -1000 / 1000 = -1, where plain division would give 0.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm tm {};
  // Fills the caller's own struct in UTC, as the "Z" promises, rather than the shared buffer of
  // gmtime().
  gmtime_r(&secs, &tm);
  char buf[64];
  // Fixed widths make text order equal time order for four-digit years; milliseconds are dropped.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace kiv_core::store
