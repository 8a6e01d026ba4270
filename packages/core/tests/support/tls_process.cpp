/*
 * Runs a foreign program as a child process and collects what it prints. Starting forks, feeds the
 * whole input and keeps only the reading end of the output pipe; from then on, waiting for a line
 * or for the exit pulls output through one polling read into a single growing string. A closed
 * output descriptor (-1) marks the end of the output, and a separate flag records that the child's
 * exit status was collected. A temporary folder that removes itself holds the files such programs
 * need.
 */
#include "support/tls_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace quillvane::test {

TlsProcess TlsProcess::start(std::vector<std::string> argv, std::string input) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of its
  // own input, it would never see end of file. The copies dup2 makes on 0, 1 and 2 stay open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Built before the fork: the child of a threaded program must not allocate.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    execvp(args[0], args.data());
    // 127 is the shell's status for a command not found. `_exit` skips the exit handlers and stdio
    // buffers copied from the parent.
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held this write end, reading the output would never report its end.
  close(out_pipe[1]);
  // Small inputs fit the pipe buffer, so writing cannot block here.
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);
  return TlsProcess(pid, out_pipe[0]);
}

TlsProcess::TlsProcess(TlsProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      output_(std::move(other.output_)),
      scanned_(other.scanned_),
      reaped_(other.reaped_) {}

TlsProcess::~TlsProcess() {
  if (pid_ > 0 && !reaped_) {
    // The wait after the kill collects the child, so no zombie remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

bool TlsProcess::read_some(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return false;
  pollfd pfd{out_fd_, POLLIN, 0};
  int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char buffer[4096];
  ssize_t n = read(out_fd_, buffer, sizeof buffer);
  // End of output or a read error closes the descriptor, while a time-out leaves it open, so
  // callers can tell the two apart by `out_fd_`.
  if (n <= 0) {
    close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> TlsProcess::wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (;;) {
      // Only finished lines are tested, and each is passed over for good, matching or not. With
      // "a\nb\nc" and needle "b", the result is "b" and `scanned_` becomes 4; "c" waits for its
      // newline.
      auto end = output_.find('\n', scanned_);
      if (end == std::string::npos) break;
      std::string line = output_.substr(scanned_, end - scanned_);
      scanned_ = end + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) return std::nullopt;
  }
}

int TlsProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The output is drained before the exit is awaited, since a child blocked on a full pipe would
  // never exit.
  while (out_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    read_some(left);
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) {
    // Output closed or time up: give the child until the deadline, then kill it.
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        break;
      }
      usleep(10'000);
    }
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed here by SIGKILL gives -9, which no normal exit status can equal.
  return -WTERMSIG(status);
}

TlsCommandResult run_tls_command(std::vector<std::string> argv, std::string input, std::chrono::milliseconds timeout) {
  auto process = TlsProcess::start(std::move(argv), std::move(input));
  int status = process.wait(timeout);
  return {status, process.output()};
}

TlsTempDir::TlsTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillvane-tls-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TlsTempDir::~TlsTempDir() {
  std::error_code ignored;
  // The error_code form reports failure without throwing, as a destructor must not.
  std::filesystem::remove_all(path_, ignored);
}

std::string TlsTempDir::write(std::string_view name, std::string_view content) const {
  auto file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file.string();
}

}  // namespace quillvane::test
