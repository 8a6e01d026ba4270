#pragma once
// What must not outlive a process that a fatal signal ends: partial files,
// and a terminal left raw, on the alternate screen or with its cursor
// hidden. The handlers of the fatal signals (SIGTERM, SIGHUP, SIGINT,
// SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL) are installed only
// while something is registered; they remove every registered path, then
// give the terminal back, then let the signal take its default course.
// Registration is safe against a signal arriving half-way: slots are
// claimed with atomics and paths live in fixed-size buffers.
#include <termios.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace tallowmere_cli::platform {

// How many paths can be registered at once.
inline constexpr std::size_t kFatalSignalPathSlots = 64;

// A path removed should a fatal signal end the process, for as long as the
// guard lives. Paths beyond a fixed capacity, or too long for a slot, are not
// registered (the guard then says so through `registered()`).
class RemoveOnFatalSignal {
 public:
  RemoveOnFatalSignal() = default;
  // `path` as its text (a `std::filesystem::path` converts to it).
  explicit RemoveOnFatalSignal(const std::string& path);
  RemoveOnFatalSignal(RemoveOnFatalSignal&& other) noexcept;
  RemoveOnFatalSignal& operator=(RemoveOnFatalSignal&& other) noexcept;
  RemoveOnFatalSignal(const RemoveOnFatalSignal&) = delete;
  RemoveOnFatalSignal& operator=(const RemoveOnFatalSignal&) = delete;
  ~RemoveOnFatalSignal();  // unregisters

  bool registered() const { return slot_ >= 0; }
  // Unregisters now (the file was renamed or removed).
  void release();

 private:
  int slot_ = -1;
};

// The terminal's mode to put back on a fatal signal: `fd` must stay open
// until `forget_terminal_mode`. One terminal at a time; a later call
// replaces the earlier one.
void restore_terminal_mode_on_fatal_signal(int fd, const termios& mode);
void forget_terminal_mode();

// Whether the alternate screen is in use and whether the cursor is hidden:
// while set, a fatal signal writes to standard output the sequences that
// leave the one and show the other.
void set_alternate_screen_in_use(bool in_use);
void set_cursor_hidden(bool hidden);

// Whether the handlers are installed now (something is registered).
[[nodiscard]] bool fatal_signal_handlers_armed();

}  // namespace tallowmere_cli::platform
