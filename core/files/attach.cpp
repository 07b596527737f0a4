#include "core/files/attach.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "core/base/unique_fd.hpp"

namespace kiv_core::attach {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLabelChars = 40;
// Copies and their folders are private whatever the umask: the database is,
// and it may live outside the private app data folder.
constexpr mode_t kCopyMode = 0600;
constexpr mode_t kDirMode = 0700;

Error sys_error(int err) { return Error(std::strerror(err)); }

// Whether copy_file makes sure the bytes are on the disk before it returns.
enum class Flush { no, yes };

// Copies the regular file `from` to the new file `to` (which must not
// exist), mode 0600 whatever the umask. Returns the bytes copied, or the
// system's message ("not a regular file" for a pipe or a device, which is
// opened without blocking and never read). On a failure after `to` was made
// it is removed again, so a cut-off copy never stays behind.
Result<int64_t> copy_file(const std::string& from, const std::string& to,
                          Flush flush = Flush::no) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) return fail(sys_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(sys_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(sys_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kCopyMode));
  if (out.get() < 0) return fail(sys_error(errno));
  auto failed = [&](int err) {
    ::unlink(to.c_str());
    return fail(sys_error(err));
  };
  if (::fchmod(out.get(), kCopyMode) != 0) return failed(errno);
  int64_t total = 0;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      done += w;
    }
    total += n;
  }
  if (flush == Flush::yes && ::fsync(out.get()) != 0) return failed(errno);
  if (::close(out.release()) != 0) return failed(errno);
  return total;
}

