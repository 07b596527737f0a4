/*
 * Attaches files or raw bytes to a task, hides attachments, and opens or reads the stored copies.
 * Both ways of adding end in kiv_core::attach::add, which works from paths, so bytes are first
 * written to a file in a TempFolder that lives until the call returns. Opening and reading both
 * start with attachment_path, which holds the store just for the lookup, and then check the file
 * on disk. The wrappers at the end decode a Call, run the matching body and build the Answer.
 */
#include "desktop/commands/attachments.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/files/attach.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/launch.hpp"

namespace kiv_desktop_lib {

namespace fs = std::filesystem;
using kiv_core::store::Store;

namespace {

// Returns a copy of the text, because a later strerror call may overwrite the buffer it points to.
std::string os_error(int err) { return std::strerror(err); }

// A private temporary folder, removed with its content when dropped.
class TempFolder {
 public:
  static Outcome<TempFolder> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // Without a usable temporary directory from the environment, /tmp serves as the base.
    if (ec) base = "/tmp";
    std::string tmpl = (base / "kiv-XXXXXX").string();
    // mkdtemp creates the folder and replaces the six X in place, so tmpl must be writable and
    // afterwards holds the real path: "/tmp/kiv-XXXXXX" goes in, and the same text with six other
    // characters comes out.
    if (!mkdtemp(tmpl.data())) return std::unexpected(os_error(errno));
    return TempFolder(tmpl);
  }
  // The source is left with an empty path, which its destructor takes as nothing to remove.
  // Otherwise the folder would vanish as soon as make() handed it over.
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  // Assigning would overwrite path_ and lose track of the folder it named. As a move constructor
  // is declared, copying is ruled out too, so each folder has one owner.
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor; the failure
    // is ignored.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Writes `bytes` to a new file (0600, not following a link).
Outcome<void> write_new_file(const std::string& path, const std::string& bytes) {
  // O_EXCL makes the open fail if the name already exists, so no existing file is overwritten.
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may take fewer bytes than asked. With 10 bytes and a first write of 4, p moves on by 4
  // and left becomes 6 for the next round. Empty input skips the loop and leaves an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A signal arrived before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

Outcome<std::vector<std::string>> add_attachments(AppState& s, const FilesDir& f,
                                                  const std::string& task_id,
                                                  const std::vector<std::string>& paths) {
  // Only regular files: a FIFO or a device would block the copy while the
  // store is held.
  for (const std::string& p : paths) {
    // stat follows links, so a link is judged by what it leads to. A path that stat cannot reach
    // is not refused here but goes on to attach::add.
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(p + " is not a regular file");
  }
  // A failed attempt removes the copies it made itself, so a repeated attempt
  // starts clean and files other attaches write meanwhile stay.
  return with(s, [&](Store& store) {
    return kiv_core::attach::add(store, f.path, task_id, paths);
  });
}

Outcome<std::vector<std::string>> add_attachment_bytes(AppState& s, const FilesDir& f,
                                                       const std::string& task_id,
                                                       const std::string& name,
                                                       const std::string& bytes) {
  std::string file_name = kiv_core::attach::base_name(name);
  // Must stay a local of the whole function: its destructor removes the source file, which `with`
  // still needs for every attempt at the copy.
  auto folder = TempFolder::make();
  if (!folder) return std::unexpected(folder.error());
  std::string path = folder->path() + "/" + file_name;
  // Written before `with`, not inside it: a repeated attempt would meet its own earlier file and
  // fail on O_EXCL, and the store would be held during the write.
  auto written = write_new_file(path, bytes);
  if (!written) return std::unexpected(written.error());
  return with(s, [&](Store& store) {
    return kiv_core::attach::add(store, f.path, task_id, std::vector<std::string>{path});
  });
}

Outcome<void> remove_attachment(AppState& s, const std::string& id) {
  return with(s, [&](Store& store) { return kiv_core::attach::remove(store, id); });
}

Outcome<std::string> attachment_path(AppState& s, const FilesDir& f, const std::string& id) {
  return with(s, [&](Store& store) { return kiv_core::attach::path(store, f.path, id); });
}

Outcome<void> open_attachment(AppState& s, const FilesDir& f, const std::string& id) {
  auto path = attachment_path(s, f, id);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::unexpected("The file is missing: " + *path);
  if (!S_ISREG(st.st_mode)) return std::unexpected(*path + " is not a regular file");
  // A copy that came from another device must never run as a program.
  if (st.st_mode & 0111) ::chmod(path->c_str(), st.st_mode & 0666);
  // Runs after the store has been let go, so starting the application does not keep other commands
  // waiting.
  auto opened = open_path(*path);
  // The Outcome carries plain text, so only the top message of open_path's error is passed on.
  if (!opened) return std::unexpected(opened.error().top());
  return {};
}

Outcome<std::string> attachment_data(AppState& s, const FilesDir& f, const std::string& id) {
  auto path = attachment_path(s, f, id);
  if (!path) return std::unexpected(path.error());
  // Gives every failure after the lookup the same form. It reads *path, so it may be called only
  // once path is known to hold a value.
  auto missing = [&](const std::string& why) {
    return std::unexpected("The file is missing: " + *path + " (" + why + ")");
  };
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return missing(os_error(errno));
  // Checked before opening, since opening a FIFO for reading would wait for a writer.
  if (!S_ISREG(st.st_mode)) return missing("not a regular file");
  std::ifstream in(*path, std::ios::binary);
  if (!in) return missing(os_error(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return missing("read failed");
  // An empty file gives an empty string, not an error.
  return buf.str();
}

// ---------------------------------------------------------------------------
// Wrappers

Answer add_attachments_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  FilesDir* f = KIV_ARG(c.state<FilesDir>("f"));
  std::string task_id = KIV_ARG(c.text("taskId"));
  std::vector<std::string> paths = KIV_ARG(c.texts("paths"));
  return answer_of(add_attachments(*s, *f, task_id, paths));
}

Answer add_attachment_bytes_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  FilesDir* f = KIV_ARG(c.state<FilesDir>("f"));
  std::string task_id = KIV_ARG(c.text("taskId"));
  std::string name = KIV_ARG(c.text("name"));
  // Read with bytes() instead of text(), as the content can be any binary data. A bad argument
  // returns here, before a temporary folder is made.
  std::string bytes = KIV_ARG(c.bytes("bytes"));
  return answer_of(add_attachment_bytes(*s, *f, task_id, name, bytes));
}

Answer remove_attachment_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  std::string id = KIV_ARG(c.text("id"));
  return answer_of(remove_attachment(*s, id));
}

Answer open_attachment_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  FilesDir* f = KIV_ARG(c.state<FilesDir>("f"));
  std::string id = KIV_ARG(c.text("id"));
  return answer_of(open_attachment(*s, *f, id));
}

Answer attachment_data_cmd(const Call& c) {
  AppState* s = KIV_ARG(c.state<AppState>("s"));
  FilesDir* f = KIV_ARG(c.state<FilesDir>("f"));
  std::string id = KIV_ARG(c.text("id"));
  auto data = attachment_data(*s, *f, id);
  if (!data) return Answer::error(data.error());
  // Does not go through answer_of, which would write the string as JSON; the raw bytes are
  // answered instead, moved to spare a copy of the whole file.
  return Answer::bytes(std::move(*data));
}

}  // namespace kiv_desktop_lib
