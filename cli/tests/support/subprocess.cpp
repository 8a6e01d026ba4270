/*
 * Runs a child process and collects its two output streams in memory. The argument and environment
 * arrays are built before the fork, the child wires up its standard streams and execs, and the
 * parent drains both pipes. Reaping the child comes last, after its output is in.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace tallowmere_cli::testing {
namespace {

// Owns both ends; -1 marks an end already closed, which the destructor skips.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
};

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment) {
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : environment) env_strings.push_back(key + "=" + value);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once env_strings is complete: a push_back that reallocates would move
  // short strings and leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe out, err;
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(null_in, 0);
    dup2(out.write, 1);
    dup2(err.write, 2);
    // Only the three standard streams: a descriptor the test holds (a
    // listening socket) must not live on in the program.
    close_range(3, ~0U, 0);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only if execve fails; the caller then sees status 127.
    _exit(127);
  }
  close(null_in);
  // While the parent held a write end, read would never see end of file.
  close(out.write);
  out.write = -1;
  close(err.write);
  err.write = -1;

  ProcessResult result;
  // Polling both keeps a child that fills one pipe from blocking while the parent waits on the
  // other.
  std::array<pollfd, 2> fds{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit 3 gives 3; death by a signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tallowmere_cli::testing
