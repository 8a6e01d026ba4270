#include "platform/fatal_signals.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/console.hpp"

namespace tallowmere_cli::platform {

namespace {

constexpr std::array kFatalSignals{SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// ---- what the handler reads ----
// Only atomics and buffers that a slot's state guards: the handler may run
// on any thread, between any two instructions of a registration.

enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

struct PathSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX]{};
};

std::array<PathSlot, kFatalSignalPathSlots> g_paths;

std::atomic<int> g_terminal_fd{-1};
termios g_terminal_mode{};  // written only while g_terminal_fd is -1
std::atomic<bool> g_alternate_screen{false};
std::atomic<bool> g_cursor_hidden{false};

// 0: no handler has started; 1: one is cleaning up; 2: done.
std::atomic<int> g_phase{0};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler reads these");

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void clean_up() {
  for (PathSlot& slot : g_paths) {
    if (slot.state.load(std::memory_order_acquire) == kReady) (void)::unlink(slot.path);
  }
  if (g_alternate_screen.load(std::memory_order_acquire)) write_all(kLeaveAlternateScreen);
  if (g_cursor_hidden.load(std::memory_order_acquire)) write_all(kShowCursor);
  const int fd = g_terminal_fd.load(std::memory_order_acquire);
  if (fd >= 0) (void)::tcsetattr(fd, TCSANOW, &g_terminal_mode);
}

extern "C" void on_fatal_signal(int signal_number) {
  int idle = 0;
  if (g_phase.compare_exchange_strong(idle, 1)) {
    clean_up();
    g_phase.store(2);
  } else {
    // Another thread is cleaning up: let it finish before this signal's
    // default action ends the process (bounded, should that thread be stuck).
    for (long spins = 0; spins < 200'000'000 && g_phase.load() != 2; ++spins) {
    }
  }
  // SA_RESETHAND put the default action back; the signal is blocked while
  // this runs, so it ends the process as soon as the handler returns.
  (void)::raise(signal_number);
}

// ---- arming ----

struct Handlers {
  std::mutex mutex;
  int registrations = 0;
  std::array<struct sigaction, kFatalSignals.size()> previous{};
  std::array<bool, kFatalSignals.size()> installed{};
};

Handlers& handlers() {
  static Handlers* h = new Handlers;  // never destroyed: guards may outlive static destruction
  return *h;
}

void add_registration() {
  Handlers& h = handlers();
  std::lock_guard lock(h.mutex);
  if (h.registrations++ > 0) return;
  struct sigaction action{};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kFatalSignals) sigaddset(&action.sa_mask, s);  // one clean-up, not one inside another
  action.sa_flags = SA_RESETHAND;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    h.installed[i] = ::sigaction(kFatalSignals[i], &action, &h.previous[i]) == 0;
  }
}

void drop_registration() {
  Handlers& h = handlers();
  std::lock_guard lock(h.mutex);
  if (h.registrations == 0 || --h.registrations > 0) return;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (h.installed[i]) (void)::sigaction(kFatalSignals[i], &h.previous[i], nullptr);
    h.installed[i] = false;
  }
}

// Sets `flag` and counts it as a registration while it is set.
void set_flag(std::atomic<bool>& flag, bool on) {
  if (flag.exchange(on, std::memory_order_acq_rel) == on) return;
  if (on) {
    add_registration();
  } else {
    drop_registration();
  }
}

int claim_slot(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < g_paths.size(); ++i) {
    int expected = kFree;
    if (!g_paths[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) continue;
    std::memcpy(g_paths[i].path, path.c_str(), path.size() + 1);
    g_paths[i].state.store(kReady, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

RemoveOnFatalSignal::RemoveOnFatalSignal(const std::string& path) {
  // Absolute, so a later change of the working folder cannot redirect it.
  std::string made_absolute;
  if (!path.starts_with('/')) {
    std::error_code ec;
    made_absolute = std::filesystem::absolute(path, ec).native();
    if (ec) return;
  }
  add_registration();
  slot_ = claim_slot(made_absolute.empty() ? path : made_absolute);
  if (slot_ < 0) drop_registration();
}

RemoveOnFatalSignal::RemoveOnFatalSignal(RemoveOnFatalSignal&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

RemoveOnFatalSignal& RemoveOnFatalSignal::operator=(RemoveOnFatalSignal&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

RemoveOnFatalSignal::~RemoveOnFatalSignal() { release(); }

void RemoveOnFatalSignal::release() {
  if (slot_ < 0) return;
  g_paths[static_cast<std::size_t>(slot_)].state.store(kFree, std::memory_order_release);
  slot_ = -1;
  drop_registration();
}

void restore_terminal_mode_on_fatal_signal(int fd, const termios& mode) {
  const bool had = g_terminal_fd.exchange(-1, std::memory_order_acq_rel) >= 0;
  g_terminal_mode = mode;
  if (!had) add_registration();
  g_terminal_fd.store(fd, std::memory_order_release);
}

void forget_terminal_mode() {
  if (g_terminal_fd.exchange(-1, std::memory_order_acq_rel) >= 0) drop_registration();
}

void set_alternate_screen_in_use(bool in_use) { set_flag(g_alternate_screen, in_use); }

void set_cursor_hidden(bool hidden) { set_flag(g_cursor_hidden, hidden); }

bool fatal_signal_handlers_armed() {
  Handlers& h = handlers();
  std::lock_guard lock(h.mutex);
  return h.registrations > 0;
}

}  // namespace tallowmere_cli::platform
