// The clean-up of a process that a fatal signal ends: registered paths are
// removed and the terminal comes back raw-free, on the main screen, with
// its cursor shown. Each case runs a child on a pseudo-terminal and kills it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/fatal_signals.hpp"
#include "support/pty_child.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kReady = "<ready>";

struct KilledChild {
  bool ready = false;  // the child said it was set up
  int signal = 0;      // the signal that ended it
  int status = -1;     // its exit status, had it exited
  std::string output;  // everything written to the terminal
  termios before{};
  termios after{};
};

// Appends what the pty has to read to `out` until `until` is in it or
// `limit` has passed; false on a time-out.
bool read_until(int master, std::string& out, std::string_view until, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Runs `setup` in a child on a pseudo-terminal, waits for it to write
// kReady, then sends it `signal_number`.
KilledChild kill_after_setup(const std::function<bool()>& setup, int signal_number) {
  KilledChild run;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  ::tcgetattr(slave, &run.before);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    testing::become_pty_child(master, slave);
    if (!setup()) ::_exit(3);
    (void)platform::write_stdout(kReady);
    for (;;) ::pause();
  }
  run.ready = read_until(master, run.output, kReady, 20s);
  ::kill(child, run.ready ? signal_number : SIGKILL);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // The slave is still open here, so what the child wrote last can be read.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
  ::tcgetattr(slave, &run.after);
  ::close(master);
  ::close(slave);
  return run;
}

// Whether the last of `on` and `off` in `output` is `off`, and `on` came.
bool last_is(const std::string& output, std::string_view on, std::string_view off) {
  const auto last_on = output.rfind(on);
  const auto last_off = output.rfind(off);
  return last_on != std::string::npos && last_off != std::string::npos && last_off > last_on;
}

// Raw mode, the alternate screen with the cursor hidden, and `path`
// registered; the guards are leaked on purpose, as a killed process leaves them.
bool raw_overlay_and_partial_file(const fs::path& path) {
  auto raw = platform::RawMode::enable();
  if (!raw) return false;
  new platform::RawMode(std::move(*raw));
  std::ofstream(path) << "partial";
  auto* guard = new platform::RemoveOnFatalSignal(path);
  if (!guard->registered()) return false;
  std::string enter(platform::kEnterAlternateScreen);
  enter += platform::kHideCursor;
  if (!platform::write_stdout(enter)) return false;
  platform::set_alternate_screen_in_use(true);
  platform::set_cursor_hidden(true);
  return true;
}

class FatalSignalCleanUp : public ::testing::TestWithParam<int> {};

TEST_P(FatalSignalCleanUp, RemovesThePathAndGivesTheTerminalBackWhole) {
  testing::TempFolder folder;
  const fs::path partial = folder.path() / "partial.bin";
  const KilledChild run = kill_after_setup([&] { return raw_overlay_and_partial_file(partial); }, GetParam());
  ASSERT_TRUE(run.ready) << "status " << run.status << ": " << run.output;
  EXPECT_EQ(run.signal, GetParam());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(last_is(run.output, platform::kEnterAlternateScreen, platform::kLeaveAlternateScreen)) << run.output;
  EXPECT_TRUE(last_is(run.output, platform::kHideCursor, platform::kShowCursor)) << run.output;
  EXPECT_EQ(run.after.c_lflag, run.before.c_lflag);
  EXPECT_EQ(run.after.c_iflag, run.before.c_iflag);
  EXPECT_EQ(run.after.c_oflag, run.before.c_oflag);
}

// The signals that end the interactive mode from outside; none dumps core.
INSTANTIATE_TEST_SUITE_P(Signals, FatalSignalCleanUp, ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(FatalSignalCleanUp, AReleasedPathAndAScreenLeftBeforeTheSignalAreLeftAlone) {
  testing::TempFolder folder;
  const fs::path kept = folder.path() / "renamed.bin";
  const KilledChild run = kill_after_setup(
      [&] {
        std::ofstream(kept) << "complete";
        auto* guard = new platform::RemoveOnFatalSignal(kept);
        guard->release();  // renamed into place: no longer partial
        platform::set_alternate_screen_in_use(true);
        platform::set_alternate_screen_in_use(false);
        // Something else is still registered, so the handler runs.
        return new platform::RemoveOnFatalSignal(folder.path() / "other") != nullptr;
      },
      SIGTERM);
  ASSERT_TRUE(run.ready) << run.output;
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(run.output.find(platform::kLeaveAlternateScreen), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(platform::kShowCursor), std::string::npos) << run.output;
}

TEST(FatalSignalCleanUp, ARelativePathIsTheOneItNamedWhenItWasRegistered) {
  testing::TempFolder folder;
  fs::create_directory(folder.path() / "elsewhere");
  const KilledChild run = kill_after_setup(
      [&] {
        fs::current_path(folder.path());
        std::ofstream("partial.bin") << "partial";
        std::ofstream("elsewhere/partial.bin") << "another file of that name";
        auto* guard = new platform::RemoveOnFatalSignal(fs::path("partial.bin"));
        if (!guard->registered()) return false;
        fs::current_path(folder.path() / "elsewhere");  // a later change of the working folder
        return true;
      },
      SIGTERM);
  ASSERT_TRUE(run.ready) << run.output;
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_FALSE(fs::exists(folder.path() / "partial.bin"));
  EXPECT_TRUE(fs::exists(folder.path() / "elsewhere" / "partial.bin"));
}

TEST(FatalSignalHandlers, AreArmedOnlyWhileSomethingIsRegistered) {
  testing::TempFolder folder;
  EXPECT_FALSE(platform::fatal_signal_handlers_armed());
  {
    platform::RemoveOnFatalSignal first(folder.path() / "a");
    ASSERT_TRUE(first.registered());
    EXPECT_TRUE(platform::fatal_signal_handlers_armed());
    platform::RemoveOnFatalSignal moved = std::move(first);
    EXPECT_FALSE(first.registered());  // NOLINT: the moved-from guard says it holds nothing
    EXPECT_TRUE(moved.registered());
    platform::set_cursor_hidden(true);
    moved.release();
    EXPECT_TRUE(platform::fatal_signal_handlers_armed());  // the cursor is still hidden
    platform::set_cursor_hidden(false);
  }
  EXPECT_FALSE(platform::fatal_signal_handlers_armed());
}

TEST(FatalSignalHandlers, PathsBeyondTheCapacityOrTooLongAreNotRegistered) {
  testing::TempFolder folder;
  std::vector<platform::RemoveOnFatalSignal> guards;
  for (std::size_t i = 0; i < platform::kFatalSignalPathSlots; ++i) {
    guards.emplace_back(folder.path() / std::to_string(i));
    ASSERT_TRUE(guards.back().registered()) << i;
  }
  platform::RemoveOnFatalSignal extra(folder.path() / "extra");
  EXPECT_FALSE(extra.registered());
  guards.pop_back();  // frees a slot
  platform::RemoveOnFatalSignal again(folder.path() / "again");
  EXPECT_TRUE(again.registered());

  guards.clear();
  platform::RemoveOnFatalSignal too_long(folder.path() / std::string(5000, 'x'));
  EXPECT_FALSE(too_long.registered());
  again.release();
  EXPECT_FALSE(platform::fatal_signal_handlers_armed());
}

}  // namespace
}  // namespace tallowmere_cli
