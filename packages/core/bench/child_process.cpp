/*
 * Runs one program to its end and measures its time, processor use, memory and output. The child's
 * standard output goes into a pipe, and one loop both drains it and samples the child's memory,
 * since the child would block on a full pipe if nothing read it. The end of the pipe ends the
 * loop; only then is the child waited for, which gives its exit status and processor times. A pipe
 * or spawn that fails gives a result with ok still false.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

namespace quillvane::bench {

namespace {

// The peak resident set of a running process, in KiB (0 once it is gone).
// The kernel's own figure for a child (wait4's ru_maxrss) would also count
// this process's memory, which the child shared until it ran its program.
long peak_rss_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& args) {
  ChildRun run;
  int pipe_fds[2];
  // Both ends close when the child starts its program; it keeps only the copy made on descriptor
  // 1, as dup2 clears the flag there.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  char buffer[4096];
  for (;;) {
    run.peak_rss_kib = std::max(run.peak_rss_kib, peak_rss_of(pid));
    pollfd ready{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
    // A quiet child still gets its memory sampled about every 10 ms: a timeout goes back to the
    // sampling instead of blocking in read.
    if (::poll(&ready, 1, 10) == 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace quillvane::bench
