#pragma once
// A peer of the WebRTC tests in a process of its own: started on a test host
// (`ip netns exec`), spoken to in lines on its standard input and output
// (its standard error goes to the test's). Killed when the handle goes.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillvane::testing {

class PeerProcess {
 public:
  // Runs `argv` (argv[0] looked up on PATH) inside namespace `host`.
  PeerProcess(const std::string& host, const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool write_line(const std::string& line);
  void close_input();
  // The next line (without its newline), or nullopt at the end of the
  // output or when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // The next line that starts with `prefix`, the prefix removed.
  std::optional<std::string> read_line_starting(const std::string& prefix, std::chrono::milliseconds timeout);

  void kill();  // SIGKILL, then reaped
  // The exit status (or -signal); kills the process when `timeout` passes.
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace quillvane::testing
