/*
 * Finds the one record a piece of text refers to, by loading the candidates of one kind and
 * comparing in memory. Both sides of a name comparison go through the same normal form, computed
 * once per candidate and kept at the same index as its record. An exact hit ends the search; only
 * without one are partial matches gathered, and then a lone match is required.
 */
#include "mcp/resolve.hpp"

#include <vector>

#include "core/tasks/kiv.hpp"
#include "mcp/text.hpp"

namespace kiv_mcp {

using kiv_core::fail;
using kiv_core::Result;

std::string normal_form(std::string_view name) {
  // Trimming comes first so that an "@" behind leading blanks is still found: "  @Home " becomes
  // "home".
  std::string_view t = trim(name);
  while (t.starts_with('@')) t.remove_prefix(1);
  return lower(t);
}

Result<std::string> resolve(kiv_core::store::Store& store, std::string_view kind,
                            std::string_view name) {
  // Only names are compared: the lists are read without their numbers.
  using kiv_core::store::Entity;
  const Entity of = kind == "area"      ? Entity::area
                    : kind == "project" ? Entity::project
                                        : Entity::context;
  std::vector<kiv_core::kiv::Named> candidates = KIV_TRY(kiv_core::kiv::names(store, of));

  std::string wanted = normal_form(name);
  std::vector<std::string> forms;
  forms.reserve(candidates.size());
  for (const auto& c : candidates) forms.push_back(normal_form(c.name));

  // An exact name wins even where it is also part of others: "home" finds "Home" although "Home
  // office" contains it. Of two names with equal forms, the earlier in the list is taken.
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].id == name || forms[i] == wanted) return candidates[i].id;

  std::vector<size_t> parts;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (forms[i].find(wanted) != std::string::npos) parts.push_back(i);
  if (parts.size() == 1) return candidates[parts[0]].id;
  if (parts.empty()) return fail("no " + std::string(kind) + " named '" + std::string(name) + "'");
  std::string names;
  for (size_t i : parts) {
    if (!names.empty()) names += ", ";
    names += candidates[i].name;
  }
  return fail("'" + std::string(name) + "' matches several " + std::string(kind) + "s: " + names);
}

}  // namespace kiv_mcp
