#include "mcp/runner.hpp"

#include <functional>
#include <map>

#include "core/clock.hpp"
#include "mcp/text.hpp"

namespace kiv_mcp {

using kiv_core::fail;
using kiv_core::Result;
using kiv_core::store::Store;

std::optional<std::string> s(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string_view t = trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<std::string> need(const Json& args, std::string_view key) {
  auto v = s(args, key);
  if (!v) return fail("missing '" + std::string(key) + "'");
  return *v;
}

std::string today() { return kiv_core::clock::local_today(); }

namespace {

using Tool = Result<Json> (*)(Store&, const Json&, const std::string& today);

Result<Json> undo(Store& store, const Json&, const std::string&) {
  auto label = KIV_TRY(store.undo());
  if (!label) return Json("Nothing to undo.");
  return Json("Undid: " + *label);
}

const std::map<std::string, Tool, std::less<>>& table() {
  static const std::map<std::string, Tool, std::less<>> t = {
      {"undo", &undo},
  };
  return t;
}

}  // namespace

Result<Json> run(Store& store, std::string_view name, const Json& args) {
  std::string date = today();
  const auto& t = table();
  auto it = t.find(name);
  if (it == t.end()) return fail("unknown tool '" + std::string(name) + "'");
  return it->second(store, args, date);
}

}  // namespace kiv_mcp
