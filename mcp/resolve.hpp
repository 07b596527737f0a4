// Name resolution: the text an assistant uses for a project, area or
// context (an id from an earlier answer, or a name in any case, with or
// without its "@", or part of a name) turned into one record's id.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/store/store.hpp"

namespace kiv_mcp {

// The id that `name` names among the live records of `kind` ("project" —
// every status —, "area", or any other text for contexts). First the exact
// pass, in list order: an id equal byte for byte, or a name whose normal
// form (trimmed, every leading "@" dropped, lower-cased in full Unicode)
// equals the given one's. Then the part pass: the names whose normal form
// contains it; exactly one is the answer. Fails with "no {kind} named
// '{name}'" or "'{name}' matches several {kind}s: {names}" (names as stored,
// in list order, joined by ", "), or the task model's read error. Reads only.
kiv_core::Result<std::string> resolve(kiv_core::store::Store& store, std::string_view kind,
                                      std::string_view name);

// The normal form of a name as resolve() compares it.
std::string normal_form(std::string_view name);

}  // namespace kiv_mcp
