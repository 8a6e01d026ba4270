#pragma once
// All terminal lines of the interactive mode and the one-shot send: messages
// printed above a one-line status area, each marked with a coloured tag that
// says where it comes from. The terminal may be in raw mode, so every line
// ends with "\r\n". Output to a file or a pipe gets the same lines plain:
// no status line, no escape sequence, each line ended by "\n". The printer
// belongs to one mode's loop and takes no lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/text.hpp"

namespace tallowmere_cli {

enum class LineTag {
  D,  // devices and discovery (cyan)
  R,  // receiving (green)
  S,  // sending and sharing (magenta)
};

// The tag's letter in its colour, the colour ending with the letter.
std::string styled_tag(LineTag tag);

// The printer's cut of a status line to the terminal's width, and the unit
// of text it counts by (terminal/text).
using terminal::fit_to_width;
using terminal::next_text_unit;

// What the printer writes to.
struct PrinterOutput {
  // A terminal keeps a status line under the lines; a file or a pipe gets
  // the lines alone, each ended by "\n", without any escape sequence.
  bool terminal = true;
  // On a terminal: whether colours are drawn (NO_COLOR turns them off; the
  // other attributes, bold and reverse video, stay).
  bool colours = true;
  // On a terminal: whether it echoes what is typed (it is not in raw mode),
  // so that Ctrl+C shows as "^C" after the status line.
  bool echoes = false;
  friend bool operator==(const PrinterOutput&, const PrinterOutput&) = default;
};

// The output for a standard output that is a terminal or not, under the
// value of NO_COLOR (null when unset): colours only on a terminal and while
// NO_COLOR is unset or empty.
[[nodiscard]] PrinterOutput printer_output_for(bool is_terminal, const char* no_color);
// The same for this process's standard output and environment.
[[nodiscard]] PrinterOutput standard_printer_output();
// Whether this process's environment lets a terminal show colours (NO_COLOR
// unset or empty), for what is drawn on it besides the printer's lines.
[[nodiscard]] bool standard_colours();

class TerminalPrinter {
 public:
  using WidthSource = std::function<std::uint16_t()>;

  // Writes to standard output as it is (`standard_printer_output`), sized
  // by `terminal::terminal_width`; `echoes`: the terminal is left echoing.
  static TerminalPrinter new_terminal_printer(bool echoes = false);
  // Prints nothing and shows no status (desktop bridge).
  static TerminalPrinter new_quiet_printer();

  // Writes to `out`, which must outlive the printer, sized by `width`.
  TerminalPrinter(std::ostream& out, WidthSource width, PrinterOutput output = {}, bool quiet = false);

  void print_tagged(LineTag tag, std::string_view message) { print_lines(tag, message); }
  void print_plain(std::string_view message) { print_lines(std::nullopt, message); }
  // One output line per "\n"-separated line of `message` ("\r\n" counts as
  // one line end; a final one adds no empty line); tagged lines after the
  // first are indented under the tag. Into a file or a pipe the lines lose
  // their escape sequences; on a terminal without colours, their colours.
  void print_lines(std::optional<LineTag> tag, std::string_view message);

  // Shows, replaces or (with nothing) removes the status line; a file or a
  // pipe never shows one.
  void set_status_line(std::optional<std::string> text);

  // Holds output back while an overlay owns the screen; resuming prints the
  // held lines in order, then the status line.
  void suspend_printer();
  void resume_printer();

  const std::optional<std::string>& status() const { return status_; }
  const PrinterOutput& output() const { return output_; }
  // The terminal's column count as this printer sees it.
  std::uint16_t width() const { return width_(); }
  // The columns the status line may fill: all but the last, whose use would
  // wrap the cursor to a new line; on an echoing terminal not the two that
  // an echoed "^C" takes either, which would otherwise wrap and leave the
  // status line behind when it is cleared.
  std::size_t status_width() const;
  bool quiet() const { return quiet_; }
  bool suspended() const { return suspended_; }

 private:
  // `text` as this output shows it: without escape sequences in a file or a
  // pipe, without colours on a terminal that is to show none.
  std::string shown(std::string_view text) const;
  void write(std::string_view bytes);
  void flush();
  void clear_status_line();
  void draw_status_line();

  std::ostream* out_;
  WidthSource width_;
  PrinterOutput output_;
  std::optional<std::string> status_;
  std::vector<std::string> buffered_;
  bool quiet_ = false;
  bool suspended_ = false;
  // Whether the status text is on the main screen now; an overlay leaves the
  // main screen as it was, so this survives a suspension.
  bool status_on_screen_ = false;
};

}  // namespace tallowmere_cli
