#pragma once
// The console on this platform: termios raw mode, the window size and the
// ANSI control sequences of the screen (colours are the terminal layer's).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quillvane/util/error.hpp>

namespace tallowmere_cli::platform {

// The escape byte and the screen's control sequences, defined here once for
// the whole program; the terminal layer builds its colours on
// kControlSequenceIntroducer.
inline constexpr char kEscape = '\x1b';
inline constexpr std::string_view kControlSequenceIntroducer = "\x1b[";
inline constexpr std::string_view kMoveToColumn0 = "\r";
inline constexpr std::string_view kClearLine = "\x1b[2K";
inline constexpr std::string_view kEraseToEndOfLine = "\x1b[K";
inline constexpr std::string_view kClearScreen = "\x1b[2J";
inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";

// Moves the cursor to a zero-based column and row.
std::string move_to(std::uint16_t column, std::uint16_t row);

struct TerminalSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};
// The size of the controlling terminal (else of whatever standard output
// is), or nothing when no terminal reports it.
std::optional<TerminalSize> terminal_size();

// Whether standard output, or standard input, is a terminal (not a file or
// a pipe).
[[nodiscard]] bool stdout_is_terminal();
[[nodiscard]] bool stdin_is_terminal();

// Writes all of `bytes` to standard output, unbuffered.
[[nodiscard]] quillvane::Result<void> write_stdout(std::string_view bytes);

// Whether a terminal is there for `RawMode::enable`: standard input is one,
// or the controlling terminal opens. Otherwise the system's reason.
[[nodiscard]] quillvane::Result<void> terminal_available();

// Raw input mode for as long as the guard lives: no echo, no line editing, no
// signal keys, no output processing (so line ends must be written as "\r\n").
// The terminal's previous mode is restored when the guard is dropped or
// `restore` is called, also at process exit should neither happen, and when a
// fatal signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS,
// SIGFPE, SIGILL) ends the process, so neither a failure path nor a kill can
// leave the terminal raw. One guard at a time.
class RawMode {
 public:
  // Uses standard input when it is a terminal, else the controlling terminal.
  [[nodiscard]] static quillvane::Result<RawMode> enable();

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Puts the previous mode back now; later calls do nothing.
  [[nodiscard]] quillvane::Result<void> restore();

  // The terminal's descriptor, for reading keys; valid while the guard is.
  int fd() const { return fd_; }

 private:
  RawMode(int fd, bool owns_fd) : fd_(fd), owns_fd_(owns_fd) {}
  void release();

  int fd_ = -1;
  bool owns_fd_ = false;
  bool active_ = false;
};

}  // namespace tallowmere_cli::platform
