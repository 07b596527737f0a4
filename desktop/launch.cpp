/*
 * Hands a path or web address to one launch step, which uses an installed launcher if there is one
 * and otherwise spawns the system opener. Success from the built-in opener means only that the
 * process started, since its exit status is dropped.
 */
#include "desktop/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace kiv_desktop_lib {

namespace {

std::mutex g_launcher_mutex;
Launcher g_launcher;  // empty: the default

// Starts "gio open -- TARGET" with its standard streams on /dev/null, and a
// detached thread that waits for it so that it never lingers as a zombie.
kiv_core::Status spawn_opener(const std::string& target) {
  std::vector<std::string> args = {"gio", "open", "--", target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawnp needs a null-terminated array. The pointers refer into args, which must not
  // change until the spawn call returns.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is read here rather than errno.
  if (rc != 0) return kiv_core::fail(std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

kiv_core::Status launch(const std::string& target) {
  // The launcher is copied under the lock and called after it is released, so a slow launcher does
  // not hold up set_launcher.
  Launcher launcher;
  {
    std::lock_guard lock(g_launcher_mutex);
    launcher = g_launcher;
  }
  return launcher ? launcher(target) : spawn_opener(target);
}

}  // namespace

kiv_core::Status open_path(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return kiv_core::fail(ec.message());
  return launch(absolute.string());
}

kiv_core::Status open_url(const std::string& url) {
  // rfind with position 0 can match only at the start, making this a prefix test.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
    return kiv_core::fail("not a web address: " + url);
  return launch(url);
}

void set_launcher(Launcher launcher) {
  std::lock_guard lock(g_launcher_mutex);
  g_launcher = std::move(launcher);
}

}  // namespace kiv_desktop_lib
