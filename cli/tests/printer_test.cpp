/*
 * Checks how the program's lines and status line reach a terminal, from single text steps up to
 * whole processes. The text helpers are tested on plain strings; then a printer writes into a
 * string stream, which take() empties so that an expectation sees just the bytes written since the
 * last one. The last group forks children, most of them onto a pseudo-terminal, and compares
 * output, exit status or terminal settings in the parent. A child reports trouble by its exit
 * code, because an expectation failing there would not reach the parent.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "platform/console.hpp"
#include "support/pty_child.hpp"
#include "terminal/screen.hpp"
#include "terminal/style.hpp"
#include "ui.hpp"

namespace tallowmere_cli {
namespace {

// 36, 32 and 35 set the foreground and 39 puts back the default one alone, so other attributes
// around a tag are left as they are.
const std::string kD = "\x1b[36mD\x1b[39m";
const std::string kR = "\x1b[32mR\x1b[39m";
const std::string kS = "\x1b[35mS\x1b[39m";
// Erasing the line leaves the cursor in its column, so the carriage return is what makes the next
// text start at the left edge.
const std::string kClear = "\r\x1b[2K";

TEST(StyledTag, LetterInItsColour) {
  EXPECT_EQ(styled_tag(LineTag::D), kD);
  EXPECT_EQ(styled_tag(LineTag::R), kR);
  EXPECT_EQ(styled_tag(LineTag::S), kS);
}

struct UnitCase {
  std::string text;
  std::string unit;
  friend std::ostream& operator<<(std::ostream& os, const UnitCase& c) { return os << ::testing::PrintToString(c.text); }
};

class NextTextUnit : public ::testing::TestWithParam<UnitCase> {};

// A unit is a whole escape sequence, one UTF-8 character or, where the encoding is broken, a
// single byte. Empty text gives an empty unit.
TEST_P(NextTextUnit, TakesOneUnit) { EXPECT_EQ(next_text_unit(GetParam().text), GetParam().unit); }

// An escape sequence without its final letter, like "\x1b[12", is taken to the end of the text. In
// "\xe2\x98x" the first byte announces three, but the third is no continuation byte, so only the
// first is taken.
INSTANTIATE_TEST_SUITE_P(Cases, NextTextUnit,
                         ::testing::Values(UnitCase{"", ""}, UnitCase{"ab", "a"}, UnitCase{"\x1b[36mD", "\x1b[36m"},
                                           UnitCase{"\x1b[?25lx", "\x1b[?25l"}, UnitCase{"\x1b[12", "\x1b[12"},
                                           UnitCase{"é!", "é"}, UnitCase{"☕x", "☕"}, UnitCase{"😀", "😀"},
                                           // malformed UTF-8 goes one byte at a time
                                           UnitCase{"\xe2\x98x", "\xe2"}, UnitCase{"\x80x", "\x80"},
                                           UnitCase{"\xf0\x9f", "\xf0"}));

struct FitCase {
  std::string text;
  std::size_t columns;
  std::string fitted;
  friend std::ostream& operator<<(std::ostream& os, const FitCase& c) {
    return os << ::testing::PrintToString(c.text) << " in " << c.columns;
  }
};

class FitToWidth : public ::testing::TestWithParam<FitCase> {};

// The cut comes at the first visible character that no longer fits, not straight after the last
// one kept. With 2 columns, a and b fill the width, the two escapes behind them still pass, and c
// ends the text before the third escape.
TEST_P(FitToWidth, CutsVisibleCharacters) {
  EXPECT_EQ(fit_to_width(GetParam().text, GetParam().columns), GetParam().fitted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitToWidth,
    ::testing::Values(FitCase{"hello", 3, "hel"}, FitCase{"hello", 5, "hello"}, FitCase{"hello", 9, "hello"},
                      FitCase{"hello", 0, ""}, FitCase{"héllo", 2, "hé"},
                      // escapes are not counted and stay whole
                      FitCase{"\x1b[35mS\x1b[39m send", 3, "\x1b[35mS\x1b[39m s"},
                      // an escape right after the last kept character is kept, later ones are not
                      FitCase{"ab\x1b[0m\x1b[1mc\x1b[2m", 2, "ab\x1b[0m\x1b[1m"},
                      FitCase{"\x1b[31mabc", 0, "\x1b[31m"}, FitCase{"ab\x1b[3", 2, "ab\x1b[3"}));

// NO_COLOR on a terminal: the colours of SGR sequences go, the other
// attributes stay, and a background colour (a selected row's) becomes
// reverse video.
TEST(WithoutColours, DropsColoursKeepsAttributesAndReversesBackgrounds) {
  struct Case {
    std::string text, shown;
  };
  // Codes are judged one at a time: in 0;97;100 the 0 stays, 97 goes and 100 becomes 7. A sequence
  // left without codes vanishes, and 49 turns into 27, the end of reverse video. The arguments of
  // 38 and 48 have to go with them; read singly, the 5 of 38;5;196 would pass as an attribute.
  for (const Case& c : {
           Case{"\x1b[35mS\x1b[39m send", "S send"},
           Case{"\x1b[0;1;32mPaired\x1b[0m", "\x1b[0;1mPaired\x1b[0m"},
           Case{"\x1b[0;97;100mBeta\x1b[0m", "\x1b[0;7mBeta\x1b[0m"},  // white on dark grey: the selection
           Case{"\x1b[100;97mrow\x1b[49m", "\x1b[7mrow\x1b[27m"},
           Case{"\x1b[0;30;107m\u2580\x1b[0m", "\x1b[0;7m\u2580\x1b[0m"},
           Case{"\x1b[38;5;196mred\x1b[48;2;1;2;3mon\x1b[m", "red\x1b[7mon\x1b[0m"},
           Case{"\x1b[1;4;91mx", "\x1b[1;4mx"},
           Case{"\x1b[2K\x1b[12;1Hmoves stay", "\x1b[2K\x1b[12;1Hmoves stay"},
           Case{"plain", "plain"},
       }) {
    EXPECT_EQ(terminal::without_colours(c.text), c.shown) << ::testing::PrintToString(c.text);
  }
}

// A printer writing into a string, on a terminal whose width the test sets.
struct PrinterFixture : ::testing::Test {
  std::ostringstream out;
  std::uint16_t width = 120;
  // The width is asked for through a callback, so changing the member between two calls acts like
  // resizing the terminal.
  TerminalPrinter printer{out, [this] { return width; }};

  std::string take() {
    std::string text = out.str();
    out.str("");
    return text;
  }
};

struct PrintCase {
  std::optional<LineTag> tag;
  std::string message;
  std::string printed;
  friend std::ostream& operator<<(std::ostream& os, const PrintCase& c) {
    return os << (c.tag ? "tagged " : "plain ") << ::testing::PrintToString(c.message);
  }
};

// WithParamInterface and not TestWithParam, which would bring in a second Test base beside the
// fixture's.
struct PrintLines : PrinterFixture, ::testing::WithParamInterface<PrintCase> {};

TEST_P(PrintLines, EveryLineEndsWithCarriageReturnLineFeed) {
  printer.print_lines(GetParam().tag, GetParam().message);
  EXPECT_EQ(take(), GetParam().printed);
}

// Lines after the first are indented by two columns, to line up with the text behind the tag. A
// final line end only closes its line, so "done\n\n" gives two lines, the second empty. An empty
// message prints nothing, not even its tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintLines,
    ::testing::Values(PrintCase{LineTag::R, "a\nb", kR + " a\r\n  b\r\n"},
                      PrintCase{LineTag::S, "done\n\n", kS + " done\r\n  \r\n"},
                      PrintCase{std::nullopt, "done\n\n", "done\r\n\r\n"},
                      PrintCase{std::nullopt, "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
                      PrintCase{LineTag::D, "x\r", kD + " x\r\r\n"},  // a lone "\r" is not a line end
                      PrintCase{LineTag::D, "", ""}, PrintCase{std::nullopt, "\n", "\r\n"},
                      PrintCase{LineTag::D, "\nx", kD + " \r\n  x\r\n"}));

TEST_F(PrinterFixture, StatusLineStaysBelowPrintedLines) {
  printer.set_status_line("50%");
  EXPECT_EQ(take(), "50%");
  // The status has no line end after it, so the cursor rests on its line. A new line therefore
  // erases the status, takes its place and draws it again below.
  printer.print_tagged(LineTag::R, "Phone: Received a.txt");
  EXPECT_EQ(take(), kClear + kR + " Phone: Received a.txt\r\n" + "50%");
  printer.set_status_line("50%");
  EXPECT_EQ(take(), "");  // unchanged: nothing written
  printer.set_status_line("75%");
  EXPECT_EQ(take(), kClear + "75%");
  printer.set_status_line(std::nullopt);
  EXPECT_EQ(take(), kClear);
  printer.set_status_line(std::nullopt);
  printer.print_plain("after");
  EXPECT_EQ(take(), "after\r\n");
}

// Clearing erases one line only. A status that wrapped onto a second would leave its first part on
// the screen, so it has to stay narrower than the terminal.
TEST_F(PrinterFixture, StatusLineIsCutToOneColumnLessThanTheTerminal) {
  std::string status = kS + " Notebook [####------] 1.5 MB";
  width = 12;
  printer.set_status_line(status);
  EXPECT_EQ(take(), kS + " Notebook ");  // 11 characters, escapes kept whole
  width = 3;                               // the terminal shrank: read again at each draw
  printer.print_plain("x");
  EXPECT_EQ(take(), kClear + "x\r\n" + kS + " ");
  // One column less than none has to stop at 0 and not wrap round to a huge width. The leading
  // colour still comes out, as it takes no column.
  width = 0;
  printer.print_plain("y");
  EXPECT_EQ(take(), kClear + "y\r\n" + "\x1b[35m");
}

TEST_F(PrinterFixture, OnAnEchoingTerminalTheStatusLineLeavesRoomForAnEchoedCtrlC) {
  TerminalPrinter echoing(out, [this] { return width; }, PrinterOutput{.terminal = true, .colours = true, .echoes = true});
  width = 12;
  EXPECT_EQ(printer.status_width(), 11u);
  EXPECT_EQ(echoing.status_width(), 9u);
  echoing.set_status_line(kS + " Notebook [####------] 1.5 MB");
  EXPECT_EQ(take(), kS + " Noteboo");  // 9 characters: "^C" and the last column stay free
  width = 2;
  EXPECT_EQ(echoing.status_width(), 0u);
}

TEST_F(PrinterFixture, LinesPrintedDuringAnOverlayAppearAfterIt) {
  printer.set_status_line("old");
  take();
  printer.suspend_printer();
  printer.print_tagged(LineTag::D, "Found Phone");
  printer.print_tagged(LineTag::S, "Paired\nPhone");
  // While suspended, only the wanted status changes. The printer has to remember apart from it
  // that "old" is still drawn, or resuming would not know to clear that line.
  printer.set_status_line("new");
  EXPECT_EQ(take(), "");  // the overlay's screen is left alone
  printer.resume_printer();
  // The main screen still shows "old": it is cleared before the held lines.
  EXPECT_EQ(take(), kClear + kD + " Found Phone\r\n" + kS + " Paired\r\n  Phone\r\n" + "new");
  printer.print_plain("z");
  EXPECT_EQ(take(), kClear + "z\r\nnew");
}

TEST_F(PrinterFixture, StatusRemovedDuringAnOverlayIsClearedOnResume) {
  printer.set_status_line("old");
  take();
  printer.suspend_printer();
  printer.set_status_line(std::nullopt);
  printer.resume_printer();
  EXPECT_EQ(take(), kClear);
  printer.print_plain("z");
  EXPECT_EQ(take(), "z\r\n");
}

struct OutputCase {
  bool is_terminal;
  const char* no_color;
  PrinterOutput output;
  friend std::ostream& operator<<(std::ostream& os, const OutputCase& c) {
    return os << (c.is_terminal ? "terminal" : "file") << ", NO_COLOR " << (c.no_color ? c.no_color : "unset");
  }
};

class PrinterOutputFor : public ::testing::TestWithParam<OutputCase> {};

TEST_P(PrinterOutputFor, ColoursOnlyOnATerminalWithoutNoColor) {
  EXPECT_EQ(printer_output_for(GetParam().is_terminal, GetParam().no_color), GetParam().output);
}

constexpr PrinterOutput kColourTerminal{.terminal = true, .colours = true};
constexpr PrinterOutput kPlainTerminal{.terminal = true, .colours = false};
constexpr PrinterOutput kFile{.terminal = false, .colours = false};

INSTANTIATE_TEST_SUITE_P(Cases, PrinterOutputFor,
                         ::testing::Values(OutputCase{true, nullptr, kColourTerminal},
                                           OutputCase{true, "", kColourTerminal},  // set but empty: not asked
                                           OutputCase{true, "1", kPlainTerminal},
                                           OutputCase{true, "0", kPlainTerminal},  // any value asks
                                           OutputCase{false, nullptr, kFile}, OutputCase{false, "1", kFile}));

// Output that is a file or a pipe, or a terminal under NO_COLOR.
struct PlainPrinterFixture : ::testing::Test {
  std::ostringstream out;
  std::uint16_t width = 120;

  std::string take() {
    std::string text = out.str();
    out.str("");
    return text;
  }
};

TEST_F(PlainPrinterFixture, AFileGetsTheLinesAloneEndedByLineFeeds) {
  TerminalPrinter printer(out, [this] { return width; }, kFile);
  const std::string status = kS + " Notebook [####------] 1.5 MB";
  printer.set_status_line(status);
  printer.print_plain("Discovering destination alias Notebook...");
  printer.print_tagged(LineTag::D, "Notebook (198.18.0.2)");
  printer.set_status_line(status + " more");
  // Line ends inside a message are rewritten too: the "\r\n" comes out as a plain "\n" in a file.
  printer.print_tagged(LineTag::S, "two\nlines\r\n");
  // Colours that a message carries (the banner's) are dropped too.
  printer.print_plain("\x1b[32mAlias:\x1b[39m Notebook\n\n");
  printer.suspend_printer();
  printer.print_tagged(LineTag::R, "held");
  printer.resume_printer();
  printer.set_status_line(std::nullopt);
  EXPECT_EQ(take(),
            "Discovering destination alias Notebook...\nD Notebook (198.18.0.2)\nS two\n  lines\nAlias: Notebook\n\n"
            "R held\n");
  // The status is still known, though never shown.
  printer.set_status_line("kept");
  EXPECT_EQ(printer.status(), "kept");
  EXPECT_EQ(take(), "");
}

TEST_F(PlainPrinterFixture, NoColorOnATerminalKeepsTheStatusLineWithoutColours) {
  TerminalPrinter printer(out, [this] { return width; }, kPlainTerminal);
  printer.set_status_line(kS + " Notebook [##--] 1.5 MB");
  EXPECT_EQ(take(), "S Notebook [##--] 1.5 MB");
  // Colours go; other attributes stay.
  printer.print_tagged(LineTag::R, "\x1b[1;32mPhone\x1b[0m: Received a.txt");
  EXPECT_EQ(take(), kClear + "R \x1b[1mPhone\x1b[0m: Received a.txt\r\n" + "S Notebook [##--] 1.5 MB");
  width = 8;  // cut after the colours are gone: 7 visible characters
  printer.print_plain("x");
  EXPECT_EQ(take(), kClear + "x\r\n" + "S Noteb");
  printer.set_status_line(std::nullopt);
  EXPECT_EQ(take(), kClear);
}

TEST(QuietPrinter, WritesNothingAtAll) {
  std::ostringstream captured;
  // The scope below ends before the buffer is put back, so whatever the printer's destructor might
  // write is caught too. Use only EXPECT in between: an ASSERT would return early and leave
  // std::cout on a destroyed buffer.
  std::streambuf* original = std::cout.rdbuf(captured.rdbuf());
  {
    TerminalPrinter printer = TerminalPrinter::new_quiet_printer();
    printer.set_status_line("status");
    printer.print_tagged(LineTag::R, "line\nmore");
    printer.print_plain("plain");
    printer.suspend_printer();
    printer.print_plain("held");
    printer.resume_printer();
    printer.set_status_line(std::nullopt);
    EXPECT_FALSE(printer.status().has_value());
  }
  std::cout.rdbuf(original);
  EXPECT_EQ(captured.str(), "");
}

// Runs `scenario` in a child whose controlling terminal is a pseudo-terminal
// 30 columns wide; returns the child's exit status and everything it wrote.
// The terminal's settings after the child ended are left in `after`.
struct PtyRun {
  // Stays -1 if no pseudo-terminal could be opened, and is -1 if a signal ended the child, so a
  // check for 0 fails in both cases.
  int status = -1;
  int signal = 0;  // the signal that ended the child, if one did
  std::string output;
  termios before{};
  termios after{};
};

PtyRun run_on_pty(const std::function<int()>& scenario) {
  PtyRun run;
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = 30;
  size.ws_row = 10;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return run;
  ::tcgetattr(slave, &run.before);
  // Text still buffered at the fork would exist in both processes, and the child would write its
  // copy into the output under test.
  std::fflush(nullptr);
  std::cout.flush();
  pid_t child = ::fork();
  if (child == 0) {
    testing::become_pty_child(master, slave);
    int code = scenario();
    // _exit flushes no streams, so this must be done first. A normal exit would also run the exit
    // handlers and static destructors inherited from the test program.
    std::cout.flush();
    ::_exit(code);
  }
  // Reading starts only after the child has ended, so a scenario's output has to fit into the
  // terminal's buffer; otherwise the child would block in its write and this wait would not
  // return.
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  // The slave stays open here, so what the child wrote is still readable.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  // With the slave still open there is no end of file; the loop ends when the non-blocking read
  // finds nothing left and returns -1.
  for (;;) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::tcgetattr(slave, &run.after);
  ::close(master);
  ::close(slave);
  return run;
}

// Covers the four flag words; control characters and speeds are not compared.
void expect_same_mode(const termios& a, const termios& b) {
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(a.c_cflag, b.c_cflag);
}

TEST(RealTerminal, RawModeLinesStatusAndOverlay) {
  PtyRun run = run_on_pty([] {
    ::unsetenv("NO_COLOR");  // whatever the test runner's environment holds
    // Each failing step has its own exit code, so the status in a failed assertion names the step.
    auto raw = platform::RawMode::enable();
    if (!raw) return 10;
    if (!platform::write_stdout("x\n")) return 11;  // no output processing while raw
    TerminalPrinter printer = TerminalPrinter::new_terminal_printer();
    printer.set_status_line("R Phone [#####-----] 1.0 KB / 2.0 KB");
    printer.print_tagged(LineTag::R, "got\nit");
    printer.suspend_printer();
    {
      // The scope makes the overlay leave the alternate screen before the printer resumes;
      // otherwise the held lines would go to a screen about to vanish. The overlay is declared
      // after the screen it uses and so is destroyed first.
      const std::unique_ptr<terminal::Screen> screen = terminal::terminal_screen();
      auto overlay = terminal::AlternateScreen::enter(*screen);
      if (!overlay) return 12;
      printer.print_tagged(LineTag::D, "found");
      overlay->clear();
    }
    printer.resume_printer();
    printer.set_status_line(std::nullopt);
    if (!raw->restore()) return 13;
    if (!platform::write_stdout("y\n")) return 14;  // cooked again: "\n" becomes "\r\n"
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string status = "R Phone [#####-----] 1.0 KB /";  // 29 of 30 columns
  // 1049 switches to the alternate screen and back, 25 hides and shows the cursor. "found" was
  // printed between the two but appears after them, behind the clearing of the old status.
  EXPECT_EQ(run.output, "x\n" + status + kClear + kR + " got\r\n  it\r\n" + status +
                            "\x1b[?1049h\x1b[?25l" + "\x1b[2J\x1b[1;1H" + "\x1b[2J\x1b[1;1H\x1b[?1049l\x1b[?25h" +
                            kClear + kD + " found\r\n" + status + kClear + "y\r\n");
  expect_same_mode(run.before, run.after);
}

TEST(RealTerminal, TheProgramsPrinterFollowsWhatStandardOutputIs) {
  // A terminal under NO_COLOR: the status line, no colours.
  PtyRun run = run_on_pty([] {
    ::setenv("NO_COLOR", "1", 1);
    TerminalPrinter printer = TerminalPrinter::new_terminal_printer();
    printer.set_status_line(styled_tag(LineTag::S) + " 50%");
    printer.print_tagged(LineTag::R, "got");
    printer.set_status_line(std::nullopt);
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.output;
  // Not in raw mode, the terminal turns the "\n" of "\r\n" into "\r\n" too.
  EXPECT_EQ(run.output, "S 50%" + kClear + "R got\r\r\nS 50%" + kClear);

  // A pipe: the lines alone.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::unsetenv("NO_COLOR");
    TerminalPrinter printer = TerminalPrinter::new_terminal_printer();
    printer.set_status_line(styled_tag(LineTag::S) + " 50%");
    printer.print_tagged(LineTag::R, "got");
    printer.set_status_line(std::nullopt);
    std::cout.flush();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string piped;
  char buffer[256];
  // End of file comes once every write end is closed: the parent's own above, the child's when it
  // exits. Reading comes before waiting here, so the amount of output does not matter.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_EQ(piped, "R got\n");
}

TEST(RealTerminal, ModeIsRestoredWhenTheProcessExitsWithRawModeOn) {
  PtyRun run = run_on_pty([] {
    auto enabled = platform::RawMode::enable();
    if (!enabled) return 10;
    // A guard in static storage that nothing ever destroys.
    alignas(platform::RawMode) static unsigned char storage[sizeof(platform::RawMode)];
    // std::exit destroys neither locals nor an object placed in raw bytes, so no guard's
    // destructor runs. The mode has to come back through something done at process exit.
    new (storage) platform::RawMode(std::move(*enabled));
    std::exit(0);
  });
  ASSERT_EQ(run.status, 0) << run.output;
  expect_same_mode(run.before, run.after);
}

TEST(RealTerminal, ModeIsRestoredWhenTheGuardIsDroppedOnAFailurePath) {
  PtyRun run = run_on_pty([] {
    try {
      auto raw = platform::RawMode::enable();
      if (!raw) return 10;
      throw std::runtime_error("failed half-way");
    } catch (const std::runtime_error&) {
    }
    // Looked at within the child, straight after the unwinding has destroyed the guard, so that
    // nothing done later can account for the restored mode. ICANON, line-wise input, is off in raw
    // mode.
    termios now{};
    ::tcgetattr(STDIN_FILENO, &now);
    return (now.c_lflag & ICANON) != 0 ? 0 : 20;
  });
  ASSERT_EQ(run.status, 0) << run.output;
  expect_same_mode(run.before, run.after);
}

class FatalSignal : public ::testing::TestWithParam<int> {};

TEST_P(FatalSignal, RestoresTheModeBeforeTheSignalEndsTheProcess) {
  const int signal_number = GetParam();
  PtyRun run = run_on_pty([signal_number] {
    auto raw = platform::RawMode::enable();
    if (!raw) return 10;
    ::raise(signal_number);
    return 11;  // not reached: the signal's default action ends the process
  });
  // The signal must still end the process after the mode is restored; a child that merely exited
  // would have signal 0 here.
  EXPECT_EQ(run.signal, signal_number) << "status " << run.status << ": " << run.output;
  expect_same_mode(run.before, run.after);
}

// Signals without a core dump, so the test leaves nothing behind.
INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal, ::testing::Values(SIGTERM, SIGHUP, SIGINT));

TEST(RealTerminal, RestoringTheModeGivesTheSignalsBackToTheProgram) {
  PtyRun run = run_on_pty([] {
    (void)std::signal(SIGHUP, SIG_IGN);
    // Raw mode has to come after the program's own choice for SIGHUP, which restore() must then
    // put back. With the default action left behind, the signal raised below would end the child
    // and the status would be -1.
    auto raw = platform::RawMode::enable();
    if (!raw) return 10;
    if (!raw->restore()) return 11;
    ::raise(SIGHUP);  // ignored again, as before raw mode
    return 0;
  });
  EXPECT_EQ(run.status, 0) << "signal " << run.signal << ": " << run.output;
  expect_same_mode(run.before, run.after);
}

TEST(RealTerminal, RawModeFailsWithoutATerminal) {
  std::fflush(nullptr);
  // Forks by itself, as run_on_pty would give the child a terminal. A fresh child leads no process
  // group, so setsid succeeds and detaches it from the test runner's terminal.
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();  // no controlling terminal
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    // The exit code tells three results apart: 1 if raw mode came on, 2 if it failed without a
    // message, 0 if it failed with one.
    auto raw = platform::RawMode::enable();
    ::_exit(raw ? 1 : raw.error().text().empty() ? 2 : 0);
  }
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace
}  // namespace tallowmere_cli
