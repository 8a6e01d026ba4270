#pragma once
// A thread that reads one descriptor (the terminal, standard input) and
// hands on what it reads, for as long as its owner keeps it: stopping it
// wakes it wherever it waits and joins it, so it never outlives what it
// hands its bytes to.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include <quillvane/util/error.hpp>

namespace tallowmere_cli::platform {

// Why the reading ended.
enum class ReadEnd {
  EndOfInput,
  Error,    // a read or wait failed
  Handler,  // `on_read` returned false
  Stopped,  // the owner stopped it
};

struct ReadHandler {
  // Bytes read, or empty when the wait that `next_wait` allowed ran out.
  // False ends the reading.
  std::function<bool(std::string_view)> on_read;
  // How long the next wait for input may last; none: for as long as it
  // takes. Unset: always none.
  std::function<std::optional<std::chrono::milliseconds>()> next_wait{};
  // Called once the reading has ended, on the thread.
  std::function<void(ReadEnd)> on_end{};
};

class ReaderThread {
 public:
  ReaderThread() = default;
  // Starts reading a duplicate of `fd` (the thread owns and closes it);
  // `interrupt` is called by `stop` to end an `on_read` that waits on
  // something else (a full channel, say).
  [[nodiscard]] static quillvane::Result<ReaderThread> start(int fd, ReadHandler handler,
                                                             std::function<void()> interrupt = {});

  ReaderThread(ReaderThread&& other) noexcept;
  ReaderThread& operator=(ReaderThread&& other) noexcept;
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  ~ReaderThread() { stop(); }

  // Ends the reading and waits for the thread; later calls do nothing.
  void stop();

 private:
  std::thread thread_;
  int wake_fd_ = -1;  // written to by `stop`
  std::function<void()> interrupt_;
};

}  // namespace tallowmere_cli::platform
