/*
 * Draws on the terminal through a screen interface and builds the control sequences it needs as
 * strings. A guard object holds a pointer to the screen while the alternate screen is in use, and
 * a null pointer means there is nothing to undo. The marks for the fatal-signal clean-up are set
 * before the switch and cleared after the way back, so they cover the whole time between.
 */
#include "terminal/screen.hpp"

#include <iostream>
#include <utility>

#include "platform/console.hpp"
#include "platform/fatal_signals.hpp"
#include "terminal/style.hpp"

namespace tallowmere_cli::terminal {

namespace {

class TerminalScreen final : public Screen {
 public:
  Size size() const override {
    const std::optional<Size> size = reported_size();
    // If either side is 0, the whole size is replaced, not just that side.
    if (!size || size->columns == 0 || size->rows == 0) return kFallbackSize;
    return *size;
  }
  quillvane::Result<void> write(std::string_view bytes) override {
    std::cout.flush();  // lines the printer still holds go first
    return platform::write_stdout(bytes);
  }
  bool is_terminal() const override { return true; }
};

// Tells the fatal-signal clean-up whether `screen`, when it is the
// terminal, is on the alternate screen with the cursor hidden.
void mark_alternate_screen(const Screen& screen, bool on) {
  // Without this check, drawing on another kind of screen would have the clean-up undo a switch
  // the terminal never made.
  if (!screen.is_terminal()) return;
  platform::set_alternate_screen_in_use(on);
  platform::set_cursor_hidden(on);
}

}  // namespace

std::string clear_line_sequence() {
  std::string sequence(platform::kMoveToColumn0);
  sequence += platform::kClearLine;
  return sequence;
}

std::string enter_alternate_screen_sequence() {
  std::string sequence(platform::kEnterAlternateScreen);
  sequence += platform::kHideCursor;
  return sequence;
}

std::string clear_screen_sequence() {
  std::string sequence(platform::kClearScreen);
  sequence += platform::move_to(0, 0);
  return sequence;
}

std::string leave_alternate_screen_sequence() {
  // Clearing comes before the switch back, so it wipes the alternate screen and not the one the
  // user returns to.
  std::string sequence = clear_screen_sequence();
  sequence += platform::kLeaveAlternateScreen;
  sequence += platform::kShowCursor;
  return sequence;
}

std::optional<Size> reported_size() {
  const std::optional<platform::TerminalSize> size = platform::terminal_size();
  if (!size) return std::nullopt;
  return Size{size->columns, size->rows};
}

std::uint16_t terminal_width() {
  const std::optional<Size> size = reported_size();
  return size ? size->columns : kFallbackSize.columns;
}

std::unique_ptr<Screen> terminal_screen() { return std::make_unique<TerminalScreen>(); }

void draw_frame(Screen& screen, const Frame& frame, RowEnd end) {
  std::string out;
  for (std::size_t row = 0; row < frame.size(); ++row) {
    // Rows are placed by cursor moves instead of line feeds, so a frame of full height does not
    // scroll.
    out += platform::move_to(0, static_cast<std::uint16_t>(row));
    out += frame[row];
    if (end == RowEnd::ResetAndErase) {
      // Reset comes first because many terminals erase with the current background colour.
      out += kReset;
      out += platform::kEraseToEndOfLine;
    }
  }
  (void)screen.write(out);  // a frame that cannot be drawn is not worth a failure
}

quillvane::Result<AlternateScreen> AlternateScreen::enter(Screen& screen) {
  // Marked before the switch, so a signal in between still undoes it.
  mark_alternate_screen(screen, true);
  if (quillvane::Result<void> written = screen.write(enter_alternate_screen_sequence()); !written) {
    // No guard exists on this path, so nothing later would clear the marks.
    mark_alternate_screen(screen, false);
    return quillvane::fail(std::move(written.error()));
  }
  return AlternateScreen(screen);
}

AlternateScreen& AlternateScreen::operator=(AlternateScreen&& other) noexcept {
  if (this != &other) {
    // The screen held so far must be left before its pointer is overwritten, or nothing would
    // switch it back.
    leave();
    screen_ = std::exchange(other.screen_, nullptr);
  }
  return *this;
}

void AlternateScreen::clear() {
  if (screen_ != nullptr) (void)screen_->write(clear_screen_sequence());
}

void AlternateScreen::leave() {
  // Emptying the pointer first makes a repeated call return at once.
  Screen* screen = std::exchange(screen_, nullptr);
  if (screen == nullptr) return;
  (void)screen->write(leave_alternate_screen_sequence());  // failures are ignored: nothing is left to do
  mark_alternate_screen(*screen, false);
}

}  // namespace tallowmere_cli::terminal
