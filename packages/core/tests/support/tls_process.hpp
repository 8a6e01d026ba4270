#pragma once
// A child process for TLS tests (openssl s_client / s_server / x509 as the
// foreign side), and a temporary folder for the files it reads. The child's
// standard output and error arrive on one pipe; it is killed when the handle
// goes, so no test leaves one behind.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane::test {

class TlsProcess {
 public:
  // Starts `argv` (argv[0] looked up in PATH) with `input` on its standard
  // input, which is then closed.
  static TlsProcess start(std::vector<std::string> argv, std::string input = {});

  TlsProcess(TlsProcess&& other) noexcept;
  TlsProcess& operator=(TlsProcess&&) = delete;
  ~TlsProcess();

  // Reads output until a line containing `needle` arrives (returned) or the
  // time is up / the output ends (nullopt).
  std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds timeout);
  // Waits for the exit (status, or -signal) and collects the rest of the
  // output; kills the child when `timeout` passes first.
  int wait(std::chrono::milliseconds timeout);
  const std::string& output() const { return output_; }

 private:
  TlsProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  bool read_some(std::chrono::milliseconds timeout);  // false at the end of the output or on time-out

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::size_t scanned_ = 0;  // where wait_for_line looks next
  bool reaped_ = false;
};

// Runs a command to its end (bounded) and returns its status and output.
struct TlsCommandResult {
  int status = -1;
  std::string output;
};
TlsCommandResult run_tls_command(std::vector<std::string> argv, std::string input = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

class TlsTempDir {
 public:
  TlsTempDir();
  ~TlsTempDir();
  TlsTempDir(const TlsTempDir&) = delete;
  TlsTempDir& operator=(const TlsTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to a file in the folder and returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quillvane::test
