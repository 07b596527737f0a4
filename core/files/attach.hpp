// Attached files: a private copy of each file in the folder "files" beside
// the database (files/<uuid>/<file name>), recorded as an attachment record
// through an undoable store transaction.
//
// A record's stored path can arrive from another device, so it is checked
// piece by piece before it is joined to a folder. Nothing recorded in the
// files folder is ever deleted here: removing an attachment hides its record
// only, so that undo brings it back with its file. The one thing removed is
// what a failed add made itself, which no record names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/store/store.hpp"

namespace kiv_core::attach {

// The refusal of a stored path that could leave the files folder.
inline constexpr std::string_view kBadPath = "bad file path from sync";

// One attachment of a task, as the task editor lists it.
struct Attachment {
  std::string id;
  std::string name;  // the file name shown to the user
  int64_t size = 0;  // bytes
  std::string created_at;
};

// {"id", "name", "size", "created_at"} in this order.
void to_json(Json& j, const Attachment& a);

// The files folder of a database file: its folder joined with "files";
// "./files" when the path has no folder (empty, or a root), "files" for a
// bare file name.
std::string files_dir(const std::string& db_path);

// Text cut for a label: more than 40 characters (Unicode scalar values)
// become the first 40 and "..."; white space is kept and counted.
// (The name `short` is a C++ keyword.)
std::string short_(std::string_view text);

// The file name a path stands for: its last piece between "/" that is not
// empty or "."; "file" when there is none or it is "..".
std::string base_name(std::string_view path);

// The name a copy is saved under: the display name with ":", "\" and
// control characters replaced by "_", so that the stored path passes the
// check of path() and means the same file on every system.
std::string safe_file_name(std::string_view name);

// Copies each file into files/<new uuid>/<safe name> (folders created as
// needed, 0700; copies 0600 whatever the umask; a source that is not a
// regular file is refused without being read), then records all of them in one transaction
// labelled "Attach \"{name}\" to \"{title}\"" or "Attach {n} files to
// \"{title}\"" (the title cut by short_), each with task_id, name (the
// source's last path piece, "file" when it has none), path "<uuid>/<safe
// name>" and size. Returns the new ids in the order of `paths`; an empty
// list returns at once. Fails before copying with "Query returned no rows"
// for an unknown task; a copy fails with "creating {folder}" or "copying
// {source}" over the system's message. On any failure nothing is recorded
// and exactly the attachment folders and copies this call made are removed
// again (the files folder itself stays); nothing else in the files folder is
// touched, so other attaches and sync rounds may write there at the same
// time. No copying happens under the write lock.
// REQUIRES: the store, held for the whole call; no Txn open.
Result<std::vector<std::string>> add(store::Store& store, const std::string& files_dir,
                                     const std::string& task_id,
                                     const std::vector<std::string>& paths);

// The task's live attachments by created_at, then name (byte order).
Result<std::vector<Attachment>> list(store::Store& store, const std::string& task_id);

// The full path of an attachment's copy (removed attachments resolve too).
// The stored path is split at every "/" and "\"; an empty piece, ".", ".."
// or a piece holding ":" fails with "bad file path from sync". Whether the
// file exists is not checked. An unknown id fails with "Query returned no
// rows".
Result<std::string> path(store::Store& store, const std::string& files_dir,
                         const std::string& id);

// Hides the attachment (deleted = 1) in one transaction labelled
// "Remove \"{name}\"" (the name cut by short_); the file stays, so undo
// brings it back. Removing a removed one records nothing. An unknown id
// fails with "Query returned no rows".
// REQUIRES: the store; no Txn open.
Status remove(store::Store& store, const std::string& id);

// Mirrors the files folder into `dest`, two levels deep: every regular file
// in a folder of the files folder is copied to the same relative place under
// dest unless a file of its size is there already (one of another size is
// the remnant of a cut-off copy and is copied again; a folder or link there
// is left alone). Plain files directly in the files folder, and folders,
// links and devices inside its folders, are passed over; so is the entry
// that is dest or holds it, when dest lies directly in the files folder or
// one folder below it. Each copy is written under a temporary name
// (".kiv-{id}.partial") beside its final one, flushed and renamed into
// place, so a full disk or a killed process never leaves a part of a file
// under the final name; a temporary name left by an interrupted pass is
// removed by the next one unless the attachment folder holds a file of that
// name. New folders are made 0700, copies 0600. Returns the number copied; 0
// when the files folder does not exist. The first failure ends the walk with
// the system's message (copies made before it stay). Touches no database.
Result<size_t> backup(const std::string& files_dir, const std::string& dest);

}  // namespace kiv_core::attach
