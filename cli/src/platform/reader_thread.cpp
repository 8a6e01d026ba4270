/*
 * Runs a thread that polls two descriptors: a duplicate of the input, which the thread closes, and
 * an eventfd that the owner keeps for waking it. `stop` writes to the eventfd, calls the
 * interrupt, joins the thread and closes the eventfd last, so the thread can't poll a closed
 * descriptor.
 */
#include "platform/reader_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace tallowmere_cli::platform {

namespace {

ReadEnd read_until_done(int fd, int wake_fd, const ReadHandler& handler) {
  std::array<char, 65536> buffer{};
  for (;;) {
    const std::optional<std::chrono::milliseconds> wait = handler.next_wait ? handler.next_wait() : std::nullopt;
    std::array<pollfd, 2> ready{pollfd{fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    const int polled = ::poll(ready.data(), ready.size(), wait ? static_cast<int>(wait->count()) : -1);
    if (polled < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::Error;
    }
    // Tested before the input, so a stop wins even when bytes are waiting.
    if (ready[1].revents != 0) return ReadEnd::Stopped;
    if (polled == 0) {
      if (!handler.on_read(std::string_view())) return ReadEnd::Handler;
      continue;
    }
    // Also reached on a hang-up or error without `POLLIN`; the read then tells which it is.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ReadEnd::Error;
    if (n == 0) return ReadEnd::EndOfInput;
    if (!handler.on_read(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return ReadEnd::Handler;
  }
}

}  // namespace

quillvane::Result<ReaderThread> ReaderThread::start(int fd, ReadHandler handler, std::function<void()> interrupt) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return quillvane::fail(quillvane::os_error(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, since `close` may change `errno`.
    const int code = errno;
    ::close(own);
    return quillvane::fail(quillvane::os_error(code));
  }
  ReaderThread reader;
  reader.wake_fd_ = wake;
  reader.interrupt_ = std::move(interrupt);
  reader.thread_ = std::thread([own, wake, handler = std::move(handler)] {
    const ReadEnd end = read_until_done(own, wake, handler);
    ::close(own);
    if (handler.on_end) handler.on_end(end);
  });
  return reader;
}

ReaderThread::ReaderThread(ReaderThread&& other) noexcept
    : thread_(std::move(other.thread_)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      interrupt_(std::move(other.interrupt_)) {}

ReaderThread& ReaderThread::operator=(ReaderThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a `std::thread` that is still joinable would terminate the program.
    stop();
    thread_ = std::move(other.thread_);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    interrupt_ = std::move(other.interrupt_);
  }
  return *this;
}

void ReaderThread::stop() {
  // -1 marks a reader that is default-made, moved from or already stopped.
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (interrupt_) interrupt_();
  // A thread can't join itself, so `stop` must not be called from the handler's callbacks.
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
  wake_fd_ = -1;
}

}  // namespace tallowmere_cli::platform
