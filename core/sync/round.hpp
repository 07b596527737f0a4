// The steps of one sync round, in the order run_with_files runs them:
//
//   open_session → push_unsent → upload_files → pull_pages → stamp_last_sync
//
// Lock rule for every step: the caller does not hold the store lock; a step
// takes it (through `shared`) only for its short store reads and writes and
// never holds it during a request to the relay or a file read or write, so
// the desktop stays responsive while a round waits on the network. Every
// step checks the lock for poison when it takes it ("database lock
// poisoned"). An error ends the round; what earlier steps wrote stays.
// Internal to core/sync.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/sync/sync.hpp"

namespace kiv_core::sync {

// What the steps of one round share: the configuration read when it began,
// this device's id, and the relay client made from them.
struct Session {
  Config config;
  std::string device;
  Client client;
};

// Reads the configuration and the device id under the store lock, releases
// it, then makes the relay client. Fails with "Sync is not turned on", the
// stored code's or the meta read's error, or the client's refusal of the
// relay address.
// LOCKS: takes the store lock once.
Result<Session> open_session(LockedStore& shared);

// Sends the unsent changes: reads them and their watermark under the lock;
// with the lock released seals every batch of kBatchChanges before the first
// request, then pushes them in order; marks them sent under the lock.
// Returns the number of changes sent; with nothing unsent it sends nothing.
// A failed push reads "sending changes" over the relay's error and leaves
// every change unsent.
// LOCKS: takes the store lock to read and again to mark.
Result<size_t> push_unsent(LockedStore& shared, Session& session);

// Sets counts.files_full from meta "files_full_at" (a full report less than
// kFilesFullPauseSeconds old, and a files folder given). Unless full or no
// folder is given, uploads the attachment files not sent yet, one request
// each: a missing file is left for a later round, one over kMaxFileBytes is
// marked sent without uploading, a full answer stores "files_full_at" and
// ends the uploads. Each sent file is marked "file_up:{id}" and counted in
// counts.files. A failed upload reads "sending a file" over the relay's error.
// LOCKS: takes the store lock for the full test, for the list of pending
// files, and once per file to mark it; never while reading or sending one.
Status upload_files(LockedStore& shared, Session& session,
                    const std::optional<std::filesystem::path>& files_dir, SyncCounts& counts);

// Pulls page by page from the stored cursor until a page comes back empty.
// Per page, with the lock released: opens every item of other devices, saves
// received files under `files_dir` (dropped when none is given); then under
// the lock applies the page's changes, marks its files "file_up:{id}" and
// stores the new cursor. Adds to counts.pulled, counts.applied and
// counts.files. A page that does not raise the cursor fails ("fetching
// changes": the relay would otherwise serve it again without end).
// LOCKS: takes the store lock to read the cursor and to store each page.
Status pull_pages(LockedStore& shared, Session& session,
                  const std::optional<std::filesystem::path>& files_dir, SyncCounts& counts);

// Stores meta "sync_last" (now) when the round sent or received anything.
// LOCKS: takes the store lock when it writes.
Status stamp_last_sync(LockedStore& shared, const SyncCounts& counts);

}  // namespace kiv_core::sync
