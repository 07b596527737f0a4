/*
 * Makes dated database copies and thins out old ones. For each folder, daily() builds the target
 * path, skips the folder if that name is taken, and otherwise runs write() and then prune(). No
 * state is kept between calls: the file names alone tell which days are done and which copies are
 * oldest. Pruning comes after writing, so a failed copy costs no older backup.
 */
#include "core/files/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/base/json.hpp"
#include "core/base/paths.hpp"

namespace kiv_core::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".db";
constexpr mode_t kBackupFileMode = 0600;

Error sys_error(int err) { return Error(std::strerror(err)); }

bool counts_as_backup(std::string_view name) {
  // The length test comes first because substr throws when its start lies past the end; it also
  // keeps prefix and suffix from overlapping, so the shortest match has 11 + 3 = 14 bytes.
  return is_utf8(name) && name.size() >= kPrefix.size() + kSuffix.size() &&
         name.substr(0, kPrefix.size()) == kPrefix &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

std::string file_name(std::string_view date) {
  return std::string(kPrefix) + std::string(date) + std::string(kSuffix);
}

std::vector<Result<std::string>> daily(store::Store& store, const std::vector<std::string>& folders,
                                       size_t keep, std::string_view date) {
  std::vector<Result<std::string>> out;
  out.reserve(folders.size());
  for (const std::string& folder : folders) {
    std::string target = (fs::path(folder) / file_name(date)).string();
    struct stat st {};
    // lstat does not follow links, so even a dangling link of this name counts as done.
    if (::lstat(target.c_str(), &st) == 0) {  // done for today, whatever it holds
      out.emplace_back(target);
      continue;
    }
    // The lambda is called at once, so an early return from a failed write ends this folder's work
    // and not the loop.
    auto done = [&]() -> Status {
      KIV_TRY(write(store, target));
      return prune(folder, keep);
    }();
    if (done) {
      out.emplace_back(target);
    } else {
      out.emplace_back(std::unexpected(std::move(done.error())));
    }
  }
  return out;
}

Status write(store::Store& store, const std::string& dest) {
  fs::path target(dest);
  fs::path parent = target.parent_path();
  if (!parent.empty()) KIV_TRY(paths::make_private_dir(parent.string()));
  std::string temp = fs::path(target).replace_extension("partial").string();
  (void)::unlink(temp.c_str());  // a leftover of an interrupted run
  // VACUUM INTO accepts an empty file as its target; making it here first
  // gives the copy its private mode whatever the umask.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  kBackupFileMode);
  if (fd >= 0) {
    (void)::fchmod(fd, kBackupFileMode);
    ::close(fd);
  }
  {
    auto st = KIV_TRY_CTX(store.conn().prepare("VACUUM INTO ?1"), "backing up to " + temp);
    st.bind(1, utf8_lossy(temp));
    KIV_TRY_CTX(st.run(), "backing up to " + temp);
  }
  // Both names share one folder, so the rename stays within a directory and replaces dest in one
  // step.
  if (::rename(temp.c_str(), dest.c_str()) != 0) return fail(sys_error(errno));
  return {};
}

Status prune(const std::string& folder, size_t keep) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return fail(sys_error(errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;  // the end, or an entry that cannot be read: skipped
    if (counts_as_backup(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  // With 5 names and keep 3, k = 0 and 1 delete the two lowest names, and 3 > 3 stops the loop. k
  // cannot pass names.size(), since 0 > keep is false, so the subtraction never wraps.
  for (size_t k = 0; names.size() - k > keep; ++k) {
    std::string path = (fs::path(folder) / names[k]).string();
    if (::unlink(path.c_str()) != 0)
      return fail(sys_error(errno).context("removing old backup " + path));
  }
  return {};
}

}  // namespace kiv_core::backup
