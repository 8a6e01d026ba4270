/*
 * Switches the terminal to raw mode and back, and wraps size queries and complete writes to
 * standard output. The mode to restore lives in one process-wide SavedMode, while RawMode holds
 * the descriptor and whether it has something to undo. The guard's destructor, an explicit restore
 * and the exit handler meet in restore_saved_mode, whose mutex and active flag let the first one
 * act and turn later calls into no-ops.
 */
#include "platform/console.hpp"

#include "platform/fatal_signals.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace tallowmere_cli::platform {

namespace {

// ---- raw mode ----

// The mode to put back, kept outside the guard so that the exit handler can
// restore it even when the guard is never destroyed (std::exit, a lost guard).
struct SavedMode {
  std::mutex mutex;
  bool active = false;
  int fd = -1;
  termios original{};
};

SavedMode& saved_mode() {
  static SavedMode* saved = new SavedMode;  // never destroyed: used by the exit handler
  return *saved;
}

int restore_saved_mode() {
  SavedMode& saved = saved_mode();
  std::lock_guard lock(saved.mutex);
  if (!saved.active) return 0;
  // Cleared before the attempt, so a later call does not write an old mode over whatever has been
  // set since.
  saved.active = false;
  forget_terminal_mode();
  while (::tcsetattr(saved.fd, TCSANOW, &saved.original) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void restore_at_exit() { (void)restore_saved_mode(); }

}  // namespace

// Terminals count from 1 and take the row first: column 4, row 9 becomes "10;5H" after the
// introducer.
std::string move_to(std::uint16_t column, std::uint16_t row) {
  return fmt::format("{}{};{}H", kControlSequenceIntroducer, unsigned{row} + 1, unsigned{column} + 1);
}

std::optional<TerminalSize> terminal_size() {
  winsize size{};
  // Asked first, so that the size is still found when standard output is redirected.
  int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    int rc = ::ioctl(tty, TIOCGWINSZ, &size);
    ::close(tty);
    if (rc == 0) return TerminalSize{size.ws_col, size.ws_row};
  }
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return TerminalSize{size.ws_col, size.ws_row};
  return std::nullopt;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) != 0; }

quillvane::Result<void> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return quillvane::fail(quillvane::os_error(errno));
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

quillvane::Result<void> terminal_available() {
  if (stdin_is_terminal()) return {};
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return quillvane::fail(quillvane::os_error(errno));
  ::close(fd);
  return {};
}

quillvane::Result<RawMode> RawMode::enable() {
  int fd = STDIN_FILENO;
  bool owns_fd = false;
  if (!stdin_is_terminal()) {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return quillvane::fail(quillvane::os_error(errno));
    owns_fd = true;
  }
  RawMode guard(fd, owns_fd);  // closes an opened descriptor on every return below

  termios original{};
  if (::tcgetattr(fd, &original) != 0) return quillvane::fail(quillvane::os_error(errno));
  termios raw = original;
  ::cfmakeraw(&raw);

  SavedMode& saved = saved_mode();
  {
    std::lock_guard lock(saved.mutex);
    if (saved.active) return quillvane::fail("The terminal is already in raw mode");
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return quillvane::fail(quillvane::os_error(errno));
    // Set after tcsetattr has succeeded, so a failed switch leaves nothing to restore.
    saved.active = true;
    saved.fd = fd;
    saved.original = original;
    // A signal that kills the process skips the guard and the exit handler.
    restore_terminal_mode_on_fatal_signal(fd, original);
  }
  static std::once_flag registered;
  // Registered once per process, however many guards are enabled over time.
  std::call_once(registered, [] { std::atexit(restore_at_exit); });
  guard.active_ = true;
  return guard;
}

// Empties the source, so its destructor neither restores the mode nor closes the descriptor the
// new guard now holds.
RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owns_fd_(std::exchange(other.owns_fd_, false)),
      active_(std::exchange(other.active_, false)) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    owns_fd_ = std::exchange(other.owns_fd_, false);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

RawMode::~RawMode() { release(); }

quillvane::Result<void> RawMode::restore() {
  // A guard refused because another holds raw mode is inactive, and must not undo that other
  // guard's mode.
  if (!active_) return {};
  active_ = false;
  if (int code = restore_saved_mode(); code != 0) return quillvane::fail(quillvane::os_error(code));
  return {};
}

void RawMode::release() {
  (void)restore();
  // Closed after restore, which still uses this descriptor through the saved state.
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  owns_fd_ = false;
}

}  // namespace tallowmere_cli::platform