// Makes `dir` and its missing parents with `mode`; fails with the system's
// message.
Status make_dirs(const std::string& dir, mode_t mode) {
  fs::path acc;
  for (const auto& piece : fs::path(dir)) {
    acc /= piece;
    if (acc.empty() || acc == acc.root_path()) continue;
    if (::mkdir(acc.c_str(), mode) != 0 && errno != EEXIST) return fail(sys_error(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(sys_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(sys_error(ENOTDIR));
  return {};
}

// The names in the folder `dir` but "." and "..", in the order the system
// lists them; fails with the system's message when the folder can't be
// opened or read.
Result<std::vector<std::string>> entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(sys_error(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(sys_error(err));
  return names;
}

struct Copied {
  std::string name;
  std::string path;
  int64_t size;
};

// What one add has put into the files folder: its own attachment folders and
// the copies in them, removed again (copies first) unless kept. Only these
// go, so whatever another attach or a sync round writes into the files
// folder at the same time stays.
class Made {
 public:
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    if (kept_) return;
    for (const std::string& f : files_) ::unlink(f.c_str());
    for (const std::string& d : folders_) ::rmdir(d.c_str());
  }
  void folder(std::string path) { folders_.push_back(std::move(path)); }
  void file(std::string path) { files_.push_back(std::move(path)); }
  void keep() { kept_ = true; }

 private:
  std::vector<std::string> folders_;
  std::vector<std::string> files_;
  bool kept_ = false;
};

// Makes the new attachment folder `folder` inside `files_dir` (which is
// made when missing and kept), failing when it exists already: a folder
// this add made is one no one else writes to.
Status make_attachment_folder(const std::string& files_dir, const std::string& folder) {
  KIV_TRY(make_dirs(files_dir, kDirMode));
  if (::mkdir(folder.c_str(), kDirMode) != 0) return fail(sys_error(errno));
  return {};
}

// The mirror writes each copy under a name of this form beside its final
// name and renames it into place once whole: ".kiv-", a fresh id and
// ".partial". A name of this form that the attachment folder does not hold
// is a copy cut off by an interrupted pass.
constexpr std::string_view kMirrorTempPrefix = ".kiv-";
constexpr std::string_view kMirrorTempSuffix = ".partial";
constexpr size_t kIdChars = 36;

std::string mirror_temp_name() {
  return std::string(kMirrorTempPrefix) + store::new_id() + std::string(kMirrorTempSuffix);
}

bool is_mirror_temp_name(std::string_view name) {
  if (name.size() != kMirrorTempPrefix.size() + kIdChars + kMirrorTempSuffix.size()) return false;
  if (!name.starts_with(kMirrorTempPrefix) || !name.ends_with(kMirrorTempSuffix)) return false;
  std::string_view id = name.substr(kMirrorTempPrefix.size(), kIdChars);
  return id.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

// Removes the temporary copies that an interrupted pass left in `dst`, the
// mirror of the attachment folder whose names are `originals`.
void remove_cut_off_temps(const fs::path& dst, const std::set<std::string>& originals) {
  auto names = entries(dst.string());
  if (!names) return;  // not mirrored yet
  for (const std::string& n : *names) {
    if (!is_mirror_temp_name(n) || originals.count(n)) continue;
    struct stat st {};
    if (::lstat((dst / n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink((dst / n).c_str());
  }
}

// Copies `from` to `target` through a temporary file beside it that is
// flushed and then renamed over `target`, so the final name only ever holds
// a whole copy.
Status copy_whole(const fs::path& from, const fs::path& target) {
  fs::path temp = target.parent_path() / mirror_temp_name();
  KIV_TRY(copy_file(from.string(), temp.string(), Flush::yes));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(sys_error(err));
  }
  return {};
}

// Mirrors the attachment folder `src` into `dst`: each regular file that has
// no copy of its size there yet is copied; folders, links and devices in it
// are passed over.
Status mirror(const fs::path& src, const fs::path& dst, size_t& count) {
  std::vector<std::string> names = KIV_TRY(entries(src.string()));
  remove_cut_off_temps(dst, std::set<std::string>(names.begin(), names.end()));
  for (const std::string& n : names) {
    struct stat st {};
    if (::lstat((src / n).c_str(), &st) != 0) return fail(sys_error(errno));
    if (!S_ISREG(st.st_mode)) continue;  // only files are attachments
    struct stat there {};
    if (::lstat((dst / n).c_str(), &there) == 0) {
      // Something else than a file there is left alone; a file of another
      // size can only be a copy cut off by an older build.
      if (!S_ISREG(there.st_mode) || there.st_size == st.st_size) continue;
    }
    KIV_TRY(make_dirs(dst.string(), kDirMode));
    KIV_TRY(copy_whole(src / n, dst / n));
    ++count;
  }
  return {};
}

// The entry of `files_dir` that is `dest` or the folder holding it, when
// `dest` lies there (a backup folder placed in the files folder): the
// mirror and the backups beside it are no attachments. A destination deeper
// down lies in a folder that may hold a real attachment, which is mirrored.
std::optional<std::string> entry_holding(const std::string& files_dir, const std::string& dest) {
  constexpr ptrdiff_t kBackupFolderDepth = 2;
  std::error_code ec;
  fs::path root = fs::canonical(files_dir, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::weakly_canonical(dest, ec);
  if (ec) return std::nullopt;
  if (!target.has_filename()) target = target.parent_path();  // a trailing "/"
  fs::path rel = target.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return std::nullopt;
  if (std::distance(rel.begin(), rel.end()) > kBackupFolderDepth) return std::nullopt;
  return rel.begin()->string();
}

}  // namespace

std::string base_name(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") last = piece;
    i = j + 1;
  }
  if (last.empty() || last == "..") return "file";
  return std::string(last);
}

void to_json(Json& j, const Attachment& a) {
  j = Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["size"] = a.size;
  j["created_at"] = a.created_at;
}

std::string files_dir(const std::string& db_path) {
  std::string_view p = db_path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  bool root_only = !p.empty() && p.find_first_not_of('/') == std::string_view::npos;
  if (p.empty() || root_only) return "./files";
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "files";
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  return (fs::path(std::string(parent)) / "files").string();
}

std::string short_(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation
    if (chars == kLabelChars) return std::string(text.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(text);
}

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == ':' || c == '\\' || c < 0x20 || c == 0x7F) {
      out += '_';
    } else if (c == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += '_';  // a C1 control character
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::vector<std::string>> add(store::Store& store, const std::string& files_dir,
                                     const std::string& task_id,
                                     const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::string>();
  std::string title;
  {
    auto st = KIV_TRY(store.conn().cached("SELECT title FROM tasks WHERE id = ?1"));
    st.bind(1, task_id);
    title = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.text(0); }));
  }

  Made made;
  std::vector<Copied> copied;
  for (const std::string& source : paths) {
    std::string name = utf8_lossy(base_name(source));
    std::string safe = safe_file_name(name);
    std::string folder_id = store::new_id();
    std::string folder = (fs::path(files_dir) / folder_id).string();
    KIV_TRY_CTX(make_attachment_folder(files_dir, folder), "creating " + folder);
    made.folder(folder);
    std::string copy = (fs::path(folder) / safe).string();
    int64_t size = KIV_TRY_CTX(copy_file(source, copy), "copying " + source);
    made.file(copy);
    copied.push_back({std::move(name), folder_id + "/" + safe, size});
  }

  std::string label =
      copied.size() == 1
          ? "Attach \"" + copied[0].name + "\" to \"" + short_(utf8_lossy(title)) + "\""
          : "Attach " + std::to_string(copied.size()) + " files to \"" +
                short_(utf8_lossy(title)) + "\"";
  auto tx = KIV_TRY(store.begin(label));
  std::vector<std::string> ids;
  for (const Copied& c : copied) {
    ids.push_back(KIV_TRY(tx.create(store::Entity::attachment, {{"task_id", task_id},
                                                                {"name", c.name},
                                                                {"path", c.path},
                                                                {"size", c.size}})));
  }
  KIV_TRY(tx.commit());
  made.keep();
  return ids;
}

Result<std::vector<Attachment>> list(store::Store& store, const std::string& task_id) {
  auto st = KIV_TRY(store.conn().cached(
      "SELECT id, name, size, created_at FROM attachments WHERE task_id = ?1 AND deleted = 0 "
      "ORDER BY created_at, name"));
  st.bind(1, task_id);
  std::vector<Attachment> out;
  while (KIV_TRY(st.step()))
    out.push_back({st.text(0), utf8_lossy(st.text(1)), st.int64(2), utf8_lossy(st.text(3))});
  return out;
}

Result<std::string> path(store::Store& store, const std::string& files_dir,
                         const std::string& id) {
  std::string stored;
  {
    auto st = KIV_TRY(store.conn().cached("SELECT path FROM attachments WHERE id = ?1"));
    st.bind(1, id);
    stored = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.text(0); }));
  }
  fs::path out(files_dir);
  size_t i = 0;
  while (true) {
    size_t j = stored.find_first_of("/\\", i);
    std::string_view piece =
        std::string_view(stored).substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find(':') != std::string_view::npos)
      return fail(std::string(kBadPath));
    out /= std::string(piece);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out.string();
}

Status remove(store::Store& store, const std::string& id) {
  std::string name;
  {
    auto st = KIV_TRY(store.conn().cached("SELECT name FROM attachments WHERE id = ?1"));
    st.bind(1, id);
    name = KIV_TRY(sql::query_one(st, [](sql::Statement& s) { return s.text(0); }));
  }
  auto tx = KIV_TRY(store.begin("Remove \"" + short_(utf8_lossy(name)) + "\""));
  KIV_TRY(tx.set(store::Entity::attachment, id, "deleted", 1));
  KIV_TRY(tx.commit());
  return {};
}

Result<size_t> backup(const std::string& files_dir, const std::string& dest) {
  struct stat st {};
  if (::stat(files_dir.c_str(), &st) != 0) return size_t{0};
  std::vector<std::string> folders = KIV_TRY(entries(files_dir));
  std::optional<std::string> own = entry_holding(files_dir, dest);
  size_t count = 0;
  for (const std::string& n : folders) {
    if (own && n == *own) continue;
    struct stat entry {};
    if (::lstat((fs::path(files_dir) / n).c_str(), &entry) != 0) return fail(sys_error(errno));
    if (!S_ISDIR(entry.st_mode)) continue;  // only the per-attachment folders hold copies
    KIV_TRY(mirror(fs::path(files_dir) / n, fs::path(dest) / n, count));
  }
  return count;
}

}  // namespace kiv_core::attach
