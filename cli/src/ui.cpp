/*
 * Prints message lines above a status line that is wiped before output and drawn again after it.
 * The sequence is clear, write, draw, flush, and status_on_screen_ records whether there is
 * anything to clear. During a suspension finished lines collect in buffered_ and the status is
 * only remembered; resuming replays both.
 */
#include "ui.hpp"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "platform/console.hpp"
#include "terminal/screen.hpp"
#include "terminal/style.hpp"

namespace tallowmere_cli {

std::string styled_tag(LineTag tag) {
  switch (tag) {
    case LineTag::D: return terminal::coloured("D", terminal::Colour::Cyan);
    case LineTag::R: return terminal::coloured("R", terminal::Colour::Green);
    case LineTag::S: return terminal::coloured("S", terminal::Colour::Magenta);
  }
  return {};
}

PrinterOutput printer_output_for(bool is_terminal, const char* no_color) {
  const bool no_colour_asked = no_color != nullptr && no_color[0] != '\0';
  return PrinterOutput{.terminal = is_terminal, .colours = is_terminal && !no_colour_asked};
}

PrinterOutput standard_printer_output() {
  return printer_output_for(platform::stdout_is_terminal(), std::getenv("NO_COLOR"));
}

// Passes true for the terminal, so NO_COLOR alone decides the answer.
bool standard_colours() { return printer_output_for(true, std::getenv("NO_COLOR")).colours; }

TerminalPrinter TerminalPrinter::new_terminal_printer(bool echoes) {
  PrinterOutput output = standard_printer_output();
  // An output that is not a terminal shows no typed "^C", so it needs no room kept for one.
  output.echoes = echoes && output.terminal;
  return TerminalPrinter(std::cout, terminal::terminal_width, output);
}

TerminalPrinter TerminalPrinter::new_quiet_printer() {
  // The quiet flag makes print_lines and set_status_line return before they store or write
  // anything.
  return TerminalPrinter(std::cout, terminal::terminal_width, {}, true);
}

TerminalPrinter::TerminalPrinter(std::ostream& out, WidthSource width, PrinterOutput output, bool quiet)
    : out_(&out), width_(std::move(width)), output_(output), quiet_(quiet) {}

void TerminalPrinter::print_lines(std::optional<LineTag> tag, std::string_view message) {
  if (quiet_) return;
  clear_status_line();
  // The tag's letter and the space take two cells, which the two-space prefix of the later lines
  // matches.
  std::string prefix = tag ? styled_tag(*tag) + " " : std::string();
  // Raw mode turns no "\n" into "\r\n" on a terminal; a file wants "\n".
  const std::string_view line_end = output_.terminal ? "\r\n" : "\n";
  // An empty message prints no line at all, while "a\n\nb" prints three, the middle one empty.
  while (!message.empty()) {
    std::size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
    // Only a '\r' directly before a '\n' belongs to the line end; one at the end of an unfinished
    // last line stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    // The prefix goes through shown() with the line, so the tag's own colour is removed too where
    // the output takes none. Held lines are stored in this final form, line end included.
    std::string formatted = shown(prefix + std::string(line));
    formatted += line_end;
    if (tag) prefix = "  ";
    if (suspended_) {
      buffered_.push_back(std::move(formatted));
    } else {
      write(formatted);
    }
  }
  draw_status_line();
  flush();
}

void TerminalPrinter::set_status_line(std::optional<std::string> text) {
  // An unchanged text returns early and causes no redraw. During a suspension a new text is still
  // stored, while the clear and draw calls do nothing, so resuming shows the latest one.
  if (quiet_ || text == status_) return;
  clear_status_line();
  status_ = std::move(text);
  draw_status_line();
  flush();
}

void TerminalPrinter::suspend_printer() { suspended_ = true; }

void TerminalPrinter::resume_printer() {
  // This has to come first: clear_status_line and draw_status_line return without writing while
  // the flag is set.
  suspended_ = false;
  // The main screen comes back as it was left, cursor at the end of any
  // status text it showed; clear it so the held lines start on a clean line.
  clear_status_line();
  for (const std::string& line : buffered_) write(line);
  buffered_.clear();
  draw_status_line();
  flush();
}

std::string TerminalPrinter::shown(std::string_view text) const {
  if (!output_.terminal) return terminal::without_escapes(text);
  if (!output_.colours) return terminal::without_colours(text);
  return std::string(text);
}

void TerminalPrinter::write(std::string_view bytes) {
  out_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Without this the stream's error state would make it refuse every later write.
  out_->clear();  // a failed write is ignored; later ones are still tried
}

void TerminalPrinter::flush() {
  out_->flush();
  out_->clear();
}

void TerminalPrinter::clear_status_line() {
  // The flag is set only by a draw on a terminal, so a file or a pipe never receives the clearing
  // sequence.
  if (suspended_ || !status_on_screen_) return;
  write(terminal::clear_line_sequence());
  status_on_screen_ = false;
}

std::size_t TerminalPrinter::status_width() const {
  const std::size_t kept_free = output_.echoes ? 3 : 1;
  const std::size_t width = width_();
  // With 80 columns this gives 79, or 77 on an echoing terminal. A terminal no wider than the
  // reserve gives 0 instead of wrapping below zero.
  return width > kept_free ? width - kept_free : 0;
}

void TerminalPrinter::draw_status_line() {
  if (suspended_ || !status_ || !output_.terminal) return;
  write(fit_to_width(shown(*status_), status_width()));
  status_on_screen_ = true;
}

}  // namespace tallowmere_cli
