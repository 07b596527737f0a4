// Attachment files received from other devices, saved under the attachment
// folder without ever following a link there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/sync/relay_client.hpp"

namespace kiv_core::sync {

inline constexpr std::string_view kBadFilePath = "bad file path from sync";

// The pieces of a relative path from another device, split at every slash
// and backslash. An empty piece, ".", "..", or a piece holding ":" or NUL
// fails with "bad file path from sync".
Result<std::vector<std::string>> path_pieces(std::string_view path);

// Saves a received attachment file under `files_dir`: the path is checked
// piece by piece; when anything (a symbolic link included) already exists at
// the destination nothing is written; otherwise the missing folders are
// made and the bytes written to a new file beside it (never through a
// symbolic link, never over an existing entry: the destination's name with
// its extension replaced by "partial" when that is free, else a name of this
// call's own ending in ".partial"), flushed and renamed into place unless
// the destination has appeared meanwhile (then that stays and the call
// succeeds). Nothing that was there before is removed or replaced. An
// existing folder on the way that is a symbolic link is refused with "bad
// file path from sync".
Status save_file(const std::filesystem::path& files_dir, const FileBlob& blob);

}  // namespace kiv_core::sync
