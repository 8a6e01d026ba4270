#pragma once
// The application side of the receive tests: consumes the server's events on
// a runtime, answers them by a policy the test sets, and writes a line per
// event that tests wait for (no sleeping: a condition variable wakes them).
//
// Lines: "PrepareUpload <sid>", "UploadStarted <sid> <fid>", "Done <fid> ok" or
// "Done <fid> <error>", "SessionEnded <sid> <true|false>", "PendingAborted <sid>",
// "RemoteCancel <sid> <peer>", "Register <peer> <alias>", "ServerStopped".
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/channel.hpp>
#include <quillvane/http/server/receive.hpp>

namespace quillvane::receive_testing {

using Selection = std::optional<std::set<std::string>>;

enum class UploadAnswer {
  File,                   // write to <dir>/<name>
  DropReply,              // drop the UploadStarted reply unanswered
  StreamDropAfterFirst,   // a Stream target whose receiver goes after one chunk
  StreamDiscard,          // a Stream target that takes every chunk and reports success
};

class ReceiveApp {
 public:
  ReceiveApp(boost::asio::any_io_executor executor, async::Receiver<http::server::ServerEvent> events,
             std::filesystem::path dir);
  ~ReceiveApp();  // stops the consumer and waits for it
  ReceiveApp(const ReceiveApp&) = delete;
  ReceiveApp& operator=(const ReceiveApp&) = delete;

  // Policies; default: accept every offered file, write files to `dir`.
  void set_decision(std::function<Selection(const http::server::ServerEvent::PrepareUpload&)> decide);
  void set_hold_prepare(bool hold);  // keep the replies until answer_held / drop_held
  void set_upload_answer(UploadAnswer answer);
  void set_paused(bool paused);      // stop taking events (the channel fills up)

  // Answers (or drops) the oldest held prepare-upload reply; false if none.
  bool answer_held(Selection selection);
  bool drop_held();

  std::vector<std::string> lines() const;
  // The lines once `count` have been written (at most `timeout`), each file's
  // "Done <id> …" result moved up to just after the "UploadStarted … <id>"
  // it answers. A result is written by the file's own watcher, so where it
  // falls among the lines that follow its upload is the runtime's choice.
  std::vector<std::string> lines_by_upload(std::size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until a line equal to `line` has been written.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until some line starts with `prefix`; returns it.
  std::optional<std::string> wait_for_prefix(const std::string& prefix,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many lines start with `prefix`.
  std::size_t count_prefix(const std::string& prefix) const;
  // The offered files of the last PrepareUpload.
  std::optional<http::server::ServerEvent::PrepareUpload> last_prepare_copy() const;
  // The last register notice, with the body the peer sent.
  std::optional<http::server::ServerEvent::Register> last_register_copy() const;

  const std::filesystem::path& dir() const { return dir_; }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::filesystem::path dir_;
};

// The events channel the server gets, and the app that reads it.
struct ReceiveWiring {
  async::Sender<http::server::ServerEvent> events;
  async::Receiver<http::server::ServerEvent> app_side;
};
ReceiveWiring receive_wiring(std::size_t capacity = 16);

// A fresh temporary folder, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `size` bytes of deterministic noise.
std::vector<std::uint8_t> noise(std::size_t size, std::uint32_t seed = 7);
std::string sha256_of(const std::vector<std::uint8_t>& bytes);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace quillvane::receive_testing
