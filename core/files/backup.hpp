// Daily backups of the database file: once per calendar day each backup
// folder receives a compacted, consistent copy named kiv-backup-<date>.db,
// written under a temporary name and then moved into place, and the oldest
// copies beyond a per-folder count are deleted.
//
// A backup holds everything the database holds, the sync key included, so
// backup files are made 0600 and new backup folders 0700.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/store/store.hpp"

namespace kiv_core::backup {

// Every backup file's name starts with this and ends with ".db".
inline constexpr std::string_view kPrefix = "kiv-backup-";

// "kiv-backup-{date}.db".
std::string file_name(std::string_view date);

// For each folder in order: when the folder holds nothing named
// kiv-backup-{date}.db yet, write() it there and then prune() the folder to
// `keep` backups; when something of that name exists, leave the folder
// alone. Each folder's outcome is the backup's path or that folder's first
// error (a failed write skips the pruning); one failing folder never stops
// the others.
// REQUIRES: the store, with no transaction open on its connection.
std::vector<Result<std::string>> daily(store::Store& store, const std::vector<std::string>& folders,
                                       size_t keep, std::string_view date);

// Writes a compacted copy of the database (one consistent snapshot, "VACUUM
// INTO") to `dest`, by way of dest with the extension "partial" that is then
// renamed over dest; a leftover temporary file is replaced. The parent
// folder is made (0700) when missing. Fails with "creating {folder}" or
// "backing up to {temporary path}" over the cause, or with the rename's
// message alone; a half-written file never takes the final name.
// REQUIRES: the store, with no transaction open on its connection.
Status write(store::Store& store, const std::string& dest);

// Deletes the oldest backups of `folder` (by name, which orders them by
// date) until at most `keep` remain. Only files whose name is UTF-8, starts
// with "kiv-backup-" and ends with ".db" count; nothing else is touched. A
// failed listing is returned as it is; the first failed deletion ends the
// pruning with "removing old backup {path}" over the cause.
Status prune(const std::string& folder, size_t keep);

}  // namespace kiv_core::backup
