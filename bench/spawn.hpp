// A child process with pipes on its standard input and output, for the
// benchmarks that time the executable the way an assistant or a script
// runs it.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kiv_bench {

struct Piped {
  pid_t pid = -1;  // -1: it did not start, and no pipe is open
  int in = -1;     // its standard input: ours to write and close
  int out = -1;    // its standard output: ours to read and close
};

// Starts `argv` (argv[0] looked up in PATH unless it holds a slash) with
// `envp`, our own environment by default.
inline Piped spawn_piped(const std::vector<std::string>& argv, char* const* envp = environ) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  int to[2], from[2];
  if (::pipe(to) != 0) return {};
  if (::pipe(from) != 0) {
    ::close(to[0]);
    ::close(to[1]);
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  posix_spawn_file_actions_addclose(&fa, to[1]);
  posix_spawn_file_actions_addclose(&fa, from[0]);
  Piped p;
  int spawned = posix_spawnp(&p.pid, args[0], &fa, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(to[0]);
  ::close(from[1]);
  if (spawned != 0) {
    ::close(to[1]);
    ::close(from[0]);
    return {};
  }
  p.in = to[1];
  p.out = from[0];
  return p;
}

// Writes `bytes` to `fd`, stopping at the first failed write.
inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kiv_bench
