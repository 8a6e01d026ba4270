/*
 * Starts a command in a network namespace with two pipes as its standard input and output, and
 * talks to it in lines. Output read from the pipe collects in one buffer, from which the reading
 * methods cut whole lines. A process is reaped in one place, `wait`, which keeps the status, and
 * `kill` and the destructor go through it.
 */
#include "support/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace quillvane::testing {

PeerProcess::PeerProcess(const std::string& host, const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the children: a peer holding a copy of its own
  // input's write end would never see that input end. The copies made on 0 and 1 below lose the
  // flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> full = {"ip", "netns", "exec", host};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // Points into `full`, which must not change before the spawn.
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  // `ip netns exec` enters the namespace and execs the command: the pid is the peer's.
  const int rc = ::posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ);
  // The parent gives up the child's ends, or reading would not reach the end of the output when
  // the peer exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  in_fd_ = in[1];
  out_fd_ = out[0];
}

PeerProcess::~PeerProcess() {
  close_input();
  if (pid_ > 0 && !reaped_) kill();
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool PeerProcess::write_line(const std::string& line) {
  if (in_fd_ < 0) return false;
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take only part of the data; the rest goes in the next round.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void PeerProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the time, so a line already buffered is returned even with a timeout of 0.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      // Goes round once more, finds neither a newline nor an open pipe, and returns nullopt.
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> PeerProcess::read_line_starting(const std::string& prefix,
                                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // All lines share one deadline, and those that do not match are dropped.
    auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
  }
}

void PeerProcess::kill() {
  // After reaping, the system may give the pid to another process, so it must not be signalled.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  (void)wait(std::chrono::seconds(10));
}

int PeerProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // Exit status 3 gives 3, death by SIGKILL gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      timeout = std::chrono::seconds(10);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quillvane::testing
