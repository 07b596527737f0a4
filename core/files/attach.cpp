#include "core/files/attach.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

// Copies the regular file `from` to the new file `to` (which must not
// exist), mode 0600 whatever the umask. Returns the bytes copied, or the
// system's message ("not a regular file" for a pipe or a device, which is
// opened without blocking and never read).
Result<int64_t> copy_file(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) return fail(sys_error(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(sys_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(sys_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kCopyMode));
  if (out.get() < 0) return fail(sys_error(errno));
  if (::fchmod(out.get(), kCopyMode) != 0) return fail(sys_error(errno));
  int64_t total = 0;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sys_error(errno));
      }
      done += w;
    }
    total += n;
  }
  if (::close(out.release()) != 0) return fail(sys_error(errno));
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

// The files of the folder `rel` below `root`, mirrored under `dest`.
Status mirror(const fs::path& root, const fs::path& rel, const fs::path& dest, size_t& count) {
  fs::path here = root / rel;
  std::vector<std::string> names = KIV_TRY(entries(here.string()));
  for (const std::string& n : names) {
    fs::path child = rel / n;
    struct stat st {};
    if (::lstat((root / child).c_str(), &st) != 0) return fail(sys_error(errno));
    if (S_ISDIR(st.st_mode)) {
      KIV_TRY(mirror(root, child, dest, count));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links and devices are not attachments
    fs::path target = dest / child;
    struct stat there {};
    if (::lstat(target.c_str(), &there) == 0) continue;  // never compared or replaced
    KIV_TRY(make_dirs(target.parent_path().string(), kDirMode));
    KIV_TRY(copy_file((root / child).string(), target.string()));
    ++count;
  }
  return {};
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

  std::vector<Copied> copied;
  for (const std::string& source : paths) {
    std::string name = utf8_lossy(base_name(source));
    std::string safe = safe_file_name(name);
    std::string folder_id = store::new_id();
    std::string folder = (fs::path(files_dir) / folder_id).string();
    KIV_TRY_CTX(make_dirs(folder, kDirMode), "creating " + folder);
    int64_t size = KIV_TRY_CTX(copy_file(source, (fs::path(folder) / safe).string()),
                               "copying " + source);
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
  size_t count = 0;
  for (const std::string& n : folders) {
    struct stat entry {};
    if (::lstat((fs::path(files_dir) / n).c_str(), &entry) != 0) return fail(sys_error(errno));
    if (!S_ISDIR(entry.st_mode)) continue;  // only the per-attachment folders hold copies
    KIV_TRY(mirror(files_dir, n, dest, count));
  }
  return count;
}

}  // namespace kiv_core::attach
