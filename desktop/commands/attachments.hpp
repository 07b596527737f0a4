// The attachment commands: attaching files the user picked or bytes the
// page holds, removing an attachment, opening its copy in the default
// application, and handing its bytes to the page.
//
// Only the store work (recording, looking up the copy's path) runs under
// the store lock; temporary files, file checks, reading and opening happen
// outside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/access.hpp"
#include "desktop/dispatch.hpp"

namespace kiv_desktop_lib {

// Attaches copies of the files at `paths` to the task; answers the new ids
// in the order of the paths (an empty list answers []). Each path must lead
// (after links) to a regular file, else "{path} is not a regular file" and
// nothing is copied. An attempt that fails removes the copies it made and
// nothing else, so a retried or failed call leaves no orphan folders in the
// files folder and never takes a file that another attach (another window
// or process) or a sync round wrote there meanwhile.
// Other failures: "Query returned no rows" (no such task), "creating {}",
// "copying {}".
Outcome<std::vector<std::string>> add_attachments(AppState& s, const FilesDir& f,
                                                  const std::string& task_id,
                                                  const std::vector<std::string>& paths);

// Attaches `bytes` as a file named by the base name of `name`: writes them
// into a fresh private temporary folder (kiv-XXXXXX, mode 0700), attaches
// that file, and removes the folder whatever happened. Answers a list of
// the one new id. Failures as add_attachments, or the system's message
// when the temporary folder or file cannot be made.
Outcome<std::vector<std::string>> add_attachment_bytes(AppState& s, const FilesDir& f,
                                                       const std::string& task_id,
                                                       const std::string& name,
                                                       const std::string& bytes);

// Hides an attachment (undoable); its copy stays on disk.
Outcome<void> remove_attachment(AppState& s, const std::string& id);

// The path of an attachment's copy, removed attachments included; the
// stored path is checked before it is joined to the files folder.
Outcome<std::string> attachment_path(AppState& s, const FilesDir& f, const std::string& id);

// Opens the attachment's copy in its default application. Fails with
// "The file is missing: {path}" when nothing is there and with
// "{path} is not a regular file" for anything but a file. Execute
// permission is taken off the copy before it is opened.
Outcome<void> open_attachment(AppState& s, const FilesDir& f, const std::string& id);

// The whole content of the attachment's copy. Fails with
// "The file is missing: {path} ({reason})" when it cannot be read.
Outcome<std::string> attachment_data(AppState& s, const FilesDir& f, const std::string& id);

// Wrappers for the command table.
Answer add_attachments_cmd(const Call& c);
Answer add_attachment_bytes_cmd(const Call& c);
Answer remove_attachment_cmd(const Call& c);
Answer open_attachment_cmd(const Call& c);
Answer attachment_data_cmd(const Call& c);

}  // namespace kiv_desktop_lib
