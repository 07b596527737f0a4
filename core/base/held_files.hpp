// The files this process holds open, as the kernel names them now: where a
// file went after it was moved while open. Linux shows them in
// /proc/self/fd; nothing here opens, locks or closes any of them (closing a
// second descriptor of a file would drop the record locks that SQLite holds
// on it).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kiv_core::held_files {

// Where an open file is now.
struct Whereabouts {
  // Its path as the kernel names it; meaningless when `deleted`.
  std::string path;
  // No name is left for it: it was deleted (or moved to another disk,
  // which copies it and deletes the original).
  bool deleted = false;
};

// Where the file with `device` and `inode` that a descriptor of this
// process has open is now; none when no descriptor of this process is on
// it, or the descriptors cannot be looked at.
std::optional<Whereabouts> find(dev_t device, ino_t inode);

// True when a descriptor of this process has the file with `device` and
// `inode` open.
bool holds(dev_t device, ino_t inode);

// Renames `from` to `to` unless something is at `to` already; false (with
// errno set) when it did not rename.
bool rename_without_replacing(const std::string& from, const std::string& to);

// Renames `from` to the first of `base`, `base`-2, `base`-3, ... (up to
// `base`-99) that nothing is at, replacing nothing; the name it took, or
// none (errno set) when it did not rename.
std::optional<std::string> rename_to_free_name(const std::string& from, const std::string& base);

// A name in `folder` of the file with `device` and `inode` (a second name
// that a file got with a hard link, say): the path of the first such entry
// found, or none. Looks at regular files only, without following links.
std::optional<std::string> name_in_folder(const std::string& folder, dev_t device, ino_t inode);

}  // namespace kiv_core::held_files
